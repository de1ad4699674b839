// The DTM's HART service rules: device type against modem kind, the
// function-call document, the configured modem through scripted modem
// tables, and the scan-range and address dialogs with a scripted dialog.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "HartServices.h"
#include "PageContainer.h"

namespace {

using dtm::ModemEntry;

// Checks all 27 pairs of nine kinds and three types. Types count from 1 and the columns from 0,
// hence type - 1: for kind 4 and type 3 the third column is read, the only true one in that row.
TEST(HartServices, DeviceTypeRule) {
    // rows: modem kinds 0..8; columns: DTM device types 1, 2, 3
    const struct {
        uint8_t kind;
        bool allowed[3];
    } table[] = {
        {0, {true, true, true}},   {1, {true, false, false}}, {2, {true, true, true}},
        {3, {true, true, true}},   {4, {false, false, true}}, {5, {false, true, false}},
        {6, {true, false, false}}, {7, {false, true, false}}, {8, {true, true, true}},
    };
    for (const auto& row : table)
        for (uint32_t type = 1; type <= 3; ++type)
            EXPECT_EQ(dtm::DeviceTypeAllowed(row.kind, type), row.allowed[type - 1])
                << int(row.kind) << " " << type;
}

// The text is compared character by character, so tabs and doubled blanks belong to the expected
// document.
TEST(HartServices, FunctionCallDocument) {
    EXPECT_EQ(dtm::FunctionCallDocument(8),
              L"<?xml version=\"1.0\"?> <FDT \txmlns\t\t=\"x-schema:DTMFunctionCallSchema.xml\" "
              L"\txmlns:func\t=\"x-schema:DTMFunctionsSchema.xml\" \txmlns:appId\t=\"x-schema:FDTApplicationIdSchema.xml\" "
              L"\txmlns:ops\t=\"x-schema:FDTOperationPhaseSchema.xml\"> \t<FDTFunctionCall func:functionId=\"8\"/> </FDT>");
}

// Stands in for the modem library with two separate lists. Both methods return 0 for an entry and
// 1 when there is none, and both record their arguments so that tests can check how far a search
// went.
class ScriptedTables : public dtm::ModemTables {
public:
    int AttachedDevices(uint8_t code, ModemEntry& entry) override {
        calls.push_back(code);
        // Code 0x60 starts the list over; other codes continue from where the last call stopped.
        if (code == 0x60) next = 0;
        // At the end of the list the caller's entry stays untouched, so only the return value
        // tells that nothing was found.
        if (next >= attached.size()) return 1;
        entry = attached[next++];
        return 0;
    }
    // The number is a direct index from 0, independent of the position in the attached list.
    int GetDriverConfiguration(uint8_t number, ModemEntry& entry) override {
        configCalls.push_back(number);
        if (number >= configured.size()) return 1;
        entry = configured[number];
        return 0;
    }
    std::vector<ModemEntry> attached, configured;
    std::vector<uint8_t> calls, configCalls;
    size_t next = 0;
};

TEST(HartServices, ConfiguredModemId) {
    ScriptedTables none;
    EXPECT_FALSE(dtm::ConfiguredModemId(none, 255));
    EXPECT_FALSE(dtm::ConfiguredModemId(none, 3));

    ScriptedTables t;
    // Entries are kind, then id. Number 1 therefore picks {4, 200} and yields 200.
    t.configured = {{1, 100}, {4, 200}};
    EXPECT_EQ(dtm::ConfiguredModemId(t, 1), 200u);
    EXPECT_EQ(dtm::ConfiguredModemId(t, 255), 100u);  // no attached modem: configuration 0
    // With a modem attached, 255 takes the first attached entry, so 300 now wins over the 100 of
    // configuration 0.
    t.attached = {{5, 300}};
    EXPECT_EQ(dtm::ConfiguredModemId(t, 255), 300u);
}

TEST(HartServices, FindModemKind) {
    ScriptedTables t;
    t.attached = {{1, 10}, {4, 11}, {0, 12}, {5, 12}};
    t.configured = {{6, 20}, {7, 12}};
    // Id 11 is the second attached entry: 0x60 reads {1, 10}, 0x80 reads {4, 11}, and the search
    // ends there without a third call.
    EXPECT_EQ(dtm::FindModemKind(t, 11), uint8_t{4});
    EXPECT_EQ(t.calls, (std::vector<uint8_t>{0x60, 0x80}));
    // a kind-0 entry ends the attached list: the configurations decide
    EXPECT_EQ(dtm::FindModemKind(t, 12), uint8_t{7});
    EXPECT_EQ(dtm::FindModemKind(t, 20), uint8_t{6});
    EXPECT_FALSE(dtm::FindModemKind(t, 99));
    EXPECT_EQ(t.configCalls.back(), 2);  // stops at the first configuration that fails
}

// Parameter store that also keeps the order of the writes. Values put straight into the map by a
// test do not appear in that order list.
class Params : public dtm::DialogParameters {
public:
    void WriteI4(uint32_t id, int32_t value) override {
        values[id] = value;
        written.push_back(id);
    }
    std::optional<int32_t> ReadI4(uint32_t id) override {
        // Only the presence of the key counts, not its bool. It simulates a parameter that exists
        // but does not hold an I4.
        if (notI4.count(id)) return std::nullopt;
        auto it = values.find(id);
        return it == values.end() ? std::nullopt : std::optional<int32_t>(it->second);
    }
    std::map<uint32_t, int32_t> values;
    std::map<uint32_t, bool> notI4;
    std::vector<uint32_t> written;
};

// The hook runs inside the call, between the writing of the defaults and the reading of the
// results, as a user's input would. The flag and the return code are set separately, since a call
// can succeed while the dialog is refused.
class ScriptedDialog : public dtm::DialogService {
public:
    long ShowFunction(const std::wstring& call, bool& ok) override {
        calls.push_back(call);
        if (play) play();
        ok = answer;
        return result;
    }
    std::function<void()> play;
    bool answer = true;
    long result = dtm::kOk;
    std::vector<std::wstring> calls;
};

TEST(HartServices, ScanRangeDialog) {
    Params p;
    ScriptedDialog d;
    int32_t start = -1, end = -1;
    EXPECT_EQ(dtm::ScanRangeViaDialog(nullptr, p, start, end), dtm::kNoInterface);
    // closed without change: the defaults
    EXPECT_EQ(dtm::ScanRangeViaDialog(&d, p, start, end), dtm::kOk);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, 63);
    EXPECT_EQ(d.calls.back(), dtm::FunctionCallDocument(8));
    // The defaults are written before the dialog is shown, so these values replace them and 5 and
    // 9 are read back.
    d.play = [&] { p.values[980] = 5, p.values[981] = 9; };
    EXPECT_EQ(dtm::ScanRangeViaDialog(&d, p, start, end), dtm::kOk);
    EXPECT_EQ(start, 5);
    EXPECT_EQ(end, 9);
    // The call itself still returns kOk; the false flag alone turns the result into kFail.
    d.answer = false;
    EXPECT_EQ(dtm::ScanRangeViaDialog(&d, p, start, end), dtm::kFail);
    d.answer = true;
    // An error of the service is passed on as it is, not folded into kFail.
    d.result = dtm::kNoInterface;
    EXPECT_EQ(dtm::ScanRangeViaDialog(&d, p, start, end), dtm::kNoInterface);
    d.result = dtm::kOk;
    // The hook still stores 9 under 981, but it cannot be read as an I4, which gives kUnexpected.
    p.notI4[981] = true;
    EXPECT_EQ(dtm::ScanRangeViaDialog(&d, p, start, end), dtm::kUnexpected);
}

TEST(HartServices, AddressDialog) {
    Params p;
    ScriptedDialog d;
    int32_t address = 7;
    // A missing result pointer and a missing service are refused before any parameter is written,
    // as the list of writes at the end shows.
    EXPECT_EQ(dtm::DeviceDtmAddressViaDialog(&d, p, nullptr), dtm::kInvalidArg);
    EXPECT_EQ(dtm::DeviceDtmAddressViaDialog(nullptr, p, &address), dtm::kNoInterface);
    d.play = [&] { p.values[1012] = 12; };
    EXPECT_EQ(dtm::DeviceDtmAddressViaDialog(&d, p, &address), dtm::kOk);
    EXPECT_EQ(address, 12);
    EXPECT_EQ(d.calls.back(), dtm::FunctionCallDocument(9));
    // cancelled: E_ABORT and the address unchanged
    d.play = [&] { p.values[1012] = 40, p.values[1011] = 1; };
    EXPECT_EQ(dtm::DeviceDtmAddressViaDialog(&d, p, &address), dtm::kAbort);
    EXPECT_EQ(address, 12);
    // Two dialogs were shown, and each wrote 1012 and then 1011 beforehand. Resetting 1011 each
    // time keeps an earlier cancel from counting for the next dialog.
    EXPECT_EQ(p.written, (std::vector<uint32_t>{1012, 1011, 1012, 1011}));
}

}  // namespace
