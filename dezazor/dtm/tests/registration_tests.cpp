// regsvr32 and regsvr32 /u of modemdtm.dll: the keys that appear and go, the
// catalogue change flag, and a frame's own interface keys left alone.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "dtm_support.h"
#include "../../../testsupport/registry_snapshot.h"

using namespace dtmtest;

namespace {

// Relative to HKEY_LOCAL_MACHINE, the root CatalogueValue opens. The flag under this key is read
// by itself because it differs after registration and after removal, while the first test requires
// the snapshots on both sides of that cycle to match.
constexpr wchar_t kCatalogue[] = L"SOFTWARE\\FDT\\DTMCatalogUpdates";
constexpr wchar_t kDtmClsid[] = L"{AE828BDF-734A-469A-B267-240288E7EF4A}";
constexpr wchar_t kDtmLibid[] = L"{47D4C854-A611-4701-B505-C18470679B2A}";
constexpr wchar_t kIDtm[] = L"{036D1481-387B-11D4-86E1-00E0987270B9}";
constexpr wchar_t kChannelConfigClsid[] = L"{7C8ECAB1-E88E-4BCA-A38D-FFA60661A261}";
constexpr wchar_t kDriverConfigClsid[] = L"{EE769A36-B68D-47B5-BD39-1936318EF772}";
constexpr wchar_t kDeviceListClsid[] = L"{4AA900DD-9EA9-452A-96EA-3134D9AE17F5}";
// The order matters: the first test picks entries 1 and 2 by index for its InprocServer32 and
// Control checks.
constexpr const wchar_t* kAddressPageClsids[] = {
    L"{EBF393A0-3D4B-4FD2-92EF-F2DDC787BBF7}", L"{28A7424A-5D02-4E3B-8192-E80506E79079}",
    L"{AF489FF5-42AA-483E-B66B-1AF3E32540F4}", L"{485B97B9-C442-4527-8491-F2133E5AE922}"};
constexpr wchar_t kHartChannelClsid[] = L"{20BCAFD1-1A79-421F-AB3F-98ECF917525B}";
// An id unlike kDtmLibid, so a registration that overwrote the frame's TypeLib value would show up
// in the comparison.
constexpr wchar_t kFrameLib[] = L"{11111111-2222-3333-4444-555555555555}";

// Returns the text, or the marker "<missing>" on any failure: key or value absent, a type other
// than REG_SZ, or text too long for the buffer. The marker lets callers compare plain strings
// without handling error codes.
std::wstring CatalogueValue(const wchar_t* name) {
    wchar_t buffer[128] = {};
    // RegGetValueW counts in bytes, so this is 256 for the 128 characters, and it covers the
    // terminator that the call guarantees.
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kCatalogue, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
        return L"<missing>";
    return buffer;
}

// Reads the unnamed value of a key below HKEY_CLASSES_ROOT, so paths here start at "CLSID\" or
// "Interface\" and not at "HKLM\" as in the snapshots. Failure gives the same "<missing>" marker
// as CatalogueValue.
std::wstring ClassesDefault(const std::wstring& path) {
    wchar_t buffer[512] = {};
    LONG size = sizeof buffer;
    if (RegQueryValueW(HKEY_CLASSES_ROOT, path.c_str(), buffer, &size) != ERROR_SUCCESS) return L"<missing>";
    return buffer;
}

// The library id that the compatibility library's keys name.
std::wstring InterfaceLibrary(const std::wstring& iid) {
    return ClassesDefault(L"Interface\\" + iid + L"\\TypeLib");
}

// Expects an upper-case path, as the literals here are upper-case and the rest pass through Upper.
// Matching is by plain prefix with no separator required, so the first entry admits
// "HKLM\QXFDT.VIDUDUDIVIDEDU2.1\CLSID|" as well as the "_CHANNELCONFIG" names. Interface and
// WOW6432NODE entries are admitted wholesale, which is why the test checks the frame's interface
// separately.
bool Allowed(const std::wstring& path, const std::wstring& compatLib) {
    const std::wstring prefixes[] = {
        L"HKLM\\QXFDT.VIDUDUDIVIDEDU2",  // the DTM's and the pages' ProgIDs
        regtest::Upper(std::wstring(L"HKLM\\CLSID\\") + kChannelConfigClsid),
        regtest::Upper(std::wstring(L"HKLM\\CLSID\\") + kDriverConfigClsid),
        regtest::Upper(std::wstring(L"HKLM\\CLSID\\") + kDeviceListClsid),
        regtest::Upper(std::wstring(L"HKLM\\CLSID\\") + kHartChannelClsid),
        regtest::Upper(std::wstring(L"HKLM\\CLSID\\") + kDtmClsid),
        regtest::Upper(std::wstring(L"HKLM\\TYPELIB\\") + kDtmLibid),
        regtest::Upper(L"HKLM\\TYPELIB\\" + compatLib),
        L"HKLM\\INTERFACE\\{",
        L"HKLM\\WOW6432NODE\\",
    };
    for (const std::wstring& p : prefixes) {
        // A path shorter than the prefix compares unequal, so a bare parent key does not pass
        // here.
        if (path.compare(0, p.size(), p) == 0) return true;
    }
    for (const wchar_t* clsid : kAddressPageClsids) {
        const std::wstring p = regtest::Upper(std::wstring(L"HKLM\\CLSID\\") + clsid);
        if (path.compare(0, p.size(), p) == 0) return true;
    }
    // The parents must match in full; as prefixes they would admit any class or library at all.
    return path == L"HKLM\\CLSID" || path == L"HKLM\\TYPELIB" || path == L"HKLM\\INTERFACE";
}

// Tests start with the module unregistered and may end in either state, since TearDown registers
// it again. GoogleTest runs TearDown even when an ASSERT ends SetUp or the test body early.
class Registration : public ::testing::Test {
protected:
    // The fixture registered the module for the suite; this test takes it
    // back first and restores it at the end.
    void SetUp() override { ASSERT_EQ(regtest::Regsvr32(ServerPath(), L"/u"), 0u); }
    void TearDown() override { EXPECT_EQ(regtest::Regsvr32(ServerPath(), L""), 0u); }
};

TEST_F(Registration, Regsvr32WritesExactlyItsKeysAndTakesThemAllBack) {
    // A frame's registration of IDtm exists before ours.
    const std::wstring frameKey = std::wstring(L"Interface\\") + kIDtm;
    RegSetValueW(HKEY_CLASSES_ROOT, frameKey.c_str(), REG_SZ, L"IDtm", 4);
    RegSetValueW(HKEY_CLASSES_ROOT, (frameKey + L"\\TypeLib").c_str(), REG_SZ, kFrameLib, 38);

    // Taken after the frame's keys are in place, so they belong to the baseline and count as
    // changed only if registration touches them.
    const regtest::Snapshot before = regtest::ClassesSnapshot();
    const std::wstring flag0 = CatalogueValue(L"ModificationFlag");
    ASSERT_EQ(regtest::Regsvr32(ServerPath(), L""), 0u);
    const regtest::Snapshot registered = regtest::ClassesSnapshot();
    const std::wstring flag1 = CatalogueValue(L"ModificationFlag");
    // Has to be read while the module is registered, because unregistration takes the interface
    // key away and the lookup would then give "<missing>".
    const std::wstring compatLib = InterfaceLibrary(L"{5BB187F0-E852-452E-B82D-2A98B6549F78}");
    ASSERT_EQ(regtest::Regsvr32(ServerPath(), L"/u"), 0u);
    const regtest::Snapshot after = regtest::ClassesSnapshot();
    const std::wstring flag2 = CatalogueValue(L"ModificationFlag");

    const std::vector<std::wstring> written = regtest::Changed(before, registered);
    for (const std::wstring& key : written) EXPECT_TRUE(Allowed(key, compatLib)) << "unexpected key " << key.c_str();
    const std::wstring clsid = std::wstring(L"HKLM\\CLSID\\") + kDtmClsid;
    // In these entries "|" separates key from value name: a trailing "|" is the unnamed value,
    // "|THREADINGMODEL" a named one, and no "|" means the key itself. Elements must all be
    // std::wstring for the braced list's type to be deduced, hence the wrapping of bare literals.
    for (const std::wstring& key :
         {clsid, clsid + L"|", clsid + L"\\InprocServer32|", clsid + L"\\InprocServer32|THREADINGMODEL",
          clsid + L"\\ProgID|", clsid + L"\\VersionIndependentProgID|", clsid + L"\\Programmable",
          clsid + L"\\TypeLib|", clsid + L"\\Implemented Categories\\{036D1490-387B-11D4-86E1-00E0987270B9}",
          clsid + L"\\Implemented Categories\\{036D1494-387B-11D4-86E1-00E0987270B9}",
          clsid + L"\\Implemented Categories\\{036D1498-387B-11D4-86E1-00E0987270B9}",
          std::wstring(L"HKLM\\qxFDT.viDuduDiviDEDu2.1\\CLSID|"),
          std::wstring(L"HKLM\\qxFDT.viDuduDiviDEDu2_ChannelConfig\\CLSID|"),
          std::wstring(L"HKLM\\qxFDT.viDuduDiviDEDu2_ChannelConfig\\CurVer|"),
          std::wstring(L"HKLM\\qxFDT.viDuduDiviDEDu2_ChannelConfig.1\\CLSID|"),
          std::wstring(L"HKLM\\CLSID\\") + kChannelConfigClsid + L"\\InprocServer32|",
          std::wstring(L"HKLM\\CLSID\\") + kChannelConfigClsid + L"\\Control",
          std::wstring(L"HKLM\\CLSID\\") + kChannelConfigClsid + L"\\MiscStatus\\1|", std::wstring(L"HKLM\\qxFDT.viDuduDiviDEDu2\\CurVer|"),
          std::wstring(L"HKLM\\TypeLib\\") + kDtmLibid + L"\\1.0\\0\\win64|",
          std::wstring(L"HKLM\\qxFDT.viDuduDiviDEDu2_GetAddrForDtm.1\\CLSID|"),
          std::wstring(L"HKLM\\qxFDT.viDuduDiviDEDu2_SetSlaveAddrCtrl\\CurVer|"),
          std::wstring(L"HKLM\\qxFDT.viDuduDiviDEDu2_SetDevAndDtmAddr\\CLSID|"),
          std::wstring(L"HKLM\\CLSID\\") + kAddressPageClsids[1] + L"\\InprocServer32|",
          std::wstring(L"HKLM\\CLSID\\") + kAddressPageClsids[2] + L"\\Control",
          L"HKLM\\TypeLib\\" + compatLib + L"\\1.0\\0\\win64|",
          std::wstring(L"HKLM\\Interface\\{A531C37D-7E4D-476A-9AB9-743526D76DCA}\\TypeLib|"),
          std::wstring(L"HKLM\\Interface\\{5BB187F0-E852-452E-B82D-2A98B6549F78}\\ProxyStubClsid32|")}) {
        // Snapshot entries are upper-case, so the mixed-case names above are folded before the
        // search.
        EXPECT_NE(std::find(written.begin(), written.end(), regtest::Upper(key)), written.end()) << key.c_str();
    }
    EXPECT_NE(compatLib, L"<missing>");
    // The frame's key is neither changed nor taken.
    EXPECT_EQ(std::count_if(written.begin(), written.end(),
                            [&](const std::wstring& k) {
                                // Searching for the id anywhere in the entry also catches a copy
                                // under WOW6432NODE.
                                return k.find(regtest::Upper(std::wstring(kIDtm))) != std::wstring::npos;
                            }),
              0);
    EXPECT_EQ(ClassesDefault(frameKey + L"\\TypeLib"), kFrameLib);

    // Comparing in both directions separates leftovers from keys that existed beforehand and were
    // lost.
    EXPECT_EQ(regtest::Changed(before, after), std::vector<std::wstring>{}) << "left behind by unregistration";
    EXPECT_EQ(regtest::Changed(after, before), std::vector<std::wstring>{}) << "removed though not written";

    // Each run writes a fresh catalogue flag: "{" lower-case GUID "}".
    EXPECT_NE(flag1, flag0);
    // Unregistration has to renew the flag too, not just registration.
    EXPECT_NE(flag2, flag1);
    // 36 characters of GUID text plus two braces.
    EXPECT_EQ(flag1.size(), 38u);
    EXPECT_EQ(flag1.find_first_of(L"ABCDEF"), std::wstring::npos);
    EXPECT_EQ(flag1.front(), L'{');
    EXPECT_EQ(CatalogueValue(L"ModificationComment"), L"");

    RegDeleteTreeW(HKEY_CLASSES_ROOT, frameKey.c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, frameKey.c_str());
}

// A step after the catalogue flag fails (a volatile key where the
// interfaces' library key goes takes no lasting subkey): the failure is
// reported, the class keys are taken back, the flag was written anyway.
TEST_F(Registration, ReportsAFailedStepAndTakesItsKeysBack) {
    const std::wstring blocker = L"TypeLib\\{3E5B7C21-84D6-4F0A-9B1E-2C7A1D6F4E90}";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, blocker.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    // Closing the handle leaves the volatile key in place; it lasts until deleted or until the
    // system restarts.
    RegCloseKey(key);
    const std::wstring flag0 = CatalogueValue(L"ModificationFlag");
    EXPECT_NE(regtest::Regsvr32(ServerPath(), L""), 0u);
    EXPECT_NE(CatalogueValue(L"ModificationFlag"), flag0);
    EXPECT_EQ(ClassesDefault(std::wstring(L"CLSID\\") + kDtmClsid), L"<missing>");
    EXPECT_EQ(ClassesDefault(L"qxFDT.viDuduDiviDEDu2"), L"<missing>");
    // The blocker must go before TearDown, which expects registration to succeed again.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, blocker.c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, blocker.c_str());
}

// Follows the links between the entries both ways: class to both ProgIDs, then the
// version-independent ProgID to the current one through CurVer and back to the class through
// CLSID.
TEST_F(Registration, WritesTheClassAndProgIdValues) {
    ASSERT_EQ(regtest::Regsvr32(ServerPath(), L""), 0u);
    const std::wstring clsid = std::wstring(L"CLSID\\") + kDtmClsid;
    EXPECT_EQ(ClassesDefault(clsid), L"qx VKT DezaZOR v2");
    EXPECT_EQ(ClassesDefault(clsid + L"\\ProgID"), L"qxFDT.viDuduDiviDEDu2.1");
    EXPECT_EQ(ClassesDefault(clsid + L"\\VersionIndependentProgID"), L"qxFDT.viDuduDiviDEDu2");
    EXPECT_EQ(ClassesDefault(clsid + L"\\TypeLib"), kDtmLibid);
    EXPECT_EQ(ClassesDefault(clsid + L"\\InprocServer32"), ServerPath());
    EXPECT_EQ(ClassesDefault(L"qxFDT.viDuduDiviDEDu2.1"), L"qx VKT DezaZOR v2");
    EXPECT_EQ(ClassesDefault(L"qxFDT.viDuduDiviDEDu2"), L"qx VKT DezaZOR v2");
    EXPECT_EQ(ClassesDefault(L"qxFDT.viDuduDiviDEDu2\\CurVer"), L"qxFDT.viDuduDiviDEDu2.1");
    EXPECT_EQ(ClassesDefault(L"qxFDT.viDuduDiviDEDu2\\CLSID"), kDtmClsid);
    EXPECT_EQ(regtest::Regsvr32(ServerPath(), L"/u"), 0u);
}

}  // namespace
