/*
 * Builds firmware images and sets up the machine state that the USB modem code looks at: image
 * files and their setting, a modem's event, a service, a device interface. The scoped types
 * acquire in the constructor and undo it in the destructor, where the order of the steps matters.
 * Constructors do not throw on a failed system call; held(), running() and ok() report the result
 * where they exist, so a test has to ask before it relies on the fixture.
 */
#include "usb_fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "../driver/device/configuration.h"
#include "../driver/device/usb_firmware.h"

namespace usbtest {

std::optional<hart::FrameView> SendAndTakeReply(uint8_t index, const std::vector<uint8_t>& frame, hartio::Rx& rx) {
    const HartDrvStatus sent = hartio::Send(index, frame);
    EXPECT_EQ(sent, HART_OK);
    // EXPECT only records the failure and lets the function go on, so these returns keep it from
    // waiting for or parsing a reply that is not there.
    if (sent != HART_OK) return std::nullopt;
    const bool taken = WaitFor([&] { return rx.Take(index) == HART_OK; });
    EXPECT_TRUE(taken) << "no reply";
    if (!taken) return std::nullopt;
    EXPECT_EQ(rx.kind, HART_RX_REPLY);
    return hart::ParseFrame(std::span<const uint8_t>(rx.data, rx.length));
}

std::vector<uint8_t> SyntheticFirmware(int dataRecords, uint8_t seed, int gapEvery) {
    std::vector<uint8_t> image;
    uint16_t address = 0x0000;
    // The same seed gives the same image. The + 1 keeps the start value from being zero for seed
    // 0.
    uint32_t x = seed * 2654435761u + 1;
    for (int i = 0; i < dataRecords; ++i) {
        usb::FirmwareRecord r;
        // Each eleventh record is short, with 5 to 11 bytes: i = 10 gives 5 + 3 = 8, i = 21 gives
        // 5.
        r.count = (i % 11 == 10) ? static_cast<uint8_t>(5 + i % 7) : 16;
        r.address = address;
        for (auto& b : r.data) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        const auto bytes = usb::EncodeFirmwareRecord(r);
        image.insert(image.end(), bytes.begin(), bytes.end());
        address = static_cast<uint16_t>(address + r.count);
        // With gapEvery 37 the first gap follows i = 36. By then 34 full records and short ones of
        // 8, 5 and 9 bytes have brought the address to 0x236, so the next record starts at 0x256.
        // Zero or less means no gaps.
        if (gapEvery > 0 && i % gapEvery == gapEvery - 1) address = static_cast<uint16_t>(address + 0x20);
    }
    usb::FirmwareRecord end;
    end.type = 1;
    const auto bytes = usb::EncodeFirmwareRecord(end);
    image.insert(image.end(), bytes.begin(), bytes.end());
    return image;
}

std::vector<uint8_t> Record(uint8_t count, uint16_t address, uint8_t type, uint8_t fill) {
    usb::FirmwareRecord r;
    r.count = count;
    r.address = address;
    r.type = type;
    // All 16 bytes are filled whatever count says, and the values wrap: fill 0xF8 runs to 0xFF and
    // goes on from 0x00.
    for (int i = 0; i < 16; ++i) r.data[i] = static_cast<uint8_t>(fill + i);
    const auto b = usb::EncodeFirmwareRecord(r);
    return {b.begin(), b.end()};
}

// The end record adds one: 351 records of 20 bytes make 7020, and 371 make 7420.
std::vector<uint8_t> FirstChipImage() { return SyntheticFirmware(350, 1); }
std::vector<uint8_t> SecondChipImage() { return SyntheticFirmware(370, 2); }

namespace {
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    win::UniqueHandle f(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD n = 0;
    return f && WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) && n == bytes.size();
}
}  // namespace

ScopedFirmwareFolder::ScopedFirmwareFolder(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second) {
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    char dir[MAX_PATH];
    static LONG counter = 0;
    // The process id separates test programs running at once, the counter the folders within one.
    // GetTempPathA ends its path with a backslash, so none is added.
    std::snprintf(dir, sizeof dir, "%susbfw-%lu-%ld", tmp, GetCurrentProcessId(), InterlockedIncrement(&counter));
    CreateDirectoryA(dir, nullptr);
    folder_ = dir;
    WriteFileBytes(folder_ + "\\" + kFirstChipImage, first);
    WriteFileBytes(folder_ + "\\" + kSecondChipImage, second);
    setting_ = std::make_unique<regtest::ScopedRegValue>(kSettingsKey, kUsbFirmwareFolderValue, folder_, true);
}

ScopedFirmwareFolder::~ScopedFirmwareFolder() {
    // The setting goes first so that it never names a deleted folder; the files go before the
    // folder because RemoveDirectoryA takes only an empty one.
    setting_.reset();
    DeleteFileA((folder_ + "\\" + kFirstChipImage).c_str());
    DeleteFileA((folder_ + "\\" + kSecondChipImage).c_str());
    RemoveDirectoryA(folder_.c_str());
}

// A new event is auto-reset and starts signalled, that is, free. If the event exists already,
// CreateEventA opens it and leaves its state alone. The successful wait then resets it, which
// keeps other users out.
HeldModem::HeldModem(uint32_t id) : event_(CreateEventA(nullptr, FALSE, TRUE, usb::ModemIdEventName(id).c_str())) {
    held_ = event_ && WaitForSingleObject(event_.get(), 1000) == WAIT_OBJECT_0;
}

HeldModem::~HeldModem() {
    // Signalled only if this object took it; otherwise it would release another holder's claim.
    if (held_) SetEvent(event_.get());
}

std::string UniquePipePath(const char* tag) {
    static LONG counter = 0;
    char path[128];
    std::snprintf(path, sizeof path, "\\\\.\\pipe\\qxvkt-simusb-%s-%lu-%ld", tag, GetCurrentProcessId(),
                  InterlockedIncrement(&counter));
    return path;
}

}  // namespace usbtest

namespace usbtest {

std::string ProgramFolder() {
    char buf[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::string path(buf, n);
    // The + 1 keeps the backslash. With no separator, npos + 1 is 0 and the result is empty.
    return path.substr(0, path.find_last_of("\\/") + 1);
}

namespace {
bool WaitForState(SC_HANDLE svc, DWORD state) {
    // 500 polls 10 ms apart give the service about 5 seconds.
    for (int i = 0; i < 500; ++i) {
        SERVICE_STATUS st{};
        if (!QueryServiceStatus(svc, &st)) return false;
        if (st.dwCurrentState == state) return true;
        Sleep(10);
    }
    return false;
}

void RemoveService(SC_HANDLE scm) {
    SC_HANDLE svc = OpenServiceA(scm, kDeviceServiceName, SERVICE_ALL_ACCESS);
    if (svc == nullptr) return;
    SERVICE_STATUS st{};
    // A service marked for deletion disappears only once it has stopped and its handles are
    // closed, and its name cannot be used again before that.
    if (ControlService(svc, SERVICE_CONTROL_STOP, &st)) WaitForState(svc, SERVICE_STOPPED);
    DeleteService(svc);
    CloseServiceHandle(svc);
}
}  // namespace

ScopedDeviceService::ScopedDeviceService() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm == nullptr) return;
    RemoveService(scm);  // a stand-in left over by an aborted run
    // The quotes keep a folder name with spaces in one piece.
    std::string path = "\"";
    path += ProgramFolder();
    path += "devservice_stub.exe\"";
    SC_HANDLE svc = CreateServiceA(scm, kDeviceServiceName, kDeviceServiceName, SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, path.c_str(),
                                   nullptr, nullptr, nullptr, nullptr, nullptr);
    if (svc != nullptr) {
        running_ = StartServiceA(svc, 0, nullptr) && WaitForState(svc, SERVICE_RUNNING);
        CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
}

ScopedDeviceService::~ScopedDeviceService() {
    SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (scm == nullptr) return;
    RemoveService(scm);
    CloseServiceHandle(scm);
}

// Where the service creates it.
ServicePnpEvent::ServicePnpEvent() : event_(CreateEventA(nullptr, TRUE, FALSE, kGlobalServicePnpEventName)) {}

}  // namespace usbtest

#include <setupapi.h>

namespace usbtest {

namespace {
// The list and the device created in it must name the same setup class, so both use this constant.
const GUID kModemClass = {0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
}  // namespace

ScopedModemInterfaceDevice::ScopedModemInterfaceDevice(const char* instanceId) {
    static_assert(sizeof(SP_DEVINFO_DATA) <= sizeof info_, "room for the device's data");
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kModemClass, nullptr);
    if (set == INVALID_HANDLE_VALUE) return;
    set_ = set;
    auto* info = reinterpret_cast<SP_DEVINFO_DATA*>(info_);
    info->cbSize = sizeof(SP_DEVINFO_DATA);
    SP_DEVICE_INTERFACE_DATA iface{};
    iface.cbSize = sizeof iface;
    // The order is fixed: the interface needs a registered device, and registering needs the
    // created one. The first failure skips the rest and leaves ok_ false.
    ok_ = SetupDiCreateDeviceInfoA(set, instanceId, &kModemClass, nullptr, nullptr, 0, info) &&
          SetupDiRegisterDeviceInfo(set, info, 0, nullptr, nullptr, nullptr) &&
          SetupDiCreateDeviceInterfaceA(set, info, &kModemInterface, nullptr, 0, &iface);
}

ScopedModemInterfaceDevice::~ScopedModemInterfaceDevice() {
    if (set_ == nullptr) return;
    // Destroying the list frees only memory and would leave the device registered, so the device
    // is removed first, while the list is still valid.
    SetupDiRemoveDevice(set_, reinterpret_cast<SP_DEVINFO_DATA*>(info_));
    SetupDiDestroyDeviceInfoList(set_);
}

}  // namespace usbtest
