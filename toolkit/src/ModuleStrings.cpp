#include "ModuleStrings.h"

HMODULE ToolkitModule() {
    static HMODULE module = [] {
        HMODULE m = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&ToolkitModule), &m);
        return m;
    }();
    return module;
}

std::string LoadModuleStringA(UINT id) {
    char buffer[256];
    int n = LoadStringA(ToolkitModule(), id, buffer, sizeof buffer);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}
