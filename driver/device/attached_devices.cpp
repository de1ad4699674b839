/*
 * Lists the modems attached to the machine and tells a client when modems come or go.
 * AttachedDevices works on a ScanState kept for each calling thread: a scan code refills it
 * through Scanner, which notes the configured modems first and then filters what the registry or
 * the device classes show, and 0x80 reads on from the stored position. NotifyPnP starts and stops
 * the one PnpWatcher, which in WinUSB mode waits for the device service's event and otherwise
 * polls the kernel device names. The two parts share no state, but both ask IsWinUsbMode which
 * sources to use.
 */
#include "attached_devices.h"

#include <windows.h>
#include <setupapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../platform/win/handles.h"
#include "../../platform/win/pool_wait.h"
#include "../../platform/win/thread.h"
#include "CDevice.h"
#include "configuration.h"
#include "protocol/descriptor.h"
#include "protocol/usb_modem.h"
#include "service_clients.h"

using win::CriticalSection;
using win::Hold;

namespace {

constexpr std::size_t kMaxAttached = 1024;
// A scan code is a kind in the low five bits plus at least one of the two include bits: 0x60 asks
// for modems of every kind, configured or not, 0x21 for unconfigured ones of kind 1. 0x80 stands
// alone.
constexpr uint8_t kNextEntry = 0x80;
constexpr uint8_t kIncludeUnconfigured = 0x20;
constexpr uint8_t kIncludeConfigured = 0x40;
constexpr uint8_t kKindMask = 0x1F;

// One caller's scan: the entries found, the read position and the last code.
struct ScanState {
    HartDeviceEntry entries[kMaxAttached];
    std::size_t count;
    std::size_t position;
    // 0 until the thread's first scan, as make_unique zeroes a new state; AttachedDevices refuses
    // 0x80 while it is 0.
    uint8_t lastCode;
};

// The scans of the callers, by thread id, so that callers scanning at the
// same time keep their own lists; nothing is tied to a caller's thread. The
// scans of threads that have ended are dropped when a new scan starts.
class CallerScans {
public:
    // The reference is used after the lock is released. The map holds the state by pointer, so
    // other callers' insertions do not move it, and DropEndedCallers spares the caller and each
    // thread it finds running.
    ScanState& ForCaller(bool newScan) {
        const DWORD caller = GetCurrentThreadId();
        Hold<CriticalSection> hold(lock_);
        if (newScan) DropEndedCallers(caller);
        std::unique_ptr<ScanState>& s = scans_[caller];
        if (!s) s = std::make_unique<ScanState>();
        return *s;
    }
private:
    void DropEndedCallers(DWORD caller) {
        for (auto it = scans_.begin(); it != scans_.end();) {
            if (it->first != caller && !ThreadLives(it->first))
                it = scans_.erase(it);
            else
                ++it;
        }
    }
    // A thread object becomes signalled when its thread ends, so a zero wait that times out means
    // that it still runs. An id that cannot be opened counts as ended.
    static bool ThreadLives(DWORD id) {
        win::UniqueHandle t(OpenThread(SYNCHRONIZE, FALSE, id));
        return t && WaitForSingleObject(t.get(), 0) == WAIT_TIMEOUT;
    }

    CriticalSection lock_;
    std::map<DWORD, std::unique_ptr<ScanState>> scans_;
};
CallerScans g_scans;

class Scanner {
public:
    Scanner(uint8_t code, ScanState& state) : code_(code), s_(state) {}

    // The configured list must be complete before a source is scanned, since AddFilteredDevice
    // looks up each modem found in it.
    void ScanAttachedDevices() {
        const bool winUsb = IsWinUsbMode();
        for (int n = 0; n < 256; ++n) {
            HartDeviceEntry e{};
            if (ReadConfiguredKindAndId(static_cast<uint8_t>(n), e, winUsb) == HART_OK && e.kind != HART_DEV_NONE)
                configured_.push_back(e);
        }
        if (winUsb) {
            ScanEnumDevices();
            ScanModemClassDevices();
        } else {
            ScanDeviceMap(kUsbDeviceMap, HART_DEV_USB, usb::kFirstChipDosPrefix);
            ScanDeviceMap(kUsb20DeviceMap, HART_DEV_USB, usb::kSecondChipDosPrefix);
            ScanDeviceMap(kStickDeviceMap, HART_DEV_STICK, "");
            ScanDeviceMap(kDrimvaleDeviceMap, HART_DEV_DRIMV_USB, "");
        }
    }

private:
    // Tests the kind first, then whether the code asked for configured or unconfigured modems.
    // With code 0x40, a modem missing from configured_ would need bit 0x20 and is dropped. Bit 8
    // of inUseBits is the in-use flag, the position it has in the DeviceMap values.
    void AddFilteredDevice(uint8_t kind, uint32_t id, uint32_t inUseBits) {
        const uint8_t filter = code_ & kKindMask;
        if (filter != 0 && filter != kind) return;
        bool isConfigured = false;
        for (const auto& c : configured_)
            if (c.kind == kind && c.id == id) isConfigured = true;
        if (!(code_ & (isConfigured ? kIncludeConfigured : kIncludeUnconfigured))) return;
        AddAttachedDevice(kind, id, (inUseBits & 0x100) ? 1 : 0);
    }

    // The first entry for a kind and id wins, so a modem met twice keeps the in-use flag of its
    // first sighting. Entries past kMaxAttached are dropped without an error.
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
        win::RegKey key;
        if (key.open(HKEY_LOCAL_MACHINE, kEnumKey, KEY_QUERY_VALUE | KEY_WOW64_32KEY) != ERROR_SUCCESS) return;
        std::vector<char> name(5000);
        for (DWORD i = 0; i < 16; ++i) {
            // RegEnumValueA overwrites nameLen and size with the lengths it found, so both are set
            // afresh for each value.
            DWORD nameLen = static_cast<DWORD>(name.size()), type = 0, data = 0, size = sizeof data;
            if (RegEnumValueA(key.get(), i, name.data(), &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(&data),
                              &size) != ERROR_SUCCESS)
                break;
            if (type != REG_DWORD || size != sizeof data) continue;
            // A modem of this process is known to be in use without waiting
            // for its event.
            const std::string eventName = usb::ModemIdEventName(data);
            bool inUse = CDevice::HoldsUsbModemId(eventName);
            // An event created here starts signalled, so the wait ends at once and the modem
            // counts as free. If the event already exists, its current state decides: unsignalled
            // for 100 ms means that the id is held.
            HANDLE ev = inUse ? nullptr : CreateEventA(nullptr, FALSE, TRUE, eventName.c_str());
            if (ev != nullptr) {
                const DWORD w = WaitForSingleObject(ev, 100);
                // The event is created as auto-reset, so a wait that succeeds takes the signal.
                // Without setting it again, the modem would look held to whoever waits next.
                if (w == WAIT_OBJECT_0) SetEvent(ev);
                inUse = w == WAIT_TIMEOUT;
                CloseHandle(ev);
            }
            AddFilteredDevice(HART_DEV_USB, data, inUse ? 0x100 : 0);
        }
    }

    void ScanModemClassDevices() {
        HDEVINFO set = SetupDiGetClassDevsA(&kModemInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) return;
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof info;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
            char instance[512] = {};
            if (!SetupDiGetDeviceInstanceIdA(set, &info, instance, sizeof instance, nullptr)) continue;
            // One prefixLen serves both prefixes only while they have the same length.
            static_assert(sizeof kStickInstancePrefix == sizeof kDrimvaleInstancePrefix);
            constexpr std::size_t prefixLen = sizeof kStickInstancePrefix - 1;
            uint8_t kind = 0;
            if (_strnicmp(instance, kStickInstancePrefix, prefixLen) == 0) kind = HART_DEV_STICK;
            if (_strnicmp(instance, kDrimvaleInstancePrefix, prefixLen) == 0) kind = HART_DEV_DRIMV_USB;
            if (kind == 0 || std::strlen(instance) < prefixLen) continue;
            const uint32_t id = ParseDigitsAsHex(instance + prefixLen);
            // This source carries no in-use state, so the entry goes in as not in use; an id of 0
            // is skipped.
            if (id != 0) AddFilteredDevice(kind, id, 0);
        }
        SetupDiDestroyDeviceInfoList(set);
    }

    // USB modems' value names are the prefix and the id; sticks' and
    // Bluetooth modems' are their serial number texts (prefix "").
    void ScanDeviceMap(const char* path, uint8_t kind, const char* match) {
        win::RegKey key;
        if (key.open(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE) != ERROR_SUCCESS) return;
        const std::size_t matchLen = std::strlen(match);
        for (DWORD i = 0; i < 16; ++i) {
            char name[21] = {};
            DWORD nameLen = sizeof name, type = 0, data = 0, size = sizeof data;
            if (RegEnumValueA(key.get(), i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
                ERROR_SUCCESS)
                break;
            if (type != REG_DWORD || size != sizeof data || std::strncmp(name, match, matchLen) != 0) continue;
            // A USB modem's name carries its id in hexadecimal, letters
            // included; serial number texts count their digits only.
            const uint32_t id = kind == HART_DEV_USB
                                    ? static_cast<uint32_t>(std::strtoul(name + matchLen, nullptr, 16))
                                    : ParseDigitsAsHex(name + matchLen);
            if (kind == HART_DEV_USB) {
                char expect[40];
                // Writing the id back in upper case with at least four digits and comparing
                // refuses names that strtoul reads only in part or that are spelled otherwise:
                // after the prefix, 001A gives 0x1A and passes, while 1A gives the same id but
                // fails.
                std::snprintf(expect, sizeof expect, "%s%04X", match, static_cast<unsigned>(id));
                if (std::strcmp(expect, name) != 0) continue;
            }
            AddFilteredDevice(kind, id, data);
        }
    }

    uint8_t code_;
    ScanState& s_;
    std::vector<HartDeviceEntry> configured_;
};

// The process's plug-and-play watcher: a thread-pool wait on the device
// service's event (WinUSB mode) or a thread-pool timer that compares the
// kernel device names every 200 ms (legacy mode). Its callbacks run the
// library's code, which stays loaded while the watcher runs.
class PnpWatcher {
public:
    ~PnpWatcher() { StopWatching(); }

    // Gets everything that can fail before running_ is set, and each failure path gives back what
    // was taken so far, so a failed start can be tried again. The client's event handle is stored,
    // not duplicated: the caller must keep it open until the watcher has stopped.
    HartDrvStatus Start(HANDLE event, uint8_t mode) {
        Hold<CriticalSection> hold(lock_);
        if (running_) return HART_THREAD_RUNNING;
        win::UniqueHandle service;
        if (IsWinUsbMode()) {
            service.reset(OpenEventA(SYNCHRONIZE, FALSE, kGlobalServicePnpEventName));
            if (!service) service.reset(OpenEventA(SYNCHRONIZE, FALSE, kServicePnpEventName));
            if (!service) return HART_THREAD_NOT_STARTED;
            OpenCount();
        }
        HMODULE pin = nullptr;
        // With this flag alone, the call adds a reference to the module that holds NotifyPnP;
        // StopWatching gives it back.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&NotifyPnP), &pin)) {
            CloseCount();
            return HART_THREAD_NOT_STARTED;
        }
        service_ = std::move(service);
        client_ = event;
        mode_ = mode;
        stopping_.store(false);
        if (service_) {
            wait_.create(&PnpWatcher::OnServiceEvent, this);
        } else {
            // The starting mask is taken before the timer runs, so the first poll compares against
            // the state at the time of the call.
            mask_ = GetUsbDosDeviceMask();
            timer_ = CreateThreadpoolTimer(&PnpWatcher::OnPollTimer, this, nullptr);
        }
        if (!wait_ && timer_ == nullptr) {
            service_.reset();
            CloseCount();
            client_ = nullptr;
            FreeLibrary(pin);
            return HART_THREAD_NOT_STARTED;
        }
        pin_ = pin;
        running_ = true;
        if (wait_) {
            ArmWait();
        } else {
            FILETIME due = Relative(kPollMs);
            SetThreadpoolTimer(timer_, &due, kPollMs, 0);
        }
        return HART_OK;
    }

    HartDrvStatus Stop() {
        Hold<CriticalSection> hold(lock_);
        if (!running_) return HART_THREAD_NOT_STARTED;
        StopWatching();
        return HART_OK;
    }

private:
    static constexpr DWORD kCountLookMs = 1000;
    static constexpr DWORD kPollMs = 200;

    // A due time ms from now, as the thread pool takes it.
    static FILETIME Relative(DWORD ms) {
        ULARGE_INTEGER t;
        // A negative value means from now, in units of 100 ns: 200 ms gives -2,000,000.
        t.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(ms) * 10000);
        FILETIME f;
        f.dwLowDateTime = t.LowPart;
        f.dwHighDateTime = t.HighPart;
        return f;
    }

    // The wait ends at least every kCountLookMs: with the count, a change
    // signalled while the wait was not armed is seen at the next look.
    void ArmWait() { wait_.arm(service_.get(), kCountLookMs); }

    // A callback under way may arm its wait or timer again until it has seen
    // the stop; the second round ends what it armed.
    void StopWatching() {
        // Stop holds lock_ here while it waits for callbacks to finish, so a callback must not
        // take lock_, or the two would block each other.
        if (!running_) return;
        stopping_.store(true);
        wait_.close();
        if (timer_ != nullptr) {
            for (int round = 0; round < 2; ++round) {
                // A null due time stops new expirations; the wait then cancels queued callbacks
                // and lets a running one finish.
                SetThreadpoolTimer(timer_, nullptr, 0, 0);
                WaitForThreadpoolTimerCallbacks(timer_, TRUE);
            }
            CloseThreadpoolTimer(timer_);
        }
        timer_ = nullptr;
        // The event handle, the mapped count and the client's handle are used by the callbacks, so
        // they go only after the wait and the timer are closed.
        service_.reset();
        CloseCount();
        client_ = nullptr;
        running_ = false;
        if (pin_ != nullptr) FreeLibrary(pin_);
        pin_ = nullptr;
    }

    // SetEvent leaves the event signalled until a wait or a reset clears it; PulseEvent releases
    // only threads waiting at that moment.
    void Signal() {
        if (mode_ == 1)
            SetEvent(client_);
        else
            PulseEvent(client_);
    }

    // The service's count of changes, when it keeps one.
    void OpenCount() {
        countMapping_.reset(OpenFileMappingA(FILE_MAP_READ, FALSE, kGlobalServicePnpCountName));
        // The count is optional: without the mapping count_ stays null, and OnServiceEvent goes by
        // the event alone.
        if (!countMapping_) return;
        count_ = static_cast<const volatile LONG*>(MapViewOfFile(countMapping_.get(), FILE_MAP_READ, 0, 0, sizeof(LONG)));
        if (count_ == nullptr) countMapping_.reset();
        // Changes count from the call on, not from whenever the watch runs.
        if (count_ != nullptr) seen_ = *count_;
    }
    void CloseCount() {
        if (count_ != nullptr) UnmapViewOfFile(const_cast<LONG*>(count_));
        count_ = nullptr;
        countMapping_.reset();
    }

    // Each signal of the service's event is passed on.
    static void CALLBACK OnServiceEvent(PTP_CALLBACK_INSTANCE, void* context, PTP_WAIT, TP_WAIT_RESULT result) {
        auto* self = static_cast<PnpWatcher*>(context);
        try {
            if (self->stopping_.load()) return;
            // Without a count, now equals seen_ and only the event matters. With seen_ at 5 and
            // one signal missed, the wait times out, the count reads 6 and the client is
            // signalled; the next timeout finds 6 again and stays quiet. Several changes between
            // two looks give one signal.
            const LONG now = self->count_ != nullptr ? *self->count_ : self->seen_;
            if (result == WAIT_OBJECT_0 || now != self->seen_) self->Signal();
            self->seen_ = now;
            if (result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT) self->ArmWait();
        } catch (...) {
        }
    }

    static void CALLBACK OnPollTimer(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) {
        auto* self = static_cast<PnpWatcher*>(context);
        try {
            if (self->stopping_.load()) return;
            const uint32_t now = GetUsbDosDeviceMask();
            // A difference from the last poll is signalled whether a name came or went; several
            // changes between two polls give one signal.
            if (now != self->mask_) self->Signal();
            self->mask_ = now;
        } catch (...) {
        }
    }

    CriticalSection lock_;
    bool running_ = false;
    std::atomic<bool> stopping_{false};
    win::PoolWait wait_;
    PTP_TIMER timer_ = nullptr;
    win::UniqueHandle service_;
    win::UniqueHandle countMapping_;
    const volatile LONG* count_ = nullptr;
    LONG seen_ = 0;
    uint32_t mask_ = 0;
    HANDLE client_ = nullptr;
    uint8_t mode_ = 1;
    HMODULE pin_ = nullptr;
};

PnpWatcher g_watcher;
PnpWatcher& Watcher() { return g_watcher; }

}  // namespace

HartDrvStatus AttachedDevices(uint8_t code, HartDeviceEntry* entry) {
    if (entry == nullptr) return HART_INVALID_PARAMETER;
    // Codes above 0x80 are refused, so 0x80 cannot be combined with a kind or an include bit. 0x80
    // itself passes the 0xE0 test by its top bit, while a scan code needs 0x20 or 0x40.
    if (code > kNextEntry) return HART_INVALID_PARAMETER;
    if ((code & kKindMask) > 3) return HART_INVALID_PARAMETER;
    if ((code & 0xE0) == 0) return HART_INVALID_PARAMETER;
    ScanState& s = g_scans.ForCaller(code < kNextEntry);
    if (code == kNextEntry && s.lastCode == 0) return HART_INVALID_PARAMETER;
    if (code < kNextEntry) {
        s.count = 0;
        s.position = 0;
        s.lastCode = code;
        Scanner(code, s).ScanAttachedDevices();
    }
    // Scan codes and 0x80 both come here, so a scan gives its first entry in the same call. At the
    // end the position stays at count, and further 0x80 calls keep returning HART_NOT_FOUND until
    // a new scan.
    if (s.position >= s.count) return HART_NOT_FOUND;
    *entry = s.entries[s.position++];
    return HART_OK;
}

HartDrvStatus NotifyPnP(void* event, uint8_t mode) {
    if (GetOsVersionClass() == 4) return HART_DRIVER_ERROR;  // Windows 95
    if (mode != 1 && mode != 2 && mode != 3) return HART_INVALID_PARAMETER;
    // Stopping takes a null event, starting a non-null one; mode 3 returns HART_THREAD_NOT_STARTED
    // when no watcher runs.
    if (mode == 3) {
        if (event != nullptr) return HART_INVALID_PARAMETER;
        return Watcher().Stop();
    }
    if (event == nullptr) return HART_INVALID_PARAMETER;
    return Watcher().Start(static_cast<HANDLE>(event), mode);
}

// QueryDosDeviceA returns 0 for a name that does not exist, which leaves its bit clear. The 32-bit
// mask has room for at most 32 names.
uint32_t GetUsbDosDeviceMask() {
    uint32_t mask = 0;
    char target[512];
    for (int i = 0; i < usb::kKernelDeviceCount; ++i) {
        const char* dosName = usb::kKernelDeviceNames[i] + 4;  // after "\\.\"
        if (QueryDosDeviceA(dosName, target, sizeof target) != 0) mask |= 1u << i;
    }
    return mask;
}
