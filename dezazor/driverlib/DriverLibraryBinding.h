// modemlink.dll bound at run time, the one binding of the module's three
// owners (the channel, the DTM object, the driver page): "modemlink.dll", then
// "qxVKTdrv.dll", each from this module's own folder or the system folder
// (never the current directory); all thirteen entry points or none. Loads on
// one instance are counted; the last release frees it.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include "../../driver/api/modemlink.h"

// String resources of the binding's texts.
inline constexpr UINT IDS_DriverNotLoaded = 130;
inline constexpr UINT IDS_DriverFunctionsMissing = 131;

class DriverLibraryBinding {
public:
    // The file names tried in turn; tests pass others.
    explicit DriverLibraryBinding(const char* firstName = "modemlink.dll", const char* secondName = "qxVKTdrv.dll");
    ~DriverLibraryBinding();
    DriverLibraryBinding(const DriverLibraryBinding&) = delete;
    DriverLibraryBinding& operator=(const DriverLibraryBinding&) = delete;

    // true when loaded (a further load only counts up); else *error gets text
    // 130 (no file loads) or 131 (an entry point is missing).
    bool LoadDriverLibrary(BSTR* error);
    void ReleaseDriverLibrary();
    // As ReleaseDriverLibrary, but the last release hands the module out
    // instead of freeing it (null otherwise): the caller frees it once the
    // threads that used the library have ended.
    HMODULE ReleaseKeepingModule();
    // Leaves the library loaded for good: its message-handler thread may still
    // run code of it. The binding forgets it.
    void AbandonDriverLibrary();

    bool loaded() const { return module_ != nullptr; }
    LONG useCount() const { return useCount_; }

    viDUDU_DeviceInit_fn DeviceInit = nullptr;
    viDUDU_SetParam_fn SetParam = nullptr;
    viDUDU_StartMessageHandler_fn StartMessageHandler = nullptr;
    viDUDU_StopMessageHandler_fn StopMessageHandler = nullptr;
    viDUDU_CloseDevice_fn CloseDevice = nullptr;
    viDUDU_Receive_fn Receive = nullptr;
    viDUDU_Send_fn Send = nullptr;
    viDUDU_GetParam_fn GetParam = nullptr;
    viDUDU_GetDriverConfiguration_fn GetDriverConfiguration = nullptr;
    viDUDU_SetDriverConfiguration_fn SetDriverConfiguration = nullptr;
    viDUDU_AttachedDevices_fn AttachedDevices = nullptr;
    viDUDU_DynamicInit_fn DynamicInit = nullptr;
    viDUDU_NotifyPnP_fn NotifyPnP = nullptr;

private:
    void ClearPointers();
    static HMODULE LoadRestricted(const char* fileName);

    const char* names_[2];
    LONG useCount_ = 0;
    HMODULE module_ = nullptr;
};

// A string resource of the module that holds the channel code, as a BSTR.
BSTR LoadChannelString(UINT id);
