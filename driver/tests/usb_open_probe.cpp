// A second process that opens a USB modem in WinUSB mode:
//   usb_open_probe <id hex> [<ready event> <release event>]
// Exits with the open's result. With the two event names it signals the
// first once open and holds the modem until the second is set.
#include <windows.h>

#include <cstdlib>

#include "../device/CWinUsbDevice.h"

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    const uint32_t id = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 16));
    CWinUsbDevice modem(0, id);
    const HartDrvStatus r = modem.Open();
    if (r == HART_OK && argc >= 4) {
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
        HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, argv[3]);
        if (ready) SetEvent(ready);
        if (release) WaitForSingleObject(release, 20000);
        if (ready) CloseHandle(ready);
        if (release) CloseHandle(release);
    }
    modem.Close();
    return r;
}
