// Polls a loop through modemlink.dll and prints, for each polling address
// that answers, its address, manufacturer id, device type, device id and tag
// (commands 0 and 13 through the connection layer).
//   modem_poll [--broadcast ADDR] [--configure N TEXT] (--device N | --describe TEXT) [--last A]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "modemlink.h"

namespace {

// Holds modemlink.dll and the entry points main calls, all resolved at run time, so the program
// can report a missing library itself. The pointers may be called only after Load has returned
// true.
struct Api {
    HMODULE dll = nullptr;
    viDUDU_DeviceInit_fn DeviceInit = nullptr;
    viDUDU_DynamicInit_fn DynamicInit = nullptr;
    viDUDU_CloseDevice_fn CloseDevice = nullptr;
    viDUDU_SetDriverConfiguration_fn SetDriverConfiguration = nullptr;
    viDUDU_ConnectRequest_fn ConnectRequest = nullptr;
    viDUDU_ConnectResult_fn ConnectResult = nullptr;
    viDUDU_CommandRequest_fn CommandRequest = nullptr;
    viDUDU_CommandResponse_fn CommandResponse = nullptr;
    viDUDU_Disconnect_fn Disconnect = nullptr;

    template <class Fn>
    bool Get(Fn& fn, const char* name) {
        // Fn is deduced from the member passed in, so the compiler cannot check that name belongs
        // to that function type; member and string must be kept in step in Load.
        fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(dll, name)));
        return fn != nullptr;
    }
    bool Load() {
        // Only the program's own directory and System32 are searched, so a modemlink.dll in the
        // current directory or on PATH is not picked up. The chain of Get calls stops at the first
        // missing export and leaves the later pointers null.
        dll = LoadLibraryExA("modemlink.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        return dll != nullptr && Get(DeviceInit, "viDUDU_DeviceInit") && Get(DynamicInit, "viDUDU_DynamicInit") &&
               Get(CloseDevice, "viDUDU_CloseDevice") && Get(SetDriverConfiguration, "viDUDU_SetDriverConfiguration") &&
               Get(ConnectRequest, "viDUDU_ConnectRequest") && Get(ConnectResult, "viDUDU_ConnectResult") &&
               Get(CommandRequest, "viDUDU_CommandRequest") && Get(CommandResponse, "viDUDU_CommandResponse") &&
               Get(Disconnect, "viDUDU_Disconnect");
    }
};

// Waits for a request's event, then collects its result (41 while pending).
template <class F>
int Await(HANDLE event, F&& collect) {
    // The outcome of the wait is ignored and collect is asked each turn, so a missed signal costs
    // at most 50 ms and a stale one just uses up a turn. With no signal at all, 100 turns of 50 ms
    // give up after about 5 seconds.
    for (int i = 0; i < 100; ++i) {
        WaitForSingleObject(event, 50);
        const int r = collect();
        if (r != HART_RESPONSE_PENDING) return r;
    }
    return HART_USB_TIMEOUT;
}

// Unpacks eight 6-bit characters from the six bytes at p, four from each group of three, highest
// bits first. Codes below 0x20 get bit 0x40 back: 04 20 C4 splits into 1, 2, 3, 4 and becomes
// "ABCD", while 0x30 stays "0". Padding spaces at the end are dropped, so a blank tag gives an
// empty string.
std::string UnpackTag(const uint8_t* p) {
    std::string s;
    for (int g = 0; g < 2; ++g) {
        const uint32_t v = uint32_t(p[3 * g]) << 16 | uint32_t(p[3 * g + 1]) << 8 | p[3 * g + 2];
        for (int i = 3; i >= 0; --i) {
            uint8_t c = (v >> (6 * i)) & 0x3F;
            if (c < 0x20) c |= 0x40;
            s.push_back(static_cast<char>(c));
        }
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool SetBroadcast(const char* address) {
    HKEY key = nullptr;
    // The 32-bit view is named explicitly, so the same key is written whatever the bitness of this
    // program. Writing below HKLM normally needs administrator rights.
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quellin system\\qxVKT devices\\Gateway", 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // The size of a REG_SZ value counts its terminating null, hence the + 1.
    const LONG r = RegSetValueExA(key, "IdentBroadcast", 0, REG_SZ, reinterpret_cast<const BYTE*>(address),
                                  static_cast<DWORD>(std::strlen(address) + 1));
    RegCloseKey(key);
    return r == ERROR_SUCCESS;
}

}  // namespace

// Runs in a fixed order: options, library, broadcast address, configuration, opening the device,
// then one connect, tag query and disconnect per polling address. Returns 2 for bad usage, 1 when
// a step before polling fails, and 0 once the loop has run, even if no device answered.
int main(int argc, char** argv) {
    const char* broadcast = nullptr;
    const char* configureText = nullptr;
    const char* describe = nullptr;
    int configureNumber = -1, deviceNumber = -1, last = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // An option whose argument is missing fails its count check and falls through to the usage
        // message.
        if (opt == "--broadcast" && i + 1 < argc) broadcast = argv[++i];
        else if (opt == "--configure" && i + 2 < argc) {
            configureNumber = std::atoi(argv[++i]);
            configureText = argv[++i];
        } else if (opt == "--device" && i + 1 < argc) deviceNumber = std::atoi(argv[++i]);
        else if (opt == "--describe" && i + 1 < argc) describe = argv[++i];
        else if (opt == "--last" && i + 1 < argc) last = std::atoi(argv[++i]);
        else {
            std::fprintf(stderr, "usage: modem_poll [--broadcast ADDR] [--configure N TEXT] (--device N | --describe TEXT) [--last A]\n");
            return 2;
        }
    }
    Api api;
    if (!api.Load()) {
        std::fprintf(stderr, "modem_poll: modemlink.dll or one of its exports is missing\n");
        return 1;
    }
    // Written before the first call into the library, so every later call finds the value in
    // place.
    if (broadcast != nullptr && !SetBroadcast(broadcast)) {
        std::fprintf(stderr, "modem_poll: cannot set the ident broadcast address\n");
        return 1;
    }
    // Comes before the open, so one run can configure a device number and then use it.
    if (configureText != nullptr) {
        const HartDeviceEntry entry{HART_DEV_PLIVARK, 0, 2, 0};
        const int r = api.SetDriverConfiguration(static_cast<uint8_t>(configureNumber), &entry, configureText);
        std::printf("configured device number %d as \"%s\": %d\n", configureNumber, configureText, r);
        if (r != HART_OK) return 1;
    }
    uint8_t index = 0;
    int r;
    // A description wins when both --describe and --device are given; DynamicInit then supplies
    // the index that the later calls use.
    if (describe != nullptr) {
        r = api.DynamicInit(describe, &index, 1);
        std::printf("opened \"%s\": %d (index %u)\n", describe, r, index);
    } else if (deviceNumber >= 0) {
        index = static_cast<uint8_t>(deviceNumber);
        r = api.DeviceInit(index, 1);
        std::printf("opened device number %d: %d\n", deviceNumber, r);
    } else {
        std::fprintf(stderr, "modem_poll: name a device (--device or --describe)\n");
        return 2;
    }
    if (r != HART_OK) return 1;

    // Auto-reset: a wait that sees the signal also clears it, so one event can serve each request
    // in turn.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    int found = 0;
    // Stops at address 63 however large --last is; the default of 15 tries 16 addresses.
    for (int address = 0; address <= last && address < 64; ++address) {
        HartConnHandle handle = 0;
        uint8_t reply[300] = {};
        if (api.ConnectRequest(index, static_cast<uint8_t>(address), event) != HART_OK) continue;
        // Any result other than HART_OK, the timeout included, counts as no device here and passes
        // on without a message.
        if (Await(event, [&] { return api.ConnectResult(index, &handle, reply); }) != HART_OK) continue;
        // Read out now because the reply to command 13 goes into the same buffer. The device id is
        // three bytes, highest first: 12 34 56 gives 0x123456.
        const unsigned manufacturer = reply[4], type = reply[5];
        const unsigned id = unsigned(reply[12]) << 16 | unsigned(reply[13]) << 8 | reply[14];
        std::string tag = "?";
        // answered stays -1 when the request itself is refused, so the error line shows which of
        // the two steps failed.
        int asked = api.CommandRequest(handle, 13, nullptr, event), answered = -1;
        if (asked == HART_OK) answered = Await(event, [&] { return api.CommandResponse(handle, reply); });
        // The tag occupies reply[3] to reply[8]; a count of 8 in reply[0] covers those six bytes
        // and the two before them. Without a tag the device is still listed, with "?".
        if (answered == HART_OK && reply[0] >= 8)
            tag = UnpackTag(reply + 3);
        else
            std::fprintf(stderr, "address %d: command 13 asked %d, answered %d\n", address, asked, answered);
        api.Disconnect(handle);
        std::printf("address %d: manufacturer 0x%02X, device type 0x%02X, device id 0x%06X, tag %s\n", address,
                    manufacturer, type, id, tag.c_str());
        ++found;
    }
    CloseHandle(event);
    std::printf("%d devices found\n", found);
    api.CloseDevice(index);
    return 0;
}
