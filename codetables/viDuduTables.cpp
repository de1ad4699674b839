/*
 * Turns numeric HART codes into display texts by reading per-language table files through the
 * Windows profile functions. The folder comes from the registry once, when an object is
 * constructed, and together with the language it gives the path of the current file. Each code
 * method gets a section, a key and a default text from codetables, passes them to Lookup and hands
 * the resulting BSTR to the caller. SetLanguage changes the path that later lookups use.
 */
#include "viDuduTables.h"

#include "com/ComGuard.h"
#include "win/handles.h"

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
    // Registry strings may be stored with or without a terminating NUL, and size counts it when
    // present. Cutting at the first NUL turns 9 bytes holding "C:\Table" and its NUL into 8
    // characters.
    folder.resize(folder.find('\0') == std::string::npos ? folder.size() : folder.find('\0'));
    // Only data that fills the whole buffer without a NUL reaches this test with kMaxText + 1
    // characters; longer data has already made the query fail.
    if (folder.size() > codetables::kMaxText) return {};
    return folder;
}

// Converts in two passes, first for the byte count, then for the bytes. The length is given
// explicitly, so no NUL is counted; a null or empty BSTR returns early because WideCharToMultiByte
// rejects a length of 0.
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

// The path is built in the body because language_ is declared after path_ and gets its default
// only once the initializers have run.
CviDuduTables::CviDuduTables() : folder_(ReadFolder()) { path_ = codetables::TablePath(folder_, language_); }

STDMETHODIMP CviDuduTables::SetLanguage(ULONG lcidRequLanguage) {
    return com::ComGuard([&] {
        std::string path = codetables::TablePath(folder_, lcidRequLanguage);
        // Existence test; other readers and writers may hold the file meanwhile.
        const win::UniqueHandle file(path.empty() ? INVALID_HANDLE_VALUE
                                                  : CreateFileA(path.c_str(), GENERIC_READ,
                                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file) {
            language_ = lcidRequLanguage;
            path_ = std::move(path);
            return S_OK;
        }
        // A language without a readable file does not leave the former one in place: the object
        // goes back to the default language and the caller gets E_INVALIDARG. The default file is
        // not tested here; without it, lookups give default texts.
        path = codetables::TablePath(folder_, kDefaultLanguage);
        language_ = kDefaultLanguage;
        path_ = std::move(path);
        return E_INVALIDARG;
    });
}

com::Bstr CviDuduTables::Lookup(const codetables::TableKey& key, bool hasSection) const {
    if (!hasSection || path_.empty()) return com::Bstr::FromCodePage(CP_ACP, key.fallback);
    char buffer[codetables::kMaxText + 1] = {};
    // n counts the characters copied, without the NUL; a longer entry is cut to kMaxText
    // characters.
    DWORD n = GetPrivateProfileStringA(key.section.c_str(), key.key.c_str(), key.fallback.c_str(), buffer,
                                       sizeof buffer, path_.c_str());
    return com::Bstr::FromCodePage(CP_ACP, std::string_view(buffer, n));
}

STDMETHODIMP CviDuduTables::GetUnitByCode(BYTE byCode, BSTR* pbsUnit) {
    if (pbsUnit == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] { *pbsUnit = Lookup(codetables::UnitKey(byCode), true).Detach(); });
}

STDMETHODIMP CviDuduTables::GetManufacturerByCode(BYTE byCode, BSTR* pbsManufacturer) {
    if (pbsManufacturer == nullptr) return E_INVALIDARG;
    return com::ComGuard([&] { *pbsManufacturer = Lookup(codetables::ManufacturerKey(byCode), true).Detach(); });
}

STDMETHODIMP CviDuduTables::GetDevicetypeByCode(BYTE byManufacturerCode, BYTE byCode, BSTR* pbsDevicetype) {
    if (pbsDevicetype == nullptr) return E_INVALIDARG;
    return com::ComGuard(
        [&] { *pbsDevicetype = Lookup(codetables::DeviceTypeKey(byManufacturerCode, byCode), true).Detach(); });
}

STDMETHODIMP CviDuduTables::GetTransferfunctionByCode(BYTE byCode, BSTR* pbsTransferfunction) {
    if (pbsTransferfunction == nullptr) return E_INVALIDARG;
    return com::ComGuard(
        [&] { *pbsTransferfunction = Lookup(codetables::TransferFunctionKey(byCode), true).Detach(); });
}

STDMETHODIMP CviDuduTables::GetTableEntryByCode(BSTR bsTable, LONG lCode, LONG bCodeIsHex, BSTR* pbsTableEntry,
                                                VARIANT_BOOL* pvbResult) {
    // The result also becomes true for a default text, so it tells that a text was returned, not
    // that the table holds the entry.
    if (pbsTableEntry == nullptr || pvbResult == nullptr) return E_INVALIDARG;
    *pvbResult = VARIANT_FALSE;
    return com::ComGuard([&] {
        // A null or empty name names no table: the default text, never the
        // profile's list of section names.
        const bool hasSection = SysStringLen(bsTable) != 0;
        *pbsTableEntry =
            Lookup(codetables::GenericKey(BstrToAnsi(bsTable), lCode, bCodeIsHex != 0), hasSection).Detach();
        *pvbResult = VARIANT_TRUE;
    });
}
