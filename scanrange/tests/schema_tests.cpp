// The toolkit's XML handler with scanpanel.dll's choices: the schema folder
// key read (with read access) in the 32-bit registry view, and sub-folders
// found by their directory bit, a read-only one included.
#include <gtest/gtest.h>

#include <cstdio>

#include "../../toolkit/tests/xml_handler_owner.h"
#include "ScanPanelTraits.h"

using namespace xmltest;
using scanrange::ScanPanelTraits;

namespace {

const wchar_t* const kFixtureList[] = {L"FixtureTypes.xml", L""};
constexpr wchar_t kVendorKey[] = L"Software\\Quellin system";

bool KeyExists32(const wchar_t* key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_32KEY, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

// "value0" of the scan-range build's key in the 32-bit view; what it created
// goes again.
class SchemaKey32 {
public:
    explicit SchemaKey32(const std::wstring& folder) : hadVendor_(KeyExists32(kVendorKey)) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ScanPanelTraits::schemaPathsKey, 0, nullptr, 0,
                                  KEY_WRITE | KEY_WOW64_32KEY, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(h, L"value0", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                       static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(h);
    }
    ~SchemaKey32() {
        HKEY h = nullptr;
        if (hadVendor_) {
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVendorKey, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &h) ==
                ERROR_SUCCESS) {
                RegDeleteTreeW(h, L"qx FDT Toolkit");
                RegCloseKey(h);
            }
        } else if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, &h) ==
                   ERROR_SUCCESS) {
            RegDeleteTreeW(h, L"Quellin system");
            RegCloseKey(h);
        }
    }
    SchemaKey32(const SchemaKey32&) = delete;
    SchemaKey32& operator=(const SchemaKey32&) = delete;

private:
    bool hadVendor_;
};

class ScanPanelSchemas : public ::testing::Test {
protected:
    void SetUp() override { g_schemaList = kFixtureList; }
    ComInit com;
    TempFolder tree;
};

TEST_F(ScanPanelSchemas, TheSchemaKeyIsReadInThe32BitView) {
    ASSERT_FALSE(KeyExists32(ScanPanelTraits::schemaPathsKey)) << "a real installation's key is present";
    const std::wstring folder = tree.MakeFolder(L"schemas");
    tree.WriteFile(L"schemas\\FixtureTypes.xml", FixtureSchema("FixtureTypes.xml"));
    {
        SchemaKey32 key(folder);
        TestOwner<ScanPanelTraits> owner;
        ASSERT_EQ(owner.InitializeSchemaCache(nullptr), S_OK);
        EXPECT_EQ(owner.CacheNamespaces(), std::vector<std::wstring>{L"x-schema:FixtureTypes.xml"});
        EXPECT_EQ(owner.SchemaFolder(), folder);
#ifdef _WIN64
        // The module's own view of a 64-bit build does not see the value.
        TestOwner<ScanRangeToolkitTraits> ownView;
        ASSERT_EQ(ownView.InitializeSchemaCache(nullptr), S_OK);
        EXPECT_TRUE(ownView.CacheNamespaces().empty());
#endif
    }
    EXPECT_FALSE(KeyExists32(ScanPanelTraits::schemaPathsKey));
}

// Wine keeps no read-only bit on a folder; whichever of the usual extra
// attributes the file system keeps marks the sub-folder.
TEST_F(ScanPanelSchemas, ASubFolderWithMoreAttributesThanTheDirectoryBitIsSearched) {
    const std::wstring folder = tree.MakeFolder(L"schemas");
    const std::wstring marked = tree.MakeFolder(L"schemas\\marked");
    tree.WriteFile(L"schemas\\marked\\FixtureTypes.xml", FixtureSchema("FixtureTypes.xml"));
    DWORD kept = 0;
    for (DWORD attribute : {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_ARCHIVE,
                            FILE_ATTRIBUTE_SYSTEM}) {
        SetFileAttributesW(marked.c_str(), attribute);
        if (GetFileAttributesW(marked.c_str()) & attribute) {
            kept = attribute;
            break;
        }
    }
    ASSERT_NE(kept, 0u) << "no attribute besides the directory bit could be set";
    ASSERT_NE(GetFileAttributesW(marked.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    std::printf("sub-folder marked with attribute 0x%lx\n", static_cast<unsigned long>(kept));
    TestOwner<ScanPanelTraits> owner;
    com::Bstr path;
    EXPECT_EQ(owner.FindSchemaFile(com::Bstr(folder.c_str()), com::Bstr(L"FixtureTypes.xml"), path.Out()), S_OK);
    EXPECT_EQ(std::wstring(path.View()), marked + L"\\FixtureTypes.xml");
}

}  // namespace
