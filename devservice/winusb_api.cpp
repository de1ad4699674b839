/*
 * Forwards WinUSB calls through the function pointers that Load fills in and turns their BOOL
 * results into bool; with the pointers cleared by Unload, the calls return false and Free does
 * nothing.
 */
#include "winusb_api.h"

namespace devsvc {

bool WinUsbLibrary::Load() {
    Unload();
    module_.reset(win::LoadWinUsb(fn_));
    return static_cast<bool>(module_);
}

void WinUsbLibrary::Unload() {
    module_.reset();
    // The pointers lead into the module just released, so they are cleared with it; otherwise the
    // null tests below would let a call through to unloaded code.
    fn_ = {};
}

bool WinUsbLibrary::Initialize(HANDLE device, void** usbHandle) {
    return fn_.Initialize != nullptr && fn_.Initialize(device, usbHandle) != FALSE;
}

void WinUsbLibrary::Free(void* usbHandle) {
    if (fn_.Free != nullptr) fn_.Free(usbHandle);
}

bool WinUsbLibrary::GetDescriptor(void* usbHandle, uint8_t type, uint8_t index, uint16_t language, uint8_t* buffer,
                                  ULONG length, ULONG* transferred) {
    return fn_.GetDescriptor != nullptr &&
           fn_.GetDescriptor(usbHandle, type, index, language, buffer, length, transferred) != FALSE;
}

bool WinUsbLibrary::ControlTransfer(void* usbHandle, const UsbSetupPacket& setup, uint8_t* buffer, ULONG length,
                                    ULONG* transferred) {
    if (fn_.ControlTransfer == nullptr) return false;
    WINUSB_SETUP_PACKET p{setup.requestType, setup.request, setup.value, setup.index, setup.length};
    // The null last argument means no OVERLAPPED, so the transfer is finished when this returns.
    return fn_.ControlTransfer(usbHandle, p, buffer, length, transferred, nullptr) != FALSE;
}

}  // namespace devsvc
