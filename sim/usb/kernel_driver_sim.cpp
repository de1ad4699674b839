/*
 * Models the driver layer between a host program and simulated modems. A modem is attached to a
 * numbered slot, Open turns the slot's name into a handle, and Control maps the handle back to the
 * slot and translates the driver's byte blocks into control transfers on the modem. One mutex
 * guards the slots and stays held while the modem is called, so the lock order is driver first,
 * then modem. The optional delay of a slow request runs before that lock is taken.
 */
#include "kernel_driver_sim.h"

#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace sim {

namespace {
// A handle is this base plus the slot number, so slot 3 is 0x5A5A0003.
constexpr uintptr_t kHandleBase = 0x5A5A0000;

using CreateSymbolicLinkFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PUNICODE_STRING);
}  // namespace

win::UniqueHandle CreateDosDeviceName(const wchar_t* name, const wchar_t* target) {
    // Looked up at run time in ntdll, once, on the first call.
    static const auto create = reinterpret_cast<CreateSymbolicLinkFn>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateSymbolicLinkObject"));
    if (create == nullptr) return {};
    std::wstring full = std::wstring(L"\\??\\") + name;
    UNICODE_STRING n{static_cast<USHORT>(full.size() * 2), static_cast<USHORT>(full.size() * 2),
                     const_cast<wchar_t*>(full.c_str())};
    std::wstring t = target;
    UNICODE_STRING tg{static_cast<USHORT>(t.size() * 2), static_cast<USHORT>(t.size() * 2),
                      const_cast<wchar_t*>(t.c_str())};
    OBJECT_ATTRIBUTES oa{};
    oa.Length = sizeof oa;
    oa.ObjectName = &n;
    oa.Attributes = OBJ_CASE_INSENSITIVE;
    HANDLE h = nullptr;
    // No permanent attribute is set, so the link vanishes when its last handle closes. The
    // returned handle therefore owns the name.
    if (create(&h, 0xF0001, &oa, &tg) != 0) return {};
    return win::UniqueHandle(h);
}

const char* KernelDriverSim::DeviceName(int name) { return usb::kKernelDeviceNames[name]; }

KernelDriverSim::~KernelDriverSim() = default;

// The slot keeps a pointer to the modem without owning it, so the modem must outlive its use here.
// The name must be 0 to kNames - 1; it is not checked.
void KernelDriverSim::Attach(int name, SimUsbModem& modem) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slots_[name];
    s.modem = &modem;
    s.removed = false;
    s.image.clear();
    // Skips the four characters "\\.\" to get the bare name for the link and its target.
    const std::string dos = usb::kKernelDeviceNames[name] + 4;
    const std::wstring wdos(dos.begin(), dos.end());
    s.dosName = CreateDosDeviceName(wdos.c_str(), (L"\\Device\\" + wdos).c_str());
}

void KernelDriverSim::Remove(int name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slots_[name];
    s.removed = true;
    s.dosName.reset();
    // Signalled last, when the slot is already marked removed and its name is gone, so whoever
    // wakes up finds the device missing.
    if (s.stopEvent != nullptr) SetEvent(s.stopEvent);
}

HANDLE KernelDriverSim::Open(const char* deviceName) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kNames; ++i) {
        if (_stricmp(deviceName, usb::kKernelDeviceNames[i]) != 0) continue;
        Slot& s = slots_[i];
        if (s.modem == nullptr || s.removed) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        // One handle at a time: a second Open fails until Close. Remove does not clear this flag.
        if (s.open) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
        s.open = true;
        return reinterpret_cast<HANDLE>(kHandleBase + i);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

void KernelDriverSim::Close(HANDLE device) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int i = SlotOf(device);
    if (i >= 0) slots_[i].open = false;
}

// Callers must hold the mutex. A handle outside the range, or one whose slot has been closed,
// gives -1.
int KernelDriverSim::SlotOf(HANDLE device) const {
    const uintptr_t v = reinterpret_cast<uintptr_t>(device);
    if (v < kHandleBase || v >= kHandleBase + kNames) return -1;
    const int i = static_cast<int>(v - kHandleBase);
    return slots_[i].open ? i : -1;
}

bool KernelDriverSim::Control(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out,
                              uint32_t outLength, uint32_t* returned) {
    // The simulated driver's own delay, outside the lock: a test looks at
    // the driver while a call is stuck in it.
    bool slow = false;
    if (code == usb::IOCTL_VKTUSB_VENDOR_REQUEST) {
        const auto block = usb::DecodeVendorRequestBlock(
            std::span<const uint8_t>(static_cast<const uint8_t*>(in), inLength), sizeof(void*));
        slow = block && slowRequest.load() == block->request;
    }
    if (slow) {
        // Counted before the wait starts, so a test can watch for the count and then act while the
        // call is held up.
        slowRequestsEntered.fetch_add(1);
        slowRequestRelease.wait(slowRequestMs.load());
    }
    // Declared before the lock, hence destroyed after it: the done event is set on every return
    // path, with the mutex already released.
    struct Done {
        bool slow;
        win::Event& event;
        ~Done() {
            if (slow) event.set();
        }
    } done{slow, slowRequestDone};
    std::lock_guard<std::mutex> lock(mutex_);
    *returned = 0;
    const int i = SlotOf(device);
    if (i < 0) return false;
    Slot& s = slots_[i];
    // Checked after the delay, so unplugging the modem during a slow request makes that request
    // fail.
    if (s.removed) return false;
    switch (code) {
        case usb::IOCTL_VKTUSB_VENDOR_REQUEST:
            return VendorRequest(s, in, inLength, out, outLength, returned);
        case usb::IOCTL_VKTUSB_SET_EVENTS:
            // Empty input unregisters the events. Otherwise two handles are expected, stop event
            // first: 16 bytes with 8-byte handles.
            if (inLength == 0) {
                s.stopEvent = s.endedEvent = nullptr;
                return true;
            }
            if (inLength != 2 * sizeof(HANDLE)) return false;
            std::memcpy(&s.stopEvent, in, sizeof(HANDLE));
            std::memcpy(&s.endedEvent, static_cast<const uint8_t*>(in) + sizeof(HANDLE), sizeof(HANDLE));
            return true;
        case usb::IOCTL_VKTUSB_DOWNLOAD_FIRMWARE: {
            const auto* p = static_cast<const uint8_t*>(in);
            s.image.assign(p, p + inLength);
            // The register follows from the slot, while the modem compares against the one from
            // its product id. The two must agree for the modem to notice the CPU being held and
            // released.
            const uint16_t reg = i < 16 ? usb::kFirstChipCpuRegister : usb::kSecondChipCpuRegister;
            // Each piece becomes one loader transfer with the RAM address in the value field. A
            // stall is reported back as false.
            return usb::DownloadFirmware(s.image, reg, [&](uint16_t address, std::span<const uint8_t> bytes) {
                usb::SetupPacket setup{usb::kRequestTypeVendorOut, usb::VR_FIRMWARE_LOAD, address, 0,
                                       static_cast<uint16_t>(bytes.size())};
                return s.modem->Control(setup, bytes).has_value();
            });
        }
        case usb::IOCTL_VKTUSB_GET_ID: {
            if (failGetId || outLength < 2) return false;
            // Taken straight from the modem's configuration, so this does not add to its request
            // counts.
            const uint16_t id = s.modem->id();
            std::memcpy(out, &id, 2);
            *returned = 2;
            return true;
        }
        default:
            return false;
    }
}

bool KernelDriverSim::VendorRequest(Slot& s, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                                    uint32_t* returned) {
    const auto block = usb::DecodeVendorRequestBlock(
        std::span<const uint8_t>(static_cast<const uint8_t*>(in), inLength), sizeof(void*));
    if (!block) return false;
    usb::SetupPacket setup;
    setup.request = block->request;
    setup.value = block->value;
    setup.index = block->index;
    std::span<const uint8_t> data;
    // The block has no direction field; a non-zero data length means host to device.
    if (block->dataLength != 0) {
        setup.requestType = usb::kRequestTypeVendorOut;
        setup.length = block->dataLength;
        // The block carries an address in this process, which must stay readable until the call
        // returns.
        data = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(block->dataPointer), block->dataLength);
    } else {
        setup.requestType = usb::kRequestTypeVendorIn;
        setup.length = static_cast<uint16_t>(outLength);
    }
    const auto answer = s.modem->Control(setup, data);
    if (!answer) return false;
    // An answer too long for the buffer fails the call instead of being cut.
    if (answer->size() > outLength) return false;
    if (!answer->empty()) std::memcpy(out, answer->data(), answer->size());
    *returned = static_cast<uint32_t>(answer->size());
    return true;
}

std::vector<uint8_t> KernelDriverSim::firmwareImage(int name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Holds the bytes of the last download, including one that failed midway.
    return slots_[name].image;
}
bool KernelDriverSim::eventsRegistered(int name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[name].stopEvent != nullptr;
}
bool KernelDriverSim::isOpen(int name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[name].open;
}

}  // namespace sim
