/*
 * Turns results, DTM states and typed addresses into plain values; the functions keep nothing
 * between calls. For the device and DTM address page they chain: FindDeviceState says which
 * addresses may change, MarkChangedFields compares the typed ones with the current ones, and
 * InputsFor joins both into the state of the controls.
 */
#include "AddressPageRules.h"

namespace addresspages {

ResultText ChangeAddressText(long result) {
    // Codes such as 0xD0120001 are negative as a 32-bit long, so the switch compares them
    // unsigned.
    switch (static_cast<unsigned long>(result)) {
    case 0: return {118, L"IDS_ChangeAddressSuccessful"};
    case 0xD0120001: return {117, L"IDS_Err_ChAdd_TargetExists"};
    case 0xD0120002: return {116, L"IDS_Err_ChAdd_NoSource"};
    case 0xD0120004: return {115, L"IDS_Err_ChAdd_NoDevAtNewAdd"};
    case 0xD0120005: return {114, L"IDS_Err_ChAdd_DevHasConnection"};
    case 0xD0120006: return {119, L"IDS_Err_NoChannel"};
    default: return {113, L"IDS_Err_ChAdd_FAILED"};
    }
}

NewAddressOutcome FinishNewAddress(bool ok, bool typed, long address) {
    NewAddressOutcome out;
    if (!ok) {
        out.accepted = true;
        out.cancelled = 1;
        return out;
    }
    // Only an accepted address confirms: a refused one leaves the page as it was.
    if (!typed || !ValidAddress(address)) return out;
    out.accepted = true;
    out.confirmed = true;
    out.writeAddress = true;
    out.address = address;
    out.cancelled = 0;
    return out;
}

Changeable FindDeviceState(bool locked, bool editable, long dtmState, bool deviceInUse) {
    Changeable c;
    if (locked || !editable) return c;
    c.dtm = !deviceInUse;
    // The slave address needs state 12 as well; the DTM address does not depend on the state.
    c.slave = dtmState == 12 && !deviceInUse;
    return c;
}

Marks MarkChangedFields(long slave, long dtm, bool tagDiffers, uint8_t currentSlave, uint8_t currentDtm) {
    Marks m;
    if (!ValidAddress(slave))
        m.slaveInvalid = true;
    else if (slave != currentSlave)
        m.slaveChanged = true;
    if (!ValidAddress(dtm))
        m.dtmInvalid = true;
    else if (dtm != currentDtm)
        m.dtmChanged = true;
    m.tagChanged = tagDiffers;
    return m;
}

AddressInputs InputsFor(Changeable changeable, bool syncChecked, const Marks& marks) {
    AddressInputs in;
    in.slaveEdit = changeable.slave;
    in.dtmEdit = changeable.dtm;
    in.tagEdit = changeable.dtm;
    in.syncUnchecked = !changeable.slave || !changeable.dtm;
    in.syncEnabled = changeable.slave && changeable.dtm;
    if (changeable.slave || changeable.dtm) {
        in.ok = true;
        // Any ignores the invalid marks: slave 70 with a changed DTM address still enables Apply,
        // and AddressRangeError then answers 179.
        in.apply = marks.Any();
        // With Sync checked only the slave field stays editable.
        if (changeable.slave && changeable.dtm) in.dtmEdit = !syncChecked;
    }
    return in;
}

long AddressRangeError(long slave, long dtm) {
    if (!ValidAddress(slave)) return 179;
    if (!ValidAddress(dtm)) return 181;
    return 0;
}

}  // namespace addresspages
