// A model of the USB modem's kernel-mode drivers (both chip generations):
// 32 device names, each with an attached simulated modem or none, and the
// drivers' I/O controls decoded from their bytes. While a modem is attached
// its DOS device name exists (a symbolic link in the object namespace).
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "../../driver/device/usb_kernel_io.h"
#include "../../platform/win/handles.h"
#include "usb_modem_sim.h"

namespace sim {

class KernelDriverSim : public IUsbKernelIo {
public:
    static constexpr int kNames = usb::kKernelDeviceCount;
    KernelDriverSim() = default;
    ~KernelDriverSim() override;

    // name 0 to 15: "\\.\_viDUDU_USB<n>", 16 to 31: "\\.\_viDUDU2USB<n-16>".
    void Attach(int name, SimUsbModem& modem);
    // Unplugs the modem: the driver sets the stop event it was given, and
    // every later request on the device fails.
    void Remove(int name);

    HANDLE Open(const char* deviceName) override;
    bool Control(HANDLE device, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                 uint32_t* returned) override;
    void Close(HANDLE device) override;

    // What the driver saw.
    std::vector<uint8_t> firmwareImage(int name) const;
    bool eventsRegistered(int name) const;
    bool isOpen(int name) const;
    bool failGetId = false;  // IOCTL_VKTUSB_GET_ID fails (the id comes by VR_READ_ID)
    // A vendor request that the driver carries out only after a delay.
    std::atomic<int> slowRequest{-1};
    std::atomic<DWORD> slowRequestMs{0};
    win::Event slowRequestDone{true, false};  // set once a slow request has been carried out
    win::Event slowRequestRelease{true, false};  // ends a slow request's delay early; reset by a test
    std::atomic<int> slowRequestsEntered{0};     // slow requests that have begun their delay

    static const char* DeviceName(int name);

private:
    struct Slot {
        SimUsbModem* modem = nullptr;
        bool removed = false;
        bool open = false;
        HANDLE stopEvent = nullptr;
        HANDLE endedEvent = nullptr;
        std::vector<uint8_t> image;
        win::UniqueHandle dosName;
    };
    int SlotOf(HANDLE device) const;
    bool VendorRequest(Slot& slot, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                       uint32_t* returned);

    mutable std::mutex mutex_;
    std::array<Slot, kNames> slots_;
};

// Creates a DOS device name as the kernel drivers do; removed when destroyed.
win::UniqueHandle CreateDosDeviceName(const wchar_t* name, const wchar_t* target);

}  // namespace sim
