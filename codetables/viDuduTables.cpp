#include "viDuduTables.h"

namespace {

const char kTablesKey[] = "Software\\Quellin system\\viDuduTables";
const char kFolderValue[] = "HartTablesFilePath";

// The folder value as text; empty when it cannot be read or does not fit.
std::string ReadFolder() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTablesKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    char buffer[codetables::kMaxText + 1] = {};
    DWORD size = sizeof buffer;
    LSTATUS rc = RegQueryValueExA(key, kFolderValue, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return {};
    std::string folder(buffer, size);
    folder.resize(folder.find('\0') == std::string::npos ? folder.size() : folder.find('\0'));
    if (folder.size() > codetables::kMaxText) return {};
    return folder;
}

HRESULT AnsiToBstr(const std::string& text, BSTR* out) {
    const int length = static_cast<int>(text.size());
    int wide = length == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (length != 0 && wide == 0) return HRESULT_FROM_WIN32(GetLastError());
    BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(wide));
    if (result == nullptr) return E_OUTOFMEMORY;
    if (wide != 0) MultiByteToWideChar(CP_ACP, 0, text.data(), length, result, wide);
    *out = result;
    return S_OK;
}

std::string BstrToAnsi(BSTR text) {
    const int length = static_cast<int>(SysStringLen(text));
    if (length == 0) return {};
    int bytes = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, 0, text, length, result.data(), bytes, nullptr, nullptr);
    return result;
}

}  // namespace

std::span<const com::InterfaceEntry> CviDuduTables::Interfaces() {
    static const com::InterfaceEntry map[] = {
        com::Entry<CviDuduTables, IviDuduTables>(),
        com::Entry<CviDuduTables, IDispatch, IviDuduTables>(),
        com::Entry<CviDuduTables, IqxGenericHartTables>(),
    };
    return map;
}

HRESULT CviDuduTables::Create(IUnknown* outer, REFIID iid, void** ppv) {
    return com::Object<CviDuduTables>::Create(outer, iid, ppv);
}

CviDuduTables::CviDuduTables() : folder_(ReadFolder()) { path_ = codetables::TablePath(folder_, language_); }

STDMETHODIMP CviDuduTables::SetLanguage(ULONG lcidRequLanguage) {
    return com::detail::Guarded([&] {
        std::string path = codetables::TablePath(folder_, lcidRequLanguage);
        // Existence test; other readers and writers may hold the file meanwhile.
        HANDLE file = path.empty() ? INVALID_HANDLE_VALUE
                                   : CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            language_ = lcidRequLanguage;
            path_ = std::move(path);
            return S_OK;
        }
        path = codetables::TablePath(folder_, kDefaultLanguage);
        language_ = kDefaultLanguage;
        path_ = std::move(path);
        return E_INVALIDARG;
    });
}

HRESULT CviDuduTables::Lookup(const codetables::TableKey& key, bool hasSection, BSTR* out) const {
    if (!hasSection || path_.empty()) return AnsiToBstr(key.fallback, out);
    char buffer[codetables::kMaxText + 1] = {};
    DWORD n = GetPrivateProfileStringA(key.section.c_str(), key.key.c_str(), key.fallback.c_str(), buffer,
                                       sizeof buffer, path_.c_str());
    return AnsiToBstr(std::string(buffer, n), out);
}

STDMETHODIMP CviDuduTables::GetUnitByCode(BYTE byCode, BSTR* pbsUnit) {
    if (pbsUnit == nullptr) return E_INVALIDARG;
    return com::detail::Guarded([&] { return Lookup(codetables::UnitKey(byCode), true, pbsUnit); });
}

STDMETHODIMP CviDuduTables::GetManufacturerByCode(BYTE byCode, BSTR* pbsManufacturer) {
    if (pbsManufacturer == nullptr) return E_INVALIDARG;
    return com::detail::Guarded([&] { return Lookup(codetables::ManufacturerKey(byCode), true, pbsManufacturer); });
}

STDMETHODIMP CviDuduTables::GetDevicetypeByCode(BYTE byManufacturerCode, BYTE byCode, BSTR* pbsDevicetype) {
    if (pbsDevicetype == nullptr) return E_INVALIDARG;
    return com::detail::Guarded(
        [&] { return Lookup(codetables::DeviceTypeKey(byManufacturerCode, byCode), true, pbsDevicetype); });
}

STDMETHODIMP CviDuduTables::GetTransferfunctionByCode(BYTE byCode, BSTR* pbsTransferfunction) {
    if (pbsTransferfunction == nullptr) return E_INVALIDARG;
    return com::detail::Guarded(
        [&] { return Lookup(codetables::TransferFunctionKey(byCode), true, pbsTransferfunction); });
}

STDMETHODIMP CviDuduTables::GetTableEntryByCode(BSTR bsTable, LONG lCode, LONG bCodeIsHex, BSTR* pbsTableEntry,
                                                VARIANT_BOOL* pvbResult) {
    if (pbsTableEntry == nullptr || pvbResult == nullptr) return E_INVALIDARG;
    *pvbResult = VARIANT_FALSE;
    return com::detail::Guarded([&] {
        // A null or empty name names no table: the default text, never the
        // profile's list of section names.
        const bool hasSection = SysStringLen(bsTable) != 0;
        HRESULT hr = Lookup(codetables::GenericKey(BstrToAnsi(bsTable), lCode, bCodeIsHex != 0), hasSection,
                            pbsTableEntry);
        if (SUCCEEDED(hr)) *pvbResult = VARIANT_TRUE;
        return hr;
    });
}
