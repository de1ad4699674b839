#include "ModuleStrings.h"

// The linker's symbol for the image that holds this code. No function-local
// static: its guarded first use would give the calling thread a runtime
// thread record that is never freed when the module is unloaded before that
// thread ends (the host's main thread).
extern "C" IMAGE_DOS_HEADER __ImageBase;

HMODULE ToolkitModule() { return reinterpret_cast<HMODULE>(&__ImageBase); }

std::string LoadModuleStringA(UINT id) {
    char buffer[256];
    int n = LoadStringA(ToolkitModule(), id, buffer, sizeof buffer);
    if (n <= 0) return {};
    return std::string(buffer, static_cast<size_t>(n));
}
