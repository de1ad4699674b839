// modemlink.dll loaded by name, as applications load it, with every export.
#pragma once

#include <windows.h>

#include "../driver/api/modemlink.h"

namespace modemlinkdll {

class Dll {
public:
    // The search covers the application's directory and System32, not the current directory or
    // PATH. If the load fails, the function pointers stay null.
    Dll() : h_(LoadLibraryExA("modemlink.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        if (h_ == nullptr) return;
// The field's name doubles as the export's name. A missing export leaves its pointer null while
// ok() still returns true.
#define MODEMLINK_RESOLVE(CC, NAME, ARGS) NAME = reinterpret_cast<NAME##_fn>(reinterpret_cast<void*>(GetProcAddress(h_, #NAME)));
        MODEMLINK_FUNCTIONS(MODEMLINK_RESOLVE, MODEMLINK_CDECL, viDUDU_)
        MODEMLINK_HANDLER_FUNCTIONS(MODEMLINK_RESOLVE, MODEMLINK_CDECL, viDUDU_)
#undef MODEMLINK_RESOLVE
    }
    ~Dll() { Free(); }
    Dll(const Dll&) = delete;
    Dll& operator=(const Dll&) = delete;

    bool ok() const { return h_ != nullptr; }
    HMODULE get() const { return h_; }
    // Any loaded-by-name function of the library.
    template <class Fn>
    Fn Get(const char* name) const {
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(h_, name)));
    }
    // Clearing the handle keeps the destructor from releasing it again after an explicit Free. The
    // function pointers keep their old values, so make no call through them afterwards.
    void Free() {
        if (h_ != nullptr) FreeLibrary(h_);
        h_ = nullptr;
    }

#define MODEMLINK_FIELD(CC, NAME, ARGS) NAME##_fn NAME = nullptr;
    MODEMLINK_FUNCTIONS(MODEMLINK_FIELD, MODEMLINK_CDECL, viDUDU_)
    MODEMLINK_HANDLER_FUNCTIONS(MODEMLINK_FIELD, MODEMLINK_CDECL, viDUDU_)
#undef MODEMLINK_FIELD

private:
    HMODULE h_;
};

}  // namespace modemlinkdll
