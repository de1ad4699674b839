#include "winusb_api.h"

namespace devsvc {

bool WinUsbLibrary::Load() {
    Unload();
    module_ = LoadLibraryExA("winusb.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module_ == nullptr) return false;
    initialize_ = reinterpret_cast<InitializeFn>(GetProcAddress(module_, "WinUsb_Initialize"));
    free_ = reinterpret_cast<FreeFn>(GetProcAddress(module_, "WinUsb_Free"));
    controlTransfer_ = reinterpret_cast<ControlTransferFn>(GetProcAddress(module_, "WinUsb_ControlTransfer"));
    getDescriptor_ = reinterpret_cast<GetDescriptorFn>(GetProcAddress(module_, "WinUsb_GetDescriptor"));
    if (initialize_ && free_ && controlTransfer_ && getDescriptor_) return true;
    Unload();
    return false;
}

void WinUsbLibrary::Unload() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    initialize_ = nullptr;
    free_ = nullptr;
    getDescriptor_ = nullptr;
    controlTransfer_ = nullptr;
}

bool WinUsbLibrary::Initialize(HANDLE device, void** usbHandle) {
    return initialize_ != nullptr && initialize_(device, usbHandle) != FALSE;
}

void WinUsbLibrary::Free(void* usbHandle) {
    if (free_ != nullptr) free_(usbHandle);
}

bool WinUsbLibrary::GetDescriptor(void* usbHandle, uint8_t type, uint8_t index, uint16_t language, uint8_t* buffer,
                                  ULONG length, ULONG* transferred) {
    return getDescriptor_ != nullptr &&
           getDescriptor_(usbHandle, type, index, language, buffer, length, transferred) != FALSE;
}

bool WinUsbLibrary::ControlTransfer(void* usbHandle, const UsbSetupPacket& setup, uint8_t* buffer, ULONG length,
                                    ULONG* transferred) {
    if (controlTransfer_ == nullptr) return false;
    Packet p{setup.requestType, setup.request, setup.value, setup.index, setup.length};
    return controlTransfer_(usbHandle, p, buffer, length, transferred, nullptr) != FALSE;
}

}  // namespace devsvc
