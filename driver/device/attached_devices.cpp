#include "attached_devices.h"

#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "../../platform/win/handles.h"
#include "../../platform/win/thread.h"
#include "usb_environment.h"

using win::CriticalSection;
using win::Hold;

namespace {

constexpr std::size_t kMaxAttached = 1024;
constexpr uint8_t kNextEntry = 0x80;
constexpr uint8_t kIncludeUnconfigured = 0x20;
constexpr uint8_t kIncludeConfigured = 0x40;
constexpr uint8_t kKindMask = 0x1F;

const GUID kModemInterface = {0x2C7089AA, 0x2E0E, 0x11D1, {0xB1, 0x14, 0x00, 0xC0, 0x4F, 0xC2, 0xAA, 0xE4}};

// One caller's scan: the entries found, the read position and the last code.
struct ScanState {
    HartDeviceEntry entries[kMaxAttached];
    std::size_t count;
    std::size_t position;
    uint8_t lastCode;
};
thread_local std::unique_ptr<ScanState> t_scan;

ScanState& ThisThreadScan() {
    if (!t_scan) t_scan = std::make_unique<ScanState>();
    return *t_scan;
}

class Scanner {
public:
    Scanner(uint8_t code, ScanState& state) : code_(code), s_(state) {}

    void ScanAttachedDevices() {
        const bool winUsb = usbenv::WinUsbModeNow();
        for (int n = 0; n < 256; ++n) {
            HartDeviceEntry e{};
            if (usbenv::ReadConfiguredKindAndId(static_cast<uint8_t>(n), winUsb, e) && e.kind != HART_DEV_NONE)
                configured_.push_back(e);
        }
        if (winUsb) {
            ScanEnumDevices();
            ScanModemClassDevices();
        } else {
            ScanDeviceMap("SYSTEM\\CurrentControlSet\\Services\\qxVKTusb\\DeviceMap", "_viDUDU_USB");
            ScanDeviceMap("SYSTEM\\CurrentControlSet\\Services\\qxVKTu20\\DeviceMap", "_viDUDU2USB");
            ScanDeviceMap("SYSTEM\\CurrentControlSet\\Services\\VKTstick\\DeviceMap", "_theKELOstick");
            ScanDeviceMap("SYSTEM\\CurrentControlSet\\Services\\VKTdrimV\\DeviceMap", "_theKELOdrimV");
        }
    }

private:
    void AddFilteredDevice(uint8_t kind, uint32_t id, uint32_t inUseBits) {
        const uint8_t filter = code_ & kKindMask;
        if (filter != 0 && filter != kind) return;
        bool isConfigured = false;
        for (const auto& c : configured_)
            if (c.kind == kind && c.id == id) isConfigured = true;
        if (!(code_ & (isConfigured ? kIncludeConfigured : kIncludeUnconfigured))) return;
        AddAttachedDevice(kind, id, (inUseBits & 0x100) ? 1 : 0);
    }

    void AddAttachedDevice(uint8_t kind, uint32_t id, uint8_t inUse) {
        for (std::size_t i = 0; i < s_.count; ++i)
            if (s_.entries[i].kind == kind && s_.entries[i].id == id) return;
        if (s_.count >= kMaxAttached) return;
        HartDeviceEntry& e = s_.entries[s_.count++];
        e.kind = kind;
        e.id = id;
        e.present = 1;
        e.inUse = inUse;
    }

    void ScanEnumDevices() {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, usbenv::kEnumKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) !=
            ERROR_SUCCESS)
            return;
        std::vector<char> name(5000);
        for (DWORD i = 0; i < 16; ++i) {
            DWORD nameLen = static_cast<DWORD>(name.size()), type = 0, data = 0, size = sizeof data;
            if (RegEnumValueA(key, i, name.data(), &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
                ERROR_SUCCESS)
                break;
            if (type != REG_DWORD || size != sizeof data) continue;
            char eventName[64];
            std::snprintf(eventName, sizeof eventName, "Quellin_system/viDUDUusb/DeviceID%04X",
                          static_cast<unsigned>(data));
            bool inUse = false;
            HANDLE ev = CreateEventA(nullptr, FALSE, TRUE, eventName);
            if (ev != nullptr) {
                const DWORD w = WaitForSingleObject(ev, 100);
                if (w == WAIT_OBJECT_0) SetEvent(ev);
                inUse = w == WAIT_TIMEOUT;
                CloseHandle(ev);
            }
            AddFilteredDevice(HART_DEV_USB, data, inUse ? 0x100 : 0);
        }
        RegCloseKey(key);
    }

    void ScanModemClassDevices() {
        HDEVINFO set = SetupDiGetClassDevsA(&kModemInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return;
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            char instance[512] = {};
            if (!SetupDiGetDeviceInstanceIdA(set, &info, instance, sizeof instance, nullptr)) continue;
            uint8_t kind = 0;
            if (_strnicmp(instance, "USB\\Vid_08cc&Pid_0032\\", 22) == 0) kind = HART_DEV_STICK;
            if (_strnicmp(instance, "USB\\Vid_08cc&Pid_0033\\", 22) == 0) kind = HART_DEV_DRIMV_USB;
            if (kind == 0 || std::strlen(instance) < 22) continue;
            const uint32_t id = usbenv::ParseDigitsAsHex(instance + 22);
            if (id != 0) AddFilteredDevice(kind, id, 0);
        }
        SetupDiDestroyDeviceInfoList(set);
    }

    void ScanDeviceMap(const char* path, const char* prefix) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return;
        uint8_t kind = HART_DEV_USB;
        if (std::strcmp(prefix, "_theKELOstick") == 0) kind = HART_DEV_STICK;
        if (std::strcmp(prefix, "_theKELOdrimV") == 0) kind = HART_DEV_DRIMV_USB;
        const char* match = kind == HART_DEV_USB ? prefix : "";
        const std::size_t matchLen = std::strlen(match);
        for (DWORD i = 0; i < 16; ++i) {
            char name[21] = {};
            DWORD nameLen = sizeof name, type = 0, data = 0, size = sizeof data;
            if (RegEnumValueA(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
                ERROR_SUCCESS)
                break;
            if (type != REG_DWORD || size != sizeof data || std::strncmp(name, match, matchLen) != 0) continue;
            // A USB modem's name carries its id in hexadecimal, letters
            // included; serial number texts count their digits only.
            const uint32_t id = kind == HART_DEV_USB
                                    ? static_cast<uint32_t>(std::strtoul(name + matchLen, nullptr, 16))
                                    : usbenv::ParseDigitsAsHex(name + matchLen);
            if (kind == HART_DEV_USB) {
                char expect[40];
                std::snprintf(expect, sizeof expect, "%s%04X", prefix, static_cast<unsigned>(id));
                if (std::strcmp(expect, name) != 0) continue;
            }
            AddFilteredDevice(kind, id, data);
        }
        RegCloseKey(key);
    }

    uint8_t code_;
    ScanState& s_;
    std::vector<HartDeviceEntry> configured_;
};

// The process's plug-and-play watcher and the thread it owns.
class PnpWatcher {
public:
    ~PnpWatcher() { StopThread(); }

    HartDrvStatus Start(HANDLE event, uint8_t mode) {
        Hold<CriticalSection> hold(lock_);
        if (thread_.running()) return HART_THREAD_RUNNING;
        win::UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!stop) return HART_THREAD_NOT_STARTED;
        win::UniqueHandle service;
        if (usbenv::WinUsbModeNow()) {
            service.reset(OpenEventA(SYNCHRONIZE, FALSE, "Quellin_system/qxVKTusb/qxVKTdevSrvPnP"));
            if (!service) return HART_THREAD_NOT_STARTED;
        }
        // The module stays loaded while its thread runs.
        HMODULE pin = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&NotifyPnP), &pin))
            return HART_THREAD_NOT_STARTED;
        stop_ = std::move(stop);
        service_ = std::move(service);
        client_ = event;
        mode_ = mode;
        const bool started = service_ ? thread_.start([this] { PnpServiceEventThread(); })
                                      : thread_.start([this] { PnpPollThread(); });
        if (!started) {
            stop_.reset();
            service_.reset();
            FreeLibrary(pin);
            return HART_THREAD_NOT_STARTED;
        }
        pin_ = pin;
        return HART_OK;
    }

    HartDrvStatus Stop() {
        Hold<CriticalSection> hold(lock_);
        if (!thread_.running()) return HART_THREAD_NOT_STARTED;
        StopThread();
        return HART_OK;
    }

private:
    // The thread waits only on its own events and signals the client's, so
    // it ends as soon as it sees the stop event.
    void StopThread() {
        if (!thread_.running()) return;
        SetEvent(stop_.get());
        thread_.join(INFINITE);
        stop_.reset();
        service_.reset();
        client_ = nullptr;
        if (pin_ != nullptr) FreeLibrary(pin_);
        pin_ = nullptr;
    }

    void Signal() {
        if (mode_ == 1)
            SetEvent(client_);
        else
            PulseEvent(client_);
    }

    void PnpServiceEventThread() {
        const HANDLE waits[2] = {stop_.get(), service_.get()};
        for (;;) {
            const DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (w != WAIT_OBJECT_0 + 1) return;
            Signal();
        }
    }

    void PnpPollThread() {
        uint32_t mask = GetUsbDosDeviceMask();
        while (WaitForSingleObject(stop_.get(), 200) == WAIT_TIMEOUT) {
            const uint32_t now = GetUsbDosDeviceMask();
            if (now != mask) Signal();
            mask = now;
        }
    }

    CriticalSection lock_;
    win::Thread thread_;
    win::UniqueHandle stop_;
    win::UniqueHandle service_;
    HANDLE client_ = nullptr;
    uint8_t mode_ = 1;
    HMODULE pin_ = nullptr;
};

PnpWatcher& Watcher() {
    static PnpWatcher w;
    return w;
}

}  // namespace

HartDrvStatus AttachedDevices(uint8_t code, HartDeviceEntry* entry) {
    if (entry == nullptr) return HART_INVALID_PARAMETER;
    ScanState& s = ThisThreadScan();
    if (code > kNextEntry) return HART_INVALID_PARAMETER;
    if (code == kNextEntry && s.lastCode == 0) return HART_INVALID_PARAMETER;
    if ((code & kKindMask) > 3) return HART_INVALID_PARAMETER;
    if ((code & 0xE0) == 0) return HART_INVALID_PARAMETER;
    if (code < kNextEntry) {
        s.count = 0;
        s.position = 0;
        s.lastCode = code;
        Scanner(code, s).ScanAttachedDevices();
    }
    if (s.position >= s.count) return HART_NOT_FOUND;
    *entry = s.entries[s.position++];
    return HART_OK;
}

HartDrvStatus NotifyPnP(void* event, uint8_t mode) {
    if (usbenv::IsWindows95()) return HART_DRIVER_ERROR;
    if (mode != 1 && mode != 2 && mode != 3) return HART_INVALID_PARAMETER;
    if (mode == 3) {
        if (event != nullptr) return HART_INVALID_PARAMETER;
        return Watcher().Stop();
    }
    if (event == nullptr) return HART_INVALID_PARAMETER;
    return Watcher().Start(static_cast<HANDLE>(event), mode);
}

uint32_t GetUsbDosDeviceMask() {
    uint32_t mask = 0;
    char target[512];
    for (int i = 0; i < 16; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "_viDUDU_USB%d", i);
        if (QueryDosDeviceA(name, target, sizeof target) != 0) mask |= 1u << i;
        std::snprintf(name, sizeof name, "_viDUDU2USB%d", i);
        if (QueryDosDeviceA(name, target, sizeof target) != 0) mask |= 1u << (16 + i);
    }
    return mask;
}
