// regsvr32 registration and removal, creation by CLSID and ProgID, vtable and
// late-bound calls, aggregation and the module's unload rule.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "codetables.h"
#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "../../testsupport/registry_snapshot.h"
#include "table_fixture.h"

using namespace codetables_test;

namespace {

const wchar_t kClsidKey[] = L"CLSID\\{227EA741-29E7-11D7-8CAB-005004F60084}";

// Every key and value below a root, as "PATH" and "PATH|NAME" (names in upper
// case, as the registry compares them) mapped to type and data.
using Snapshot = std::map<std::wstring, std::wstring>;

// Works on its own copy of the text and by length, so callers can pass a path and go on using
// their own spelling.
std::wstring Upper(std::wstring text) {
    CharUpperBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// Records the key itself with empty text, then its values, then calls itself for the subkeys, so
// that a key without values still shows up in a comparison. The key stays open on return; whoever
// opened it closes it. The name buffer takes 32 KB of stack per level, while the data buffer lives
// on the heap.
void Walk(HKEY key, const std::wstring& path, Snapshot& out) {
    out[Upper(path)] = L"";
    wchar_t name[16384];
    std::vector<BYTE> data(65536);
    for (DWORD i = 0;; ++i) {
        // RegEnumValueW overwrites both sizes with the lengths it found, so they have to be set
        // back to the full capacity before the next call. The name length counts characters, the
        // data size counts bytes.
        DWORD nameLen = 16384, size = static_cast<DWORD>(data.size()), type = 0;
        if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        std::wstring text = std::to_wstring(type) + L":";
        // Writes a byte as two letters, the remainder by 26 and then the quotient, so different
        // data can't give the same text. Byte 38 becomes "mb" (12 and 1), and a REG_DWORD of 1 is
        // stored as "4:baaaaaaa".
        for (DWORD b = 0; b < size; ++b) text += static_cast<wchar_t>(L'a' + data[b] % 26) + std::wstring(1, L'a' + data[b] / 26);
        out[Upper(path + L"|" + std::wstring(name, nameLen))] = text;
    }
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = 16384;
        if (RegEnumKeyExW(key, i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        std::wstring sub(name, nameLen);
        HKEY child = nullptr;
        // A subkey that can't be opened for reading is passed over and leaves no entry, since the
        // entry for a key is made by the Walk call on that key.
        if (RegOpenKeyExW(key, sub.c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS) {
            Walk(child, path + L"\\" + sub, out);
            RegCloseKey(child);
        }
    }
}

// Reads the machine and user halves apart instead of the merged HKEY_CLASSES_ROOT view, so the
// HKLM or HKCU prefix tells which of them a key was written to. A half that can't be opened adds
// nothing.
Snapshot Classes() {
    Snapshot s;
    const std::pair<HKEY, const wchar_t*> roots[] = {{HKEY_LOCAL_MACHINE, L"HKLM"}, {HKEY_CURRENT_USER, L"HKCU"}};
    for (auto [root, label] : roots) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, L"Software\\Classes", 0, KEY_READ, &key) == ERROR_SUCCESS) {
            Walk(key, label, s);
            RegCloseKey(key);
        }
    }
    return s;
}

// Compares in one direction: a path counts when it is new or when its type or data changed, and a
// path that has vanished is not reported. To find removals, call it with the snapshots swapped.
// The result is sorted, because the map is.
std::vector<std::wstring> Added(const Snapshot& before, const Snapshot& after) {
    std::vector<std::wstring> added;
    for (const auto& [k, v] : after) {
        auto it = before.find(k);
        if (it == before.end() || it->second != v) added.push_back(k);
    }
    return added;
}

DWORD Regsvr32(const std::wstring& args) { return regtest::Regsvr32(ServerPath(), args); }

// Reads the unnamed value of a key below HKEY_CLASSES_ROOT. A failure gives "<missing>" and not an
// empty string, so a failed expectation shows that the read itself went wrong.
std::wstring DefaultValue(const std::wstring& path) {
    wchar_t buffer[1024] = {};
    // RegQueryValueW takes this size in bytes, so it is 2048 for the 1024 characters.
    LONG size = sizeof buffer;
    if (RegQueryValueW(HKEY_CLASSES_ROOT, path.c_str(), buffer, &size) != ERROR_SUCCESS) return L"<missing>";
    return buffer;
}

bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Takes three snapshots: before, registered and after removal. The first must come before the
// stale key is made; otherwise that key would belong to the expected final state, and its removal
// would be reported as a loss.
TEST(Registration, Regsvr32WritesTheKeysAndRemovesEveryOneOfThem) {
    const Snapshot before = Classes();
    // A stale subkey that the class key's ForceRemove clears.
    HKEY stale = nullptr;
    // RegCreateKeyExW also creates the missing parents, so this works on a machine where the class
    // isn't registered. The handle is closed before regsvr32 runs, so that the test holds nothing
    // open below the class key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(kClsidKey) + L"\\Stale").c_str(), 0, nullptr, 0,
                              KEY_WRITE, nullptr, &stale, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(stale);
    ASSERT_EQ(Regsvr32(L""), 0u);
    const Snapshot registered = Classes();
    EXPECT_EQ(Regsvr32(L"/u"), 0u);
    const Snapshot after = Classes();

    // Holds keys and values alike, so the lower bound of 20 counts both. The paths are in upper
    // case, which is why the expected ones go through Upper before the search.
    std::vector<std::wstring> written = Added(before, registered);
    EXPECT_GE(written.size(), 20u);
    for (const wchar_t* key : {L"HKLM\\CLSID\\{227EA741-29E7-11D7-8CAB-005004F60084}\\InprocServer32",
                               L"HKLM\\Codetables.viDuduTables\\CurVer", L"HKLM\\Codetables.viDuduTables.1\\CLSID",
                               L"HKLM\\TypeLib\\{227EA734-29E7-11D7-8CAB-005004F60084}\\1.0",
                               L"HKLM\\Interface\\{227EA740-29E7-11D7-8CAB-005004F60084}"}) {
        EXPECT_NE(std::find(written.begin(), written.end(), Upper(key)), written.end()) << key;
    }
    EXPECT_EQ(registered.count(Upper(L"HKLM\\CLSID\\{227EA741-29E7-11D7-8CAB-005004F60084}\\Stale")), 0u);
    // The two comparisons together require equality: the first finds what is new or changed after
    // removal, the second what was there before and is gone. A changed value would appear in both.
    EXPECT_EQ(Added(before, after), std::vector<std::wstring>{}) << "left behind by unregistration";
    EXPECT_EQ(Added(after, before), std::vector<std::wstring>{}) << "removed though not written";
}

// The server registered with regsvr32 for the suite, and unregistered after.
class Registered : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(Regsvr32(L""), 0u); }
    static void TearDownTestSuite() { EXPECT_EQ(Regsvr32(L"/u"), 0u); }
    // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialized on this thread;
    // that call needs its CoUninitialize as well. The single-threaded apartment matches the
    // server's "Apartment" model, so the tests call the object directly, without a proxy.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    void TearDown() override {
        // The test body's local interface pointers are gone by now, so the server can be asked to
        // unload. The zero delay lets COM drop it at once instead of keeping it for a while, and
        // this has to happen before COM is shut down.
        CoFreeUnusedLibrariesEx(0, 0);
        CoUninitialize();
    }

    // The order of these two members matters: value_ is built from the path of folder_, so the
    // folder must come first. They are destroyed in reverse, which restores the registry value
    // before the folder it points to is deleted.
    TableFolder folder_;
    FolderValue value_{folder_.Path().c_str()};
};

TEST_F(Registered, WritesTheClassProgIdsAndTypeLibrary) {
    EXPECT_EQ(DefaultValue(kClsidKey), L"viDuduTables Class");
    EXPECT_TRUE(KeyExists(std::wstring(kClsidKey) + L"\\Programmable"));
    EXPECT_EQ(DefaultValue(std::wstring(kClsidKey) + L"\\ProgID"), L"Codetables.viDuduTables.1");
    EXPECT_EQ(DefaultValue(std::wstring(kClsidKey) + L"\\VersionIndependentProgID"), L"Codetables.viDuduTables");
    EXPECT_EQ(DefaultValue(std::wstring(kClsidKey) + L"\\TypeLib"), L"{227EA734-29E7-11D7-8CAB-005004F60084}");
    EXPECT_EQ(DefaultValue(std::wstring(kClsidKey) + L"\\InprocServer32"), ServerPath());
    HKEY server = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::wstring(kClsidKey) + L"\\InprocServer32").c_str(), 0, KEY_READ,
                            &server),
              ERROR_SUCCESS);
    // Zeroed because RegQueryValueExW doesn't add a terminator when the stored data lacks one, and
    // the comparison below reads up to the terminator.
    wchar_t model[64] = {};
    DWORD size = sizeof model;
    EXPECT_EQ(RegQueryValueExW(server, L"ThreadingModel", nullptr, nullptr, reinterpret_cast<BYTE*>(model), &size),
              ERROR_SUCCESS);
    RegCloseKey(server);
    EXPECT_STREQ(model, L"Apartment");
    EXPECT_EQ(DefaultValue(L"Codetables.viDuduTables.1"), L"viDuduTables Class");
    EXPECT_EQ(DefaultValue(L"Codetables.viDuduTables.1\\CLSID"), L"{227EA741-29E7-11D7-8CAB-005004F60084}");
    EXPECT_EQ(DefaultValue(L"Codetables.viDuduTables\\CLSID"), L"{227EA741-29E7-11D7-8CAB-005004F60084}");
    EXPECT_EQ(DefaultValue(L"Codetables.viDuduTables\\CurVer"), L"Codetables.viDuduTables.1");
    EXPECT_EQ(DefaultValue(L"TypeLib\\{227EA734-29E7-11D7-8CAB-005004F60084}\\1.0"), L"codetables 1.0 Typbibliothek");
    EXPECT_EQ(DefaultValue(L"Interface\\{227EA740-29E7-11D7-8CAB-005004F60084}"), L"IviDuduTables");
}

TEST_F(Registered, CreatesByClsidAndProgIdAndAnswersThroughTheVtable) {
    // Both the version-independent and the versioned ProgID have to lead to the same class.
    for (const wchar_t* progId : {L"Codetables.viDuduTables", L"Codetables.viDuduTables.1"}) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK) << progId;
        EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_viDuduTables));
    }
    com::ComPtr<IviDuduTables> tables;
    // CLSCTX_ALL, as the channel creates it.
    ASSERT_EQ(CoCreateInstance(CLSID_viDuduTables, nullptr, 0x17, IID_IviDuduTables, tables.OutVoid()), S_OK);
    com::Bstr text;
    ASSERT_EQ(tables->GetManufacturerByCode(38, text.Out()), S_OK);
    EXPECT_EQ(std::wstring(text.View()), L"Rosemount");
    com::ComPtr<IqxGenericHartTables> generic;
    ASSERT_EQ(tables->QueryInterface(IID_IqxGenericHartTables, generic.OutVoid()), S_OK);
    com::Bstr table(L"Devices");
    VARIANT_BOOL found = VARIANT_FALSE;
    // The fixture's "Devices" section has 2607 but nothing for 0x2606, so the expected text is one
    // built from the code itself. The call still reports the entry as found.
    ASSERT_EQ(generic->GetTableEntryByCode(table.get(), 0x2606, 1, text.Out(), &found), S_OK);
    EXPECT_EQ(std::wstring(text.View()), L"Code = 0x2606");
    EXPECT_EQ(found, VARIANT_TRUE);
    // One identity through every interface.
    com::ComPtr<IUnknown> a, b;
    // COM compares objects by their IUnknown pointer, so asking for it from either interface must
    // give the same address.
    ASSERT_EQ(tables->QueryInterface(IID_IUnknown, a.OutVoid()), S_OK);
    ASSERT_EQ(generic->QueryInterface(IID_IUnknown, b.OutVoid()), S_OK);
    EXPECT_EQ(a.get(), b.get());
    com::ComPtr<IUnknown> none;
    EXPECT_EQ(tables->QueryInterface(IID_IPersist, none.OutVoid()), E_NOINTERFACE);
}

// Calls a method by name through IDispatch, as a script does; a failure of
// the method itself comes back as its HRESULT.
HRESULT CallByName(IDispatch* disp, const wchar_t* method, std::vector<VARIANT> args /* last first */,
                   VARIANT* result = nullptr) {
    DISPID id = 0;
    LPOLESTR name = const_cast<LPOLESTR>(method);
    HRESULT hr = disp->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id);
    // An unknown method name ends here with the lookup's own code, before anything is invoked.
    if (FAILED(hr)) return hr;
    DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    EXCEPINFO excep{};
    UINT argErr = 0;
    hr = disp->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, result, &excep, &argErr);
    // With DISP_E_EXCEPTION the three strings belong to the caller and must be freed here.
    // SysFreeString accepts null, so fields that were left empty need no test.
    if (hr == DISP_E_EXCEPTION) {
        // The method's own failure.
        SysFreeString(excep.bstrSource);
        SysFreeString(excep.bstrDescription);
        SysFreeString(excep.bstrHelpFile);
        return excep.scode;
    }
    return hr;
}

// The result owns no memory, so it can be used directly in an argument list and needs no
// VariantClear.
VARIANT I4(LONG v) {
    VARIANT var;
    VariantInit(&var);
    V_VT(&var) = VT_I4;
    V_I4(&var) = v;
    return var;
}

TEST_F(Registered, AnswersLateBoundCallsThroughIDispatch) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"Codetables.viDuduTables", &clsid), S_OK);
    com::ComPtr<IDispatch> disp;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, disp.OutVoid()), S_OK);

    // An out argument as a typed BSTR reference.
    BSTR out = nullptr;
    // The VARIANT holds only the address of out, so the same ref serves several calls. A string
    // that a call stores there belongs to the test, which frees it.
    VARIANT ref;
    V_VT(&ref) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&ref) = &out;
    // Read from the right: manufacturer 38, device type 7, then the out argument. The expected
    // text is key 7 in the device type section that carries the name of manufacturer 38.
    ASSERT_EQ(CallByName(disp.get(), L"GetDevicetypeByCode", {ref, I4(7), I4(38)}), S_OK);
    EXPECT_STREQ(out, L"Rosemount type 7");
    SysFreeString(out);

    // The language stays set on the object, so the unit and manufacturer lookups that follow
    // expect texts from the 1031 file.
    ASSERT_EQ(CallByName(disp.get(), L"SetLanguage", {I4(1031)}), S_OK);
    ASSERT_EQ(CallByName(disp.get(), L"GetUnitByCode", {ref, I4(32)}), S_OK);
    EXPECT_STREQ(out, L"Grad Celsius \u00B0C");
    SysFreeString(out);
    out = nullptr;

    // A code given as text is converted; one out of the byte's range is refused.
    VARIANT code;
    V_VT(&code) = VT_BSTR;
    V_BSTR(&code) = SysAllocString(L"38");
    ASSERT_EQ(CallByName(disp.get(), L"GetManufacturerByCode", {ref, code}), S_OK);
    EXPECT_STREQ(out, L"Rosemount M\u00FCnchen");
    SysFreeString(out);
    // The next call is expected to fail. With null here, the SysFreeString after it can't free the
    // previous string a second time if the call leaves out untouched.
    out = nullptr;
    VariantClear(&code);
    EXPECT_EQ(CallByName(disp.get(), L"GetManufacturerByCode", {ref, I4(300)}), DISP_E_OVERFLOW);
    SysFreeString(out);
    // An out argument must be a BSTR reference, by the type library's rules.
    VARIANT var;
    VariantInit(&var);
    VARIANT varRef;
    V_VT(&varRef) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&varRef) = &var;
    EXPECT_EQ(CallByName(disp.get(), L"GetUnitByCode", {varRef, I4(32)}), DISP_E_TYPEMISMATCH);
    VariantClear(&var);

    // A language without a file: the method's error comes back from Invoke.
    EXPECT_EQ(CallByName(disp.get(), L"SetLanguage", {I4(1036)}), E_INVALIDARG);
    EXPECT_EQ(CallByName(disp.get(), L"NoSuchMethod", {}), DISP_E_UNKNOWNNAME);
}

TEST_F(Registered, TypeInformationComesFromTheEmbeddedLibrary) {
    com::ComPtr<IDispatch> disp;
    ASSERT_EQ(CoCreateInstance(CLSID_viDuduTables, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, disp.OutVoid()), S_OK);
    // An IDispatch reports either 0 or 1 here. With 1, index 0 is the valid one, and the request
    // for index 1 at the end must fail.
    UINT count = 0;
    ASSERT_EQ(disp->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    com::ComPtr<ITypeInfo> info;
    ASSERT_EQ(disp->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Out()), S_OK);
    com::Bstr name, doc;
    ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, name.Out(), doc.Out(), nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(name.View()), L"IviDuduTables");
    EXPECT_EQ(std::wstring(doc.View()), L"IviDuduTables-Schnittstelle");
    // The first argument is a member id, not an index: 2 is the dispatch id of GetUnitByCode.
    // MEMBERID_NIL, used above, asks about the interface itself.
    ASSERT_EQ(info->GetDocumentation(2, name.Out(), doc.Out(), nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(name.View()), L"GetUnitByCode");
    EXPECT_EQ(std::wstring(doc.View()), L"Methode GetUnitByCode");

    com::ComPtr<ITypeLib> lib;
    UINT index = 0;
    ASSERT_EQ(info->GetContainingTypeLib(lib.Out(), &index), S_OK);
    // Index -1 asks for the documentation of the library and not of one of its types.
    ASSERT_EQ(lib->GetDocumentation(-1, name.Out(), doc.Out(), nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(name.View()), L"CODETABLESLib");
    EXPECT_EQ(std::wstring(doc.View()), L"codetables 1.0 Typbibliothek");
    com::ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(CLSID_viDuduTables, coclass.Out()), S_OK);
    ASSERT_EQ(coclass->GetDocumentation(MEMBERID_NIL, name.Out(), doc.Out(), nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(doc.View()), L"viDuduTables Class");
    com::ComPtr<ITypeInfo> generic;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_IqxGenericHartTables, generic.Out()), S_OK);
    ASSERT_EQ(generic->GetDocumentation(MEMBERID_NIL, name.Out(), doc.Out(), nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(doc.View()), L"IqxGenericHartTables-Schnittstelle");
    EXPECT_EQ(disp->GetTypeInfo(1, LOCALE_USER_DEFAULT, info.Out()), DISP_E_BADINDEX);
}

// An outer object that aggregates the tables object.
class Outer final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
        if (IsEqualIID(iid, IID_IUnknown)) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        return inner_ ? inner_->QueryInterface(iid, ppv) : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }
    // The inner object's own IUnknown, the one pointer whose calls don't come back to Outer. It is
    // a plain pointer, so its one reference has to be released by hand.
    IUnknown* inner_ = nullptr;
    ULONG refs_ = 1;
};

TEST_F(Registered, ClassFactoryAggregatesAndLocksTheModule) {
    com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(CoGetClassObject(CLSID_viDuduTables, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.OutVoid()),
              S_OK);
    // GetModuleHandleW adds no reference to the DLL, so this lookup can't itself keep the server
    // loaded. The function pointer taken from it is valid as long as the DLL stays loaded.
    HMODULE module = GetModuleHandleW(ServerPath().c_str());
    ASSERT_NE(module, nullptr);
    auto canUnload = reinterpret_cast<decltype(&DllCanUnloadNow)>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_FALSE);  // the factory is held

    Outer outer;
    com::ComPtr<IUnknown> refused;
    // While aggregating, the first request must be for IUnknown, since the outer object needs the
    // inner one's own IUnknown to control its life. Asking for another interface is refused.
    EXPECT_EQ(factory->CreateInstance(&outer, IID_IviDuduTables, refused.OutVoid()), CLASS_E_NOAGGREGATION);
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner_)), S_OK);
    {
        com::ComPtr<IviDuduTables> tables;
        ASSERT_EQ(outer.QueryInterface(IID_IviDuduTables, tables.OutVoid()), S_OK);
        const ULONG held = outer.refs_;
        EXPECT_GE(held, 2u);  // the inner interface counts on the outer object
        com::ComPtr<IUnknown> identity;
        ASSERT_EQ(tables->QueryInterface(IID_IUnknown, identity.OutVoid()), S_OK);
        EXPECT_EQ(identity.get(), static_cast<IUnknown*>(&outer));
        com::Bstr text;
        ASSERT_EQ(tables->GetManufacturerByCode(38, text.Out()), S_OK);
        EXPECT_EQ(std::wstring(text.View()), L"Rosemount");
    }
    // Back to the initial 1: references taken through the inner interfaces were counted on outer
    // and have been returned. The inner object is released after this, while outer still exists.
    EXPECT_EQ(outer.refs_, 1u);
    outer.inner_->Release();
    outer.inner_ = nullptr;

    // The lock must hold the module by itself, so the factory is dropped before the question is
    // asked.
    factory->LockServer(TRUE);
    factory = nullptr;
    EXPECT_EQ(canUnload(), S_FALSE);
    // The first factory was given up, so a second one is fetched to undo the lock. Once it is
    // released too, no object, factory or lock remains and the answer turns to S_OK.
    com::ComPtr<IClassFactory> again;
    ASSERT_EQ(CoGetClassObject(CLSID_viDuduTables, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, again.OutVoid()),
              S_OK);
    again->LockServer(FALSE);
    again = nullptr;
    EXPECT_EQ(canUnload(), S_OK);
}

}  // namespace
