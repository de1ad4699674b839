// The simulated modem's USB control pipe offered as a device path: a named
// pipe that one client at a time opens (like a WinUSB device file), over
// which the replacement winusb.dll sends control transfers.
//
// Wire: each transfer is a 16-bit little-endian length and that many bytes:
// the 8-byte setup packet and the host-to-device data (bit 15 of the length:
// echo that data after the answer). Each answer is a
// 16-bit length and that many bytes: a handshake byte (0 ack, 1 stall) and
// the device-to-host data.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "../../platform/win/handles.h"
#include "../../platform/win/thread.h"
#include "usb_modem_sim.h"

namespace sim {

class UsbPipeServer {
public:
    // The name of the server's thread, as the host's scheduler shows it.
    static constexpr char kThreadName[] = "usb-sim";

    // path: "\\.\pipe\<name>".
    UsbPipeServer(SimUsbModem& modem, std::string path);
    ~UsbPipeServer();
    UsbPipeServer(const UsbPipeServer&) = delete;
    UsbPipeServer& operator=(const UsbPipeServer&) = delete;

    bool Start();
    // Unplugs the modem: the open connection breaks and the path disappears.
    void Stop();
    const std::string& path() const { return path_; }
    int connections() const { return connections_.load(); }
    int transfers() const { return transfers_.load(); }
    // The CPU time of the server's thread, in 100 ns units.
    uint64_t cpuTime() const;

private:
    void Run();
    bool Serve(HANDLE pipe);
    bool ReadExact(HANDLE pipe, void* buf, DWORD n);
    bool WriteAll(HANDLE pipe, const void* buf, DWORD n);

    SimUsbModem& modem_;
    std::string path_;
    win::Event stop_{true, false};
    win::Event io_{true, false};
    win::Event ready_{true, false};
    win::Thread thread_;
    std::atomic<int> connections_{0};
    std::atomic<int> transfers_{0};
};

}  // namespace sim
