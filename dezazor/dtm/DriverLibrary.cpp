#include "DriverLibrary.h"

#include <vector>

namespace dtm {

namespace {

template <class T>
bool Resolve(HMODULE m, const char* name, T& fn) {
    fn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name)));
    return fn != nullptr;
}

int Convert(HartDrvStatus status, const HartDeviceEntry& raw, ModemEntry& entry) {
    if (status == 0) {
        entry.kind = raw.kind;
        entry.id = raw.id;
    }
    return status;
}

}  // namespace

DriverLibrary::~DriverLibrary() {
    if (module_ != nullptr) FreeLibrary(module_);
}

bool DriverLibrary::Load(const std::wstring& folder, std::wstring& error) {
    if (module_ != nullptr) return true;
    const std::wstring path = folder + L"modemlink.dll";
    HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) {
        error = L"The driver library could not be loaded (" + std::to_wstring(GetLastError()) + L").";
        return false;
    }
    if (!Resolve(m, "viDUDU_AttachedDevices", attached_) ||
        !Resolve(m, "viDUDU_GetDriverConfiguration", configuration_)) {
        FreeLibrary(m);
        attached_ = nullptr;
        configuration_ = nullptr;
        error = L"The driver library lacks its modem tables.";
        return false;
    }
    module_ = m;
    return true;
}

int DriverLibrary::AttachedDevices(uint8_t code, ModemEntry& entry) {
    if (attached_ == nullptr) return -1;
    HartDeviceEntry raw{};
    return Convert(attached_(code, &raw), raw, entry);
}

int DriverLibrary::GetDriverConfiguration(uint8_t number, ModemEntry& entry) {
    if (configuration_ == nullptr) return -1;
    HartDeviceEntry raw{};
    return Convert(configuration_(number, &raw), raw, entry);
}

std::wstring DriverLibrary::OwnFolder() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&DriverLibrary::OwnFolder), &self))
        return {};
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            std::wstring path(buffer.data(), n);
            return path.substr(0, path.find_last_of(L"\\/") + 1);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace dtm
