/*
 * Loads the driver library on first demand, resolves its entry points into the public function
 * pointers and counts the users. module_, useCount_ and the pointers form one state: a load that
 * misses an entry point leaves none of them set, and the last release clears them together. Each
 * successful LoadDriverLibrary needs one matching release. Nothing here locks, so calls on one
 * instance must not overlap.
 */
#include "DriverLibraryBinding.h"

#include <string>
#include <utility>

#include "ModuleStrings.h"
#include "TranslationCore.h"

namespace {

template <class Fn>
bool Take(HMODULE module, const char* name, Fn& fn) {
    // A missing export stores null in fn, so a pointer from an earlier load cannot survive the
    // lookup.
    fn = reinterpret_cast<Fn>(GetProcAddress(module, name));
    return fn != nullptr;
}

// The folder of the module that holds this code, with a trailing backslash.
std::string OwnFolder() {
    char path[MAX_PATH * 2] = {};
    const DWORD n = GetModuleFileNameA(ToolkitModule(), path, static_cast<DWORD>(sizeof path));
    // A return equal to the buffer size means the path was cut off; an empty result then makes
    // LoadRestricted skip the own-folder attempt.
    if (n == 0 || n >= sizeof path) return {};
    std::string folder(path, n);
    const std::size_t slash = folder.find_last_of("\\/");
    if (slash == std::string::npos) return {};
    return folder.substr(0, slash + 1);
}

}  // namespace

// The caller frees the returned BSTR. Null means the text could not be loaded, so *error can be
// null although LoadDriverLibrary returned false.
BSTR LoadChannelString(UINT id) {
    BSTR text = nullptr;
    if (FAILED(qxtr::LoadModuleStringW(ToolkitModule(), static_cast<LONG>(id), &text))) return nullptr;
    return text;
}

DriverLibraryBinding::DriverLibraryBinding(const char* firstName, const char* secondName)
    : names_{firstName, secondName} {}

// One FreeLibrary is enough for any outstanding count, because further loads only raised useCount_
// and did not load the module again.
DriverLibraryBinding::~DriverLibraryBinding() {
    if (useCount_ != 0 && module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    useCount_ = 0;
    ClearPointers();
}

HMODULE DriverLibraryBinding::LoadRestricted(const char* fileName) {
    // This module's folder first (the library's own imports from the system
    // folder), then the system folder alone.
    const std::string folder = OwnFolder();
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR needs a full path, so this attempt is made only when the
    // folder is known.
    if (!folder.empty()) {
        const std::string full = folder + fileName;
        if (HMODULE m = LoadLibraryExA(full.c_str(), nullptr,
                                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32))
            return m;
    }
    return LoadLibraryExA(fileName, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

bool DriverLibraryBinding::LoadDriverLibrary(BSTR* error) {
    if (module_ != nullptr) {
        ++useCount_;
        return true;
    }
    HMODULE module = LoadRestricted(names_[0]);
    // The second name is tried only if the first file does not load; a first file that lacks an
    // entry point ends in the error below.
    if (module == nullptr && names_[1] != nullptr) module = LoadRestricted(names_[1]);
    if (module == nullptr) {
        if (error) *error = LoadChannelString(IDS_DriverNotLoaded);
        return false;
    }
    bool all = Take(module, "viDUDU_DeviceInit", DeviceInit);
    // Take stands before && so that it runs even after an earlier miss.
    all = Take(module, "viDUDU_SetParam", SetParam) && all;
    all = Take(module, "viDUDU_StartMessageHandler", StartMessageHandler) && all;
    all = Take(module, "viDUDU_StopMessageHandler", StopMessageHandler) && all;
    all = Take(module, "viDUDU_CloseDevice", CloseDevice) && all;
    all = Take(module, "viDUDU_Receive", Receive) && all;
    all = Take(module, "viDUDU_Send", Send) && all;
    all = Take(module, "viDUDU_GetParam", GetParam) && all;
    all = Take(module, "viDUDU_GetDriverConfiguration", GetDriverConfiguration) && all;
    all = Take(module, "viDUDU_SetDriverConfiguration", SetDriverConfiguration) && all;
    all = Take(module, "viDUDU_AttachedDevices", AttachedDevices) && all;
    all = Take(module, "viDUDU_DynamicInit", DynamicInit) && all;
    all = Take(module, "viDUDU_NotifyPnP", NotifyPnP) && all;
    if (!all) {
        ClearPointers();
        FreeLibrary(module);
        if (error) *error = LoadChannelString(IDS_DriverFunctionsMissing);
        return false;
    }
    module_ = module;
    ++useCount_;
    return true;
}

void DriverLibraryBinding::ReleaseDriverLibrary() {
    if (useCount_ == 0) return;
    if (--useCount_ == 0) {
        // The pointers lead into the module's code and must be gone before it is unloaded.
        ClearPointers();
        if (module_ != nullptr) FreeLibrary(module_);
        module_ = nullptr;
    }
}

// Null also means that other users remain, in which case the binding stays loaded and usable.
HMODULE DriverLibraryBinding::ReleaseKeepingModule() {
    if (useCount_ == 0) return nullptr;
    if (--useCount_ != 0) return nullptr;
    ClearPointers();
    return std::exchange(module_, nullptr);
}

// Drops all counted uses at once: later releases find a count of 0 and do nothing, and the
// destructor has no module left to free.
void DriverLibraryBinding::AbandonDriverLibrary() {
    ClearPointers();
    module_ = nullptr;
    useCount_ = 0;
}

void DriverLibraryBinding::ClearPointers() {
    DeviceInit = nullptr;
    SetParam = nullptr;
    StartMessageHandler = nullptr;
    StopMessageHandler = nullptr;
    CloseDevice = nullptr;
    Receive = nullptr;
    Send = nullptr;
    GetParam = nullptr;
    GetDriverConfiguration = nullptr;
    SetDriverConfiguration = nullptr;
    AttachedDevices = nullptr;
    DynamicInit = nullptr;
    NotifyPnP = nullptr;
}
