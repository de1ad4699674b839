// The viDuduTables class: HART codes to texts from per-language table files.
#pragma once

#include <windows.h>

#include <span>
#include <string>
#include <vector>

#include "HartTables.h"
#include "codetables.h"
#include "com/Bstr.h"
#include "com/DispatchImpl.h"
#include "com/ObjectRoot.h"

namespace com {
// A declaration is enough here, since Registration only takes a reference to a vector of these.
struct RegKey;
}

// Holds no table texts, only the folder and the path of the current file; each lookup goes to the
// file through that path. The path is therefore all that SetLanguage has to exchange for both
// interfaces.
class CviDuduTables : public com::ObjectRoot,
                      public com::DispatchImpl<IviDuduTables>,
                      public IqxGenericHartTables {
public:
    static std::span<const com::InterfaceEntry> Interfaces();
    static HRESULT Create(IUnknown* outer, REFIID iid, void** ppv);
    static void Registration(std::vector<com::RegKey>& keys, const std::wstring& modulePath);

    // IviDuduTables
    STDMETHODIMP SetLanguage(ULONG lcidRequLanguage) override;
    STDMETHODIMP GetUnitByCode(BYTE byCode, BSTR* pbsUnit) override;
    STDMETHODIMP GetManufacturerByCode(BYTE byCode, BSTR* pbsManufacturer) override;
    STDMETHODIMP GetDevicetypeByCode(BYTE byManufacturerCode, BYTE byCode, BSTR* pbsDevicetype) override;
    STDMETHODIMP GetTransferfunctionByCode(BYTE byCode, BSTR* pbsTransferfunction) override;

    // IqxGenericHartTables
    STDMETHODIMP GetTableEntryByCode(BSTR bsTable, LONG lCode, LONG bCodeIsHex, BSTR* pbsTableEntry,
                                     VARIANT_BOOL* pvbResult) override;

protected:
    // Protected, so that outside code cannot construct an object directly; Create makes it through
    // com::Object.
    CviDuduTables();
    ~CviDuduTables() = default;

private:
    static constexpr ULONG kDefaultLanguage = 1033;

    // The entry's text, or its default text when there is no file, section
    // or key.
    com::Bstr Lookup(const codetables::TableKey& key, bool hasSection) const;

    // Read once at construction: a later change of the registry value reaches new objects only.
    std::string folder_;
    // May be empty; Lookup then returns the default text without touching a file.
    std::string path_;
    ULONG language_ = kDefaultLanguage;
};
