// The address pages' plain decisions.
#include <gtest/gtest.h>

#include "AddressPageRules.h"

namespace ap = addresspages;

// Each code must give both the numeric string id and the resource key. Codes without a text of
// their own, here 0x80070057 and 1, fall back to 113, the same text 0xD0120003 gets.
TEST(AddressRules, ResultTexts) {
    struct Case {
        // Unsigned because values such as 0xD0120001 do not fit a 32-bit long and the braces would
        // reject the narrowing; the cast at the call turns them into the negative long the
        // function takes.
        unsigned long result;
        long id;
        const wchar_t* key;
    };
    const Case cases[] = {
        {0, 118, L"IDS_ChangeAddressSuccessful"},          {0xD0120001, 117, L"IDS_Err_ChAdd_TargetExists"},
        {0xD0120002, 116, L"IDS_Err_ChAdd_NoSource"},       {0xD0120003, 113, L"IDS_Err_ChAdd_FAILED"},
        {0xD0120004, 115, L"IDS_Err_ChAdd_NoDevAtNewAdd"},  {0xD0120005, 114, L"IDS_Err_ChAdd_DevHasConnection"},
        {0xD0120006, 119, L"IDS_Err_NoChannel"},            {0x80070057, 113, L"IDS_Err_ChAdd_FAILED"},
        {1, 113, L"IDS_Err_ChAdd_FAILED"},
    };
    for (const Case& c : cases) {
        const ap::ResultText t = ap::ChangeAddressText(static_cast<long>(c.result));
        EXPECT_EQ(t.stringId, c.id) << std::hex << c.result;
        EXPECT_STREQ(t.key, c.key) << std::hex << c.result;
    }
}

// Accepted means typed and within 0 to 63: 63 passes, 64 and -1 do not, and 0 counts only when it
// was typed. Leaving without OK still accepts a typed 17 but neither confirms nor writes it, and
// reports cancelled as 1.
TEST(AddressRules, NewAddressConfirmsOnlyAnAcceptedAddress) {
    struct Case {
        bool ok, typed;
        long address;
        bool accepted, confirmed, writes;
        long cancelled;
    };
    const Case cases[] = {
        {true, true, 17, true, true, true, 0},   {true, true, 0, true, true, true, 0},
        {true, true, 63, true, true, true, 0},   {true, true, 64, false, false, false, 1},
        {true, true, -1, false, false, false, 1}, {true, false, 0, false, false, false, 1},
        {false, true, 17, true, false, false, 1},
    };
    for (const Case& c : cases) {
        const ap::NewAddressOutcome o = ap::FinishNewAddress(c.ok, c.typed, c.address);
        EXPECT_EQ(o.accepted, c.accepted) << c.address;
        EXPECT_EQ(o.confirmed, c.confirmed) << c.address;
        EXPECT_EQ(o.writeAddress, c.writes) << c.address;
        // The cancelled value is compared for accepted addresses only; in the rejected rows it
        // plays no part in the result.
        if (c.accepted) {
            EXPECT_EQ(o.cancelled, c.cancelled) << c.address;
        }
        if (c.writes) {
            EXPECT_EQ(o.address, c.address);
        }
    }
}

// States 9 and 12 open the inputs, 8 and 11 keep them closed. In state 12 either flag alone is
// enough to close them.
TEST(AddressRules, SlaveInputsByStateBusyAndLock) {
    EXPECT_FALSE(ap::SlaveInputsEnabled(8, false, false));
    EXPECT_TRUE(ap::SlaveInputsEnabled(9, false, false));
    EXPECT_TRUE(ap::SlaveInputsEnabled(12, false, false));
    EXPECT_FALSE(ap::SlaveInputsEnabled(12, true, false));
    EXPECT_FALSE(ap::SlaveInputsEnabled(12, false, true));
    EXPECT_FALSE(ap::SlaveInputsEnabled(11, false, false));
}

// State 12 frees both addresses, state 8 the DTM's only. In use, locked or not editable each
// clears both, even in state 12.
TEST(AddressRules, DeviceState) {
    struct Case {
        bool locked, editable;
        long state;
        bool inUse, slave, dtm;
    };
    const Case cases[] = {
        {false, true, 12, false, true, true}, {false, true, 8, false, false, true},
        {false, true, 12, true, false, false}, {true, true, 12, false, false, false},
        {false, false, 12, false, false, false},
    };
    for (const Case& c : cases) {
        const ap::Changeable ch = ap::FindDeviceState(c.locked, c.editable, c.state, c.inUse);
        EXPECT_EQ(ch.slave, c.slave) << c.state << c.inUse << c.locked << c.editable;
        EXPECT_EQ(ch.dtm, c.dtm) << c.state << c.inUse << c.locked << c.editable;
    }
}

TEST(AddressRules, MarksAndInputs) {
    // The last two arguments are the addresses to compare with: 64 is out of range and so invalid,
    // while 3 against 3 is unchanged.
    ap::Marks m = ap::MarkChangedFields(64, 3, false, 3, 3);
    EXPECT_TRUE(m.slaveInvalid);
    EXPECT_FALSE(m.Any()) << "an invalid value is no change";
    m = ap::MarkChangedFields(5, 5, false, 3, 3);
    EXPECT_TRUE(m.slaveChanged && m.dtmChanged && m.Any());
    m = ap::MarkChangedFields(3, 3, true, 3, 3);
    EXPECT_TRUE(m.tagChanged && m.Any());

    // Both changeable with Sync: the DTM address follows and stays disabled.
    ap::AddressInputs in = ap::InputsFor({true, true}, true, ap::MarkChangedFields(5, 5, false, 3, 3));
    EXPECT_TRUE(in.slaveEdit && !in.dtmEdit && in.tagEdit && in.syncEnabled && !in.syncUnchecked && in.ok && in.apply);
    in = ap::InputsFor({true, true}, false, {});
    // Without Sync the DTM address can be edited by itself, and empty marks leave nothing to
    // apply.
    EXPECT_TRUE(in.dtmEdit && !in.apply);
    // Offline: only the DTM's part.
    in = ap::InputsFor({false, true}, true, {});
    EXPECT_TRUE(!in.slaveEdit && in.dtmEdit && in.tagEdit && !in.syncEnabled && in.syncUnchecked && in.ok);
    in = ap::InputsFor({false, false}, false, ap::MarkChangedFields(5, 5, true, 3, 3));
    // Changed marks alone do not enable Apply: with neither address changeable everything stays
    // off, OK included.
    EXPECT_TRUE(!in.slaveEdit && !in.dtmEdit && !in.tagEdit && !in.ok && !in.apply);

    // The first address is checked first, so with both out of range its 179 wins over the 181 of
    // the second; 0 means both are in range.
    EXPECT_EQ(ap::AddressRangeError(64, 64), 179);
    EXPECT_EQ(ap::AddressRangeError(63, 64), 181);
    EXPECT_EQ(ap::AddressRangeError(0, 63), 0);
}
