// The DTM's binding of the driver library: loaded from the folder it is
// given, not from the current directory, and the device-type rule over the
// modem tables of a stand-in library placed in a folder beside the test.
#include <windows.h>

#include <gtest/gtest.h>

#include "DriverLibrary.h"

namespace {

std::wstring StandIn() { return dtm::DriverLibrary::OwnFolder() + L"standin\\"; }

TEST(DriverLibrary, OwnFolderEndsWithASeparator) {
    const std::wstring folder = dtm::DriverLibrary::OwnFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), L'\\');
}

TEST(DriverLibrary, DeviceTypeRuleOverTheStandInTables) {
    dtm::DriverLibrary lib;
    std::wstring error;
    ASSERT_TRUE(lib.Load(StandIn(), error)) << std::string(error.begin(), error.end());
    // device number -> configured modem id -> its kind -> allowed DTM device types 1, 2, 3
    const struct {
        uint8_t number;
        uint32_t id;
        uint8_t kind;
        bool allowed[3];
    } table[] = {
        {0, 0x42, 1, {true, false, false}},
        {1, 0x43, 6, {true, false, false}},
        {2, 0x44, 7, {false, true, false}},
        {255, 0x1234, 4, {false, false, true}},  // 255: the first attached modem
    };
    for (const auto& row : table) {
        const auto id = dtm::ConfiguredModemId(lib, row.number);
        ASSERT_TRUE(id) << int(row.number);
        EXPECT_EQ(*id, row.id);
        const auto kind = dtm::FindModemKind(lib, *id);
        ASSERT_TRUE(kind) << int(row.number);
        EXPECT_EQ(*kind, row.kind);
        for (uint32_t type = 1; type <= 3; ++type)
            EXPECT_EQ(dtm::DeviceTypeAllowed(*kind, type), row.allowed[type - 1]) << int(row.number) << " " << type;
    }
    EXPECT_FALSE(dtm::ConfiguredModemId(lib, 3));
    EXPECT_FALSE(dtm::FindModemKind(lib, 0x99));
}

TEST(DriverLibrary, NotFromTheCurrentDirectory) {
    const std::wstring empty = dtm::DriverLibrary::OwnFolder() + L"standin_empty\\";
    CreateDirectoryW(empty.c_str(), nullptr);
    wchar_t previous[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(StandIn().c_str()));
    dtm::DriverLibrary lib;
    std::wstring error;
    EXPECT_FALSE(lib.Load(empty, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(lib.Loaded());
    dtm::ModemEntry entry;
    EXPECT_NE(lib.GetDriverConfiguration(0, entry), 0);
    SetCurrentDirectoryW(previous);
}

}  // namespace
