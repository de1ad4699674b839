// regsvr32 registration of scanpanel.dll: the class, ProgID and type library
// keys, and unregistration that leaves the registry as it found it.
#include <windows.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include "com/Bstr.h"
#include "com/ComPtr.h"
#include "../../testsupport/registry_snapshot.h"
#include "scanpanel.h"
#include "scanpanel_support.h"

namespace {

// Relative to HKEY_CLASSES_ROOT and without a closing backslash, so each subkey is appended with
// its own.
const wchar_t kClsidKey[] = L"CLSID\\{874C920F-6700-4AB5-8285-06F8F09804E9}";

// Failures come back as bracketed texts instead of stopping the test, so a mismatch in the table
// below shows whether the key, the value or the type was wrong. A null name reads the key's
// default value.
std::wstring Value(const std::wstring& key, const wchar_t* name = nullptr) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return L"(no key)";
    wchar_t buffer[1024] = {};
    // One character is held back from the size, since registry text may be stored without its
    // terminator; the zeroed last element then ends it. Of 2048 bytes 2046 are offered, and longer
    // data fails and reads as "(no value)".
    DWORD size = sizeof buffer - sizeof(wchar_t), type = 0;
    const LONG rc = RegQueryValueExW(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(h);
    if (rc != ERROR_SUCCESS) return L"(no value)";
    return type == REG_SZ ? std::wstring(buffer) : L"(not text)";
}

// Needed for keys that may carry no default value, where Value could tell only that the value is
// absent. A key that cannot be opened for reading counts as missing.
bool KeyExists(const std::wstring& key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

class Registration : public ::testing::Test {
protected:
    // S_FALSE, given when the thread has COM already, passes too; it also needs the matching
    // CoUninitialize.
    static void SetUpTestSuite() { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
    static void TearDownTestSuite() { CoUninitialize(); }
};

TEST_F(Registration, RegistersTheClassItsProgIdsAndTypeLibraryAndTakesThemBack) {
    // Taken before anything is written. A class registered earlier would be removed by the
    // unregistration and spoil the comparison at the end, hence the check that follows.
    const regtest::Snapshot before = regtest::ClassesSnapshot();
    ASSERT_FALSE(KeyExists(kClsidKey)) << "registered before the test";
    ASSERT_EQ(scantest::Register(true), 0u);

    const std::wstring name = L"qx VKT FDT Scan Range ActiveX";
    const std::wstring clsid = L"{874C920F-6700-4AB5-8285-06F8F09804E9}";
    struct Expected {
        std::wstring key;
        const wchar_t* value;
        std::wstring data;
    };
    const Expected expected[] = {
        {L"qxFDT.qxVktFdtScanRangeActiveX.1", nullptr, name},
        {L"qxFDT.qxVktFdtScanRangeActiveX.1\\CLSID", nullptr, clsid},
        {L"qxFDT.qxVktFdtScanRangeActiveX", nullptr, name},
        {L"qxFDT.qxVktFdtScanRangeActiveX\\CLSID", nullptr, clsid},
        {L"qxFDT.qxVktFdtScanRangeActiveX\\CurVer", nullptr, L"qxFDT.qxVktFdtScanRangeActiveX.1"},
        {kClsidKey, nullptr, name},
        {std::wstring(kClsidKey) + L"\\ProgID", nullptr, L"qxFDT.qxVktFdtScanRangeActiveX.1"},
        {std::wstring(kClsidKey) + L"\\VersionIndependentProgID", nullptr, L"qxFDT.qxVktFdtScanRangeActiveX"},
        {std::wstring(kClsidKey) + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {std::wstring(kClsidKey) + L"\\MiscStatus", nullptr, L"0"},
        {std::wstring(kClsidKey) + L"\\MiscStatus\\1", nullptr, L"131473"},
        {std::wstring(kClsidKey) + L"\\TypeLib", nullptr, L"{FE5D00FB-0683-45F0-83ED-BCB7B7AB1C4F}"},
        {std::wstring(kClsidKey) + L"\\Version", nullptr, L"4.0"},
        {L"Interface\\{558613AB-0C18-46CD-AC3D-58FBE9823F19}\\TypeLib", nullptr,
         L"{FE5D00FB-0683-45F0-83ED-BCB7B7AB1C4F}"},
    };
    // EXPECT rather than ASSERT, so that a wrong entry does not end the test before the
    // unregistration further down.
    for (const Expected& e : expected) EXPECT_EQ(Value(e.key, e.value), e.data) << e.key;
    for (const wchar_t* empty : {L"\\Programmable", L"\\Control", L"\\Insertable"})
        EXPECT_TRUE(KeyExists(std::wstring(kClsidKey) + empty)) << empty;
    // The module path of the server, in whatever form regsvr32 gave it.
    const std::wstring server = Value(std::wstring(kClsidKey) + L"\\InprocServer32");
    EXPECT_NE(server.find(L"scanpanel.dll"), std::wstring::npos) << server;

    // The registered type library loads and describes the class.
    com::ComPtr<ITypeLib> lib;
    // This goes through the registry by library id and version 1.0, so it proves the type library
    // keys usable and not merely present.
    ASSERT_EQ(LoadRegTypeLib(LIBID_SCANPANELLib, 1, 0, 0, lib.Out()), S_OK);
    com::Bstr doc;
    // Index -1 asks for the documentation of the library itself, not of one of its types.
    EXPECT_EQ(lib->GetDocumentation(-1, nullptr, doc.Out(), nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(doc.View()), L"scanpanel 1.0 type library");
    com::ComPtr<ITypeInfo> coclass;
    EXPECT_EQ(lib->GetTypeInfoOfGuid(CLSID_qxVktFdtScanRangeActiveX, coclass.Out()), S_OK);
    // Both references are given up before the server is unregistered, so the test no longer holds
    // the library by then.
    lib = com::ComPtr<ITypeLib>();
    coclass = com::ComPtr<ITypeInfo>();

    CLSID fromProgId{};
    EXPECT_EQ(CLSIDFromProgID(L"qxFDT.qxVktFdtScanRangeActiveX", &fromProgId), S_OK);
    EXPECT_TRUE(IsEqualCLSID(fromProgId, CLSID_qxVktFdtScanRangeActiveX));

    ASSERT_EQ(scantest::Register(false), 0u);
    const regtest::Snapshot after = regtest::ClassesSnapshot();
    // Compared in both orders, so the result does not hinge on which snapshot is taken as the
    // reference.
    EXPECT_EQ(regtest::Changed(before, after), std::vector<std::wstring>{});
    EXPECT_EQ(regtest::Changed(after, before), std::vector<std::wstring>{});
}

}  // namespace
