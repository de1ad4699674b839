// Loading and applying the configuration against the registry (direct mode)
// and against the real device service's pipe (service mode).
#include <gtest/gtest.h>

#include "model/config_store.h"
#include "service_host.h"
#include "setup_host.h"
#include "system.h"

using namespace setup;
using namespace setuptest;

namespace {

// The meaning of the fields depends on the kind. A USB modem has its id in value and its COM port
// in port; a Drimvale with value 0 is reached through the COM port in port, and with value 1
// through the identity in text.
struct DeviceCase {
    NodeKind kind;
    uint32_t value;
    uint8_t port;
    std::string text;
};

// A tree of the given devices.
void Fill(NodeTree& tree, const std::vector<DeviceCase>& devices) {
    tree.Clear();
    for (const auto& d : devices) {
        // The count before the add is the number of the new board, so boards are numbered 0, 1, 2
        // in list order, just like their registry keys.
        auto board = std::make_unique<Board>(tree.count(), d.value, d.port, "  (x)");
        board->text = d.text;
        tree.Add(d.kind, std::move(board));
    }
}

// The position in the table is the key number that ExpectTable looks at. A USB modem's port holds
// a flag in the top bit and the zero-based port below it: 0x82 is the flag and 2, which is COM3.
// The longest allowed texts are included, 94 + 4 = 98 characters for the gateway and 49 for the
// stick.
const std::vector<DeviceCase> kTable = {
    {NodeKind::UsbModem, 0x1234, 0x82, ""},  // COM3
    {NodeKind::UsbModem, 0xAB, 0x00, ""},    // no COM port
    {NodeKind::PciCard, 0x55, 0, ""},
    {NodeKind::Gateway, 0, 0, std::string(94, 'h') + " 2 3"},  // 98 characters: the library's limit
    {NodeKind::Stick, 0, 0, std::string(49, 's')},
    {NodeKind::Drimvale, 0, 7, ""},
    {NodeKind::Drimvale, 1, 1, "12-345678"},
    {NodeKind::EmptySlot, 0, 0, ""},
};

// Without COM ports: installing a virtual COM port device ends the service
// under Wine (DiInstallDevice).
std::vector<DeviceCase> TableWithoutPorts() {
    auto table = kTable;
    // Device 0 is the only USB modem with a port. The Drimvale on COM7 can stay, as its port is
    // merely stored as text.
    table[0].port = 0;
    return table;
}

// Checks the keys that kTable writes under `root`.
void ExpectTable(const char* root, uint32_t firstPort = 3) {
    EXPECT_EQ(ReadDword(root, 0, "USB-Id"), 0x1234u);
    EXPECT_EQ(ReadDword(root, 0, "SerialPort"), firstPort);
    // A modem without a COM port still gets the value, with 0 in it.
    EXPECT_EQ(ReadDword(root, 1, "SerialPort"), 0u);
    EXPECT_EQ(ReadDword(root, 2, "PCI-Board"), 0x55u);
    EXPECT_EQ(ReadText(root, 3, "qxPlivark"), std::string(94, 'h') + " 2 3");
    EXPECT_EQ(ReadText(root, 4, "HART-Stick"), std::string(49, 's'));
    EXPECT_EQ(ReadText(root, 5, "HART-Drimvale"), "COM7");
    EXPECT_EQ(ReadText(root, 6, "HART-Drimvale"), "12-345678");
    EXPECT_TRUE(KeyExists(root, 7));
    EXPECT_TRUE(ValueNames(root, 7).empty());
    // The table ends at key 7, so a key 8 would be a leftover of an older, longer configuration.
    EXPECT_FALSE(KeyExists(root, 8));
}

// Loads the configuration into a fresh tree and compares it with kTable. The mask has one bit per
// COM port taken by a USB modem, starting with COM1 at bit 0, so COM3 gives 1 << 2. The Drimvale's
// COM7 does not appear in it.
void ExpectLoadsTable(ConfigBackend& backend, uint32_t assignedPorts = 1u << 2) {
    NodeTree tree;
    uint32_t assigned = 0;
    LoadConfiguration(backend, 3, tree, assigned);
    // The loop indexes kTable by the loaded count, so a different count has to stop here.
    ASSERT_EQ(tree.count(), static_cast<int>(kTable.size()));
    EXPECT_EQ(assigned, assignedPorts);
    for (int i = 0; i < tree.count(); ++i) {
        EXPECT_EQ(tree.device(i).kind, kTable[static_cast<size_t>(i)].kind) << i;
        // The Drimvale on a COM port is left out, because its table text is empty while the
        // registry holds "COM7". Its port is compared after the loop instead.
        if (kTable[static_cast<size_t>(i)].kind != NodeKind::Drimvale || kTable[static_cast<size_t>(i)].value != 0) {
            EXPECT_EQ(tree.device(i).board->text, kTable[static_cast<size_t>(i)].text) << i;
        }
    }
    EXPECT_EQ(tree.device(5).board->port, 7);
}

}  // namespace

class DirectStore : public ::testing::Test {
protected:
    void SetUp() override { ClearRoot(kDirectRoot); }
    void TearDown() override { ClearRoot(kDirectRoot); }
};

TEST_F(DirectStore, AppliesAndLoadsEveryKind) {
    // Twelve old sticks against eight new devices: keys 0 to 7 have to lose the old value, and
    // keys 8 to 11 have to disappear.
    for (int i = 0; i < 12; ++i) WriteText(kDirectRoot, i, "HART-Stick", "old");
    NodeTree tree;
    Fill(tree, kTable);
    RegistryBackend backend;
    ASSERT_TRUE(ApplyConfiguration(backend, tree).ok);
    ExpectTable(kDirectRoot);
    // USB-Id and SerialPort are the two; a third would mean that the key was written over without
    // being deleted first.
    EXPECT_EQ(ValueNames(kDirectRoot, 0).size(), 2u) << "the old stick value is gone";
    ExpectLoadsTable(backend);
}

TEST_F(DirectStore, TextsOverTheLimitsAreRefusedAndNothingIsWritten) {
    // Each text is one character over its limit: 95 + 4 = 99 for the gateway, 50 for the stick and
    // the Drimvale.
    struct Case {
        NodeKind kind;
        std::string text;
    } cases[] = {{NodeKind::Gateway, std::string(95, 'h') + " 2 3"},
                 {NodeKind::Stick, std::string(50, 's')},
                 {NodeKind::Drimvale, std::string(50, 'b')}};
    for (const auto& c : cases) {
        ClearRoot(kDirectRoot);
        WriteText(kDirectRoot, 0, "HART-Stick", "keep");
        NodeTree tree;
        // The faulty device comes second, behind a good one. That key 0 still reads "keep" shows
        // that the whole tree is checked before the first key is touched.
        Fill(tree, {{NodeKind::Stick, 0, 0, "new"}, {c.kind, 1, 1, c.text}});
        RegistryBackend backend;
        const auto r = ApplyConfiguration(backend, tree);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.fault, IdentityFault::TextTooLong);
        EXPECT_EQ(r.failedNumber, 1);
        EXPECT_EQ(ReadText(kDirectRoot, 0, "HART-Stick"), "keep");
        EXPECT_FALSE(KeyExists(kDirectRoot, 1));
    }
}

TEST_F(DirectStore, AFailedKeyStopsTheApplyAndKeepsTheKeysBehind) {
    // A key with a subkey cannot be deleted, so it cannot be rewritten.
    for (int i = 0; i < 4; ++i) WriteText(kDirectRoot, i, "HART-Stick", "old" + std::to_string(i));
    WriteText(kDirectRoot, 1, "HART-Stick", "old1");
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kDirectRoot) + "\\1\\blocker").c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr, &sub, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    NodeTree tree;
    // Three devices meet four old keys. Key 0 is rewritten, key 1 fails, key 2 is never reached,
    // and key 3, which a complete apply would delete as surplus, has to stay too.
    Fill(tree, {{NodeKind::Stick, 0, 0, "new0"}, {NodeKind::Stick, 0, 0, "new1"}, {NodeKind::Stick, 0, 0, "new2"}});
    RegistryBackend backend;
    const auto r = ApplyConfiguration(backend, tree);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failedNumber, 1);
    EXPECT_EQ(ReadText(kDirectRoot, 0, "HART-Stick"), "new0");
    EXPECT_EQ(ReadText(kDirectRoot, 1, "HART-Stick"), "old1");
    EXPECT_EQ(ReadText(kDirectRoot, 2, "HART-Stick"), "old2");
    EXPECT_EQ(ReadText(kDirectRoot, 3, "HART-Stick"), "old3") << "nothing behind the failure is deleted";
    // The ClearRoot in TearDown cannot delete a key that has a subkey, so key 1 would carry over
    // into the next test.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (std::string(kDirectRoot) + "\\1").c_str());
}

TEST_F(DirectStore, ReadsTheThirtyTwoBitView) {
    // The 64-bit build reaches the same keys as the library (32-bit view).
    WriteDword(kDirectRoot, 0, "PCI-Board", 7);
    RegistryBackend backend;
    KeyValues values;
    ASSERT_TRUE(backend.ReadKey(0, values));
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].name, "PCI-Board");
}

// Runs each test against an installed and started service. The last check in SetUp asks the
// program's own function, so a service that it would not recognize ends the test before any pipe
// call.
class ServiceStore : public ::testing::Test {
protected:
    void SetUp() override {
        ClearRoot(kServiceRoot);
        ASSERT_TRUE(host_.Prepare());
        ASSERT_EQ(host_.Run("-install"), "qxVKT Service installed.\n");
        ASSERT_TRUE(host_.Start());
        ASSERT_TRUE(IsDeviceServiceRunning());
    }
    void TearDown() override {
        host_.Cleanup();
        ClearRoot(kServiceRoot);
    }
    devtest::ServiceHost host_;
};

TEST_F(ServiceStore, AppliesThroughThePipeAndLoads) {
    for (int i = 0; i < 12; ++i) WriteText(kServiceRoot, i, "HART-Stick", "old");
    NodeTree tree;
    Fill(tree, TableWithoutPorts());
    int calls = 0, renumerates = 0;
    PipeClients pipe = LibraryPipeClients();
    // Wraps the library's pipe calls to count them. The renumeration has its own counter and is
    // not part of calls.
    PipeClients counted{[&](const char* k) { ++calls; return pipe.deleteKey(k); },
                        [&](const char* k) { ++calls; return pipe.createKey(k); },
                        [&](const char* k, const char* n, uint32_t t, uint32_t s, const void* d) {
                            ++calls;
                            return pipe.setValue(k, n, t, s, d);
                        },
                        [&] { ++renumerates; return pipe.renumerate(); }};
    ServiceBackend backend(counted);
    const ULONGLONG start = GetTickCount64();
    const auto r = ApplyConfiguration(backend, tree);
    ASSERT_TRUE(r.ok) << "failed at " << r.failedNumber << " after " << GetTickCount64() - start << " ms";
    EXPECT_EQ(renumerates, 1);
    // 240 deletes, two values per USB modem, one per other device, one create for the empty slot.
    EXPECT_EQ(calls, 240 + 4 + 5 + 1);
    // TableWithoutPorts gave device 0 no port, so SerialPort is 0 and no bit is set in the mask
    // when loading.
    ExpectTable(kServiceRoot, 0);
    // A second backend with the default clients does the loading, so the counting wrappers play no
    // part in it.
    ServiceBackend reader;
    ExpectLoadsTable(reader, 0);
}

TEST_F(ServiceStore, APipeThatFailsMidApplyLosesNothing) {
    for (int i = 0; i < 5; ++i) WriteText(kServiceRoot, i, "HART-Stick", "old" + std::to_string(i));
    NodeTree tree;
    Fill(tree, {{NodeKind::Stick, 0, 0, "new0"},
                {NodeKind::Stick, 0, 0, "new1"},
                {NodeKind::Stick, 0, 0, "new2"},
                {NodeKind::Stick, 0, 0, "new3"}});
    // The service stops before the delete of key 2 reaches it.
    PipeClients pipe = LibraryPipeClients();
    // The original function is copied into real before the lambda takes its place. Calling
    // pipe.deleteKey inside would call the lambda itself without end.
    pipe.deleteKey = [&, real = pipe.deleteKey](const char* key) {
        if (std::string(key) == "2") {
            EXPECT_TRUE(host_.Stop());
        }
        return real(key);
    };
    ServiceBackend backend(pipe);
    const auto r = ApplyConfiguration(backend, tree);
    EXPECT_FALSE(r.ok);
    // No identity fault is reported, which tells a failed transfer from a text refused beforehand.
    EXPECT_EQ(r.fault, IdentityFault::None);
    EXPECT_EQ(r.failedNumber, 2);
    EXPECT_EQ(ReadText(kServiceRoot, 0, "HART-Stick"), "new0");
    EXPECT_EQ(ReadText(kServiceRoot, 1, "HART-Stick"), "new1");
    // Each key is deleted and written before the next one is begun. So keys 0 and 1 are new
    // already, while the delete of key 2 no longer reached the service and keys 2 to 4 keep their
    // old text.
    for (int i = 2; i < 5; ++i) {
        EXPECT_EQ(ReadText(kServiceRoot, i, "HART-Stick"), "old" + std::to_string(i)) << i;
    }

    // Once the service runs again, the kept configuration applies whole.
    ASSERT_TRUE(host_.Start());
    ServiceBackend again;
    ASSERT_TRUE(ApplyConfiguration(again, tree).ok);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ReadText(kServiceRoot, i, "HART-Stick"), "new" + std::to_string(i)) << i;
    }
    // The tree has four devices, so the complete apply also deletes the fifth old key.
    EXPECT_FALSE(KeyExists(kServiceRoot, 4));
}

TEST_F(ServiceStore, TextsAtTheLibrarysLimitsPassThePipe) {
    // The pipe's messages hold at most 180 bytes: a 98-character gateway
    // text travels whole.
    NodeTree tree;
    Fill(tree, {{NodeKind::Gateway, 0, 0, std::string(94, 'g') + " 5 7"}, {NodeKind::Drimvale, 1, 1, std::string(49, 'b')}});
    ServiceBackend backend;
    ASSERT_TRUE(ApplyConfiguration(backend, tree).ok);
    EXPECT_EQ(ReadText(kServiceRoot, 0, "qxPlivark"), std::string(94, 'g') + " 5 7");
    EXPECT_EQ(ReadText(kServiceRoot, 1, "HART-Drimvale"), std::string(49, 'b'));
}

TEST(InUse, OnlyAHeldEnumeratedModemLocks) {
    const std::string folder = OwnFolder();
    const std::string heldPath = folder + "\\held_enum_modem";
    // A plain file stands for the modem device. Share mode 0 makes every further open fail while
    // this handle lives, just as with a port that another program holds.
    HANDLE file = CreateFileA(heldPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HKEY key = nullptr;
    // In this key the name of a value is the path of a modem and its data the id, so the test can
    // enter any path as a modem.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kEnumKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD id = 0x1234;
    // A value left behind by a modem that is gone.
    RegSetValueExA(key, (folder + "\\no_such_modem").c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&id), 4);
    EXPECT_FALSE(EnumeratedModemHeld()) << "a stale value does not lock the configuration";
    RegSetValueExA(key, heldPath.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&id), 4);
    EXPECT_TRUE(EnumeratedModemHeld()) << "a modem another program holds does";
    // The value stays in the registry and only the handle goes, so the answer has to come from
    // trying the device and not from the entry.
    CloseHandle(file);
    EXPECT_FALSE(EnumeratedModemHeld());
    RegCloseKey(key);
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, kEnumKeyPath, KEY_WOW64_32KEY, 0);
    DeleteFileA(heldPath.c_str());
}
