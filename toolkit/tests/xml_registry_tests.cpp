// The schema folder from the registry, for each build's key. Runs under the
// registry lock; what it creates is removed again.
#include <gtest/gtest.h>

#include "xml_handler_owner.h"

using namespace xmltest;

namespace {

const wchar_t* const kFixtureList[] = {L"FixtureTypes.xml", L""};

// Sets "value0" of a key under HKLM and removes what it created afterwards.
class RegistryValue {
public:
    RegistryValue(const std::wstring& key, const std::wstring& value) {
        // The first level that does not exist yet is removed as a tree.
        std::wstring parent;
        size_t pos = 0;
        while (pos != std::wstring::npos) {
            size_t next = key.find(L'\\', pos);
            std::wstring path = key.substr(0, next);
            HKEY h = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
                parent_ = parent;
                created_ = key.substr(parent.empty() ? 0 : parent.size() + 1,
                                      next == std::wstring::npos ? std::wstring::npos
                                                                 : next - (parent.empty() ? 0 : parent.size() + 1));
                break;
            }
            RegCloseKey(h);
            parent = path;
            pos = next == std::wstring::npos ? next : next + 1;
        }
        if (created_.empty()) {
            HKEY h = nullptr;
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h);
            wchar_t buffer[1024];
            DWORD size = sizeof buffer;
            had_ = RegQueryValueExW(h, L"value0", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) ==
                   ERROR_SUCCESS;
            if (had_) old_.assign(buffer, size / sizeof(wchar_t));
            RegCloseKey(h);
        }
        key_ = key;
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(h, L"value0", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(h);
    }
    ~RegistryValue() {
        if (!created_.empty()) {
            HKEY h = nullptr;
            if (parent_.empty()) {
                RegDeleteTreeW(HKEY_LOCAL_MACHINE, created_.c_str());
            } else if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent_.c_str(), 0, KEY_ALL_ACCESS, &h) == ERROR_SUCCESS) {
                RegDeleteTreeW(h, created_.c_str());
                RegCloseKey(h);
            }
            return;
        }
        HKEY h = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key_.c_str(), 0, KEY_SET_VALUE, &h) != ERROR_SUCCESS) return;
        if (had_)
            RegSetValueExW(h, L"value0", 0, REG_SZ, reinterpret_cast<const BYTE*>(old_.c_str()),
                           static_cast<DWORD>(old_.size() * sizeof(wchar_t)));
        else
            RegDeleteValueW(h, L"value0");
        RegCloseKey(h);
    }

private:
    std::wstring key_, parent_, created_, old_;
    bool had_ = false;
};

bool KeyExists(const wchar_t* key) {
    HKEY h = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

class SchemaRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        g_schemaList = kFixtureList;
        dtmFolder = tree.MakeFolder(L"dtm");
        scanFolder = tree.MakeFolder(L"scan");
        tree.WriteFile(L"dtm\\FixtureTypes.xml", FixtureSchema("FixtureTypes.xml"));
        tree.MakeFolder(L"scan\\sub");
        tree.WriteFile(L"scan\\sub\\FixtureTypes.xml", FixtureSchema("FixtureTypes.xml"));
        emptyFolder = tree.MakeFolder(L"empty");
    }
    ComInit com;
    TempFolder tree;
    std::wstring dtmFolder, scanFolder, emptyFolder;
};

// Stored only under the DTM build's key: the DTM build finds its schema and
// remembers the folder, the scan-range build does not.
TEST_F(SchemaRegistry, EachBuildReadsOnlyItsOwnKey) {
    ASSERT_FALSE(KeyExists(ScanRangeToolkitTraits::schemaPathsKey)) << "a real installation's key is present";
    {
        RegistryValue dtm(DtmToolkitTraits::schemaPathsKey, dtmFolder);
        TestOwner<DtmToolkitTraits> dtmOwner;
        TestOwner<ScanRangeToolkitTraits> scanOwner;
        ASSERT_EQ(dtmOwner.InitializeSchemaCache(nullptr), S_OK);
        ASSERT_EQ(scanOwner.InitializeSchemaCache(nullptr), S_OK);
        EXPECT_EQ(dtmOwner.CacheNamespaces(), std::vector<std::wstring>{L"x-schema:FixtureTypes.xml"});
        EXPECT_EQ(dtmOwner.SchemaFolder(), dtmFolder);
        EXPECT_TRUE(scanOwner.CacheNamespaces().empty());
        EXPECT_EQ(scanOwner.traces.size(), 1u);

        // Under both keys each build takes its own folder (the scan one from a sub-folder).
        RegistryValue scan(ScanRangeToolkitTraits::schemaPathsKey, scanFolder);
        TestOwner<ScanRangeToolkitTraits> scanOwner2;
        ASSERT_EQ(scanOwner2.InitializeSchemaCache(nullptr), S_OK);
        EXPECT_EQ(scanOwner2.CacheNamespaces(), std::vector<std::wstring>{L"x-schema:FixtureTypes.xml"});
        EXPECT_EQ(scanOwner2.SchemaFolder(), scanFolder);
        com::Bstr path;
        EXPECT_EQ(scanOwner2.FindSchemaFile(com::Bstr(scanOwner2.SchemaFolder().c_str()),
                                            com::Bstr(L"FixtureTypes.xml"), path.Out()),
                  S_OK);
        EXPECT_EQ(std::wstring(path.View()), scanFolder + L"\\sub\\FixtureTypes.xml");
    }
    EXPECT_FALSE(KeyExists(ScanRangeToolkitTraits::schemaPathsKey));
}

// The folder given by the frame is tried first; a registry folder is
// remembered only once a schema was found in it.
TEST_F(SchemaRegistry, GivenFolderFirstRegistryFolderRememberedOnlyOnAHit) {
    RegistryValue dtm(DtmToolkitTraits::schemaPathsKey, emptyFolder);
    TestOwner<DtmToolkitTraits> owner;
    ASSERT_EQ(owner.InitializeSchemaCache(nullptr), S_OK);
    EXPECT_TRUE(owner.CacheNamespaces().empty());
    EXPECT_EQ(owner.SchemaFolder(), L"");

    ASSERT_EQ(owner.InitializeSchemaCache(com::Bstr(dtmFolder.c_str())), S_OK);
    EXPECT_EQ(owner.CacheNamespaces(), std::vector<std::wstring>{L"x-schema:FixtureTypes.xml"});
    EXPECT_EQ(owner.SchemaFolder(), dtmFolder);

    // The registry folder holds the schema, the given one does not: the
    // given one is tried, then the registry one, which is then remembered.
    RegistryValue better(DtmToolkitTraits::schemaPathsKey, dtmFolder);
    TestOwner<DtmToolkitTraits> second;
    ASSERT_EQ(second.InitializeSchemaCache(com::Bstr(emptyFolder.c_str())), S_OK);
    EXPECT_EQ(second.CacheNamespaces(), std::vector<std::wstring>{L"x-schema:FixtureTypes.xml"});
    EXPECT_EQ(second.SchemaFolder(), dtmFolder);
}

}  // namespace
