/*
 * Supplies firmware images, simulated modems and request bytes to the port's tests. WriteImages
 * puts both chips' images in the program folder, the same folder DriverPath names, and Config
 * loads the matching BridgeImage into a simulated modem. SimModem then serves that modem on its
 * own pipe, where Written and Receive reach its serial bridge.
 */
#include "vcp_fixture.h"

#include "../../testsupport/usb_fixtures.h"

namespace vcptest {

std::vector<uint8_t> BridgeImage(uint16_t productId) {
    // 91 and 112 data records and the end record: 1840 and 2260 bytes.
    return usbtest::SyntheticFirmware(productId == 0x0031 ? 112 : 91, productId == 0x0031 ? 0x31 : 0x30, 23);
}

std::wstring DriverPath() {
    const std::string folder = usbtest::ProgramFolder();
    return std::wstring(folder.begin(), folder.end()) + L"vportdrv.dll";
}

bool WriteImage(uint16_t productId, const std::vector<uint8_t>& image) {
    char name[64];
    // Four hex digits padded with zeros, so 0x0030 gives vportdrv-0030.fw.
    wsprintfA(name, "vportdrv-%04x.fw", productId);
    const std::string path = usbtest::ProgramFolder() + name;
    win::UniqueHandle f(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr));
    if (!f) return false;
    DWORD done = 0;
    // A short write counts as failure too.
    return WriteFile(f.get(), image.data(), static_cast<DWORD>(image.size()), &done, nullptr) &&
           done == image.size();
}

bool WriteImages() { return WriteImage(0x0030, BridgeImage(0x0030)) && WriteImage(0x0031, BridgeImage(0x0031)); }

namespace {
sim::UsbModemConfig Config(uint16_t id, uint16_t productId) {
    sim::UsbModemConfig c;
    c.id = id;
    c.productId = productId;
    // Ids other than 0x0031 get the 0x0030 image, while productId keeps the value passed in.
    c.bridgeFirmware = BridgeImage(productId == 0x0031 ? 0x0031 : 0x0030);
    return c;
}
}  // namespace

SimModem::SimModem(uint16_t id, uint16_t productId, const char* tag)
    : modem(Config(id, productId)), server(modem, usbtest::UniquePipePath(tag)) {
    // The field device joins the loop before the server starts, so a client cannot connect to an
    // empty loop.
    modem.WithLoop([](sim::SimLoop& loop) { loop.Add({}); });
    link.assign(server.path().begin(), server.path().end());
    started = server.Start();
}

std::vector<uint8_t> SimModem::Written() {
    return modem.WithBridge([](sim::SimSerialBridge& b) { return b.written(); });
}

void SimModem::Receive(const std::vector<uint8_t>& bytes) {
    modem.WithBridge([&](sim::SimSerialBridge& b) {
        b.Receive(bytes);
        return 0;
    });
}

std::vector<uint8_t> U32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

std::vector<uint8_t> TimeoutBytes(uint32_t interval, uint32_t multiplier, uint32_t constant) {
    std::vector<uint8_t> b;
    // Five little-endian values make 20 bytes; the multiplier starts at offset 4, and the last two
    // values stay zero.
    for (uint32_t v : {interval, multiplier, constant, 0u, 0u}) {
        auto x = U32(v);
        b.insert(b.end(), x.begin(), x.end());
    }
    return b;
}

uint32_t AsU32(const std::vector<uint8_t>& b, std::size_t o) {
    if (b.size() < o + 4) return 0xDEADBEEF;
    // The top byte is widened to unsigned first, because shifting a promoted int by 24 could reach
    // its sign bit.
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<uint32_t>(b[o + 3]) << 24;
}

}  // namespace vcptest
