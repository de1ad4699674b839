/*
 * Loads modemlink.dll and fills the public function pointers with its entry points. Load must
 * succeed before Bind, and Free takes both back.
 */
#include "library.h"

namespace probe {

namespace {

template <class Fn>
Fn Find(HMODULE module, const char* name) {
    // GetProcAddress returns null for a missing name, and the casts keep it null for Bind to test.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool ModemLibrary::Load() {
    // Drops an earlier load first, so that its module reference is not lost.
    Free();
    module_ = LoadLibraryExA("modemlink.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module_ != nullptr;
}

bool ModemLibrary::Bind() {
    if (module_ == nullptr) return false;
    DeviceInit = Find<viDUDU_DeviceInit_fn>(module_, "viDUDU_DeviceInit");
    SetParam = Find<viDUDU_SetParam_fn>(module_, "viDUDU_SetParam");
    Send = Find<viDUDU_Send_fn>(module_, "viDUDU_Send");
    Receive = Find<viDUDU_Receive_fn>(module_, "viDUDU_Receive");
    CloseDevice = Find<viDUDU_CloseDevice_fn>(module_, "viDUDU_CloseDevice");
    GetDriverConfiguration = Find<viDUDU_GetDriverConfiguration_fn>(module_, "viDUDU_GetDriverConfiguration");
    return DeviceInit != nullptr && SetParam != nullptr && Send != nullptr && Receive != nullptr &&
           CloseDevice != nullptr;
}

void ModemLibrary::Free() {
    // The pointers are cleared along with the module, so none is left pointing into unloaded code.
    DeviceInit = nullptr;
    SetParam = nullptr;
    Send = nullptr;
    Receive = nullptr;
    CloseDevice = nullptr;
    GetDriverConfiguration = nullptr;
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
}

}  // namespace probe
