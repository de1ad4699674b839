// The address pages' decisions as plain values: the result texts of an
// address change, the range of polling addresses, what the new-address page
// writes, the slave address page's buttons and the device and DTM address
// page's marks and inputs.
#pragma once

#include <cstdint>

namespace addresspages {

inline constexpr long kNoChannel = static_cast<long>(0xD0120006);

// A text of the page's module and its translation key.
struct ResultText {
    long stringId;
    const wchar_t* key;
};
// The text shown for a result of ChangeAddress (or kNoChannel).
ResultText ChangeAddressText(long result);

inline constexpr bool ValidAddress(long address) { return address >= 0 && address <= 63; }

// The new-address page's OK (confirmed) or Cancel with the typed address
// (nullopt-like: valid false when the field holds no number).
struct NewAddressOutcome {
    bool accepted = false;      // the page closes and the DTM is answered
    bool confirmed = false;     // the page's confirmed flag afterwards
    bool writeAddress = false;  // 1012 takes address
    long address = 0;
    long cancelled = 1;         // value of 1011
};
NewAddressOutcome FinishNewAddress(bool ok, bool typed, long address);

// The slave address page changes an address only in DTM states 9 and 12.
inline constexpr bool SlaveDtmOnline(long dtmState) { return dtmState == 9 || dtmState == 12; }
// Its inputs: Change Address and the new address are usable while the DTM is
// online and the page is neither busy nor locked.
inline constexpr bool SlaveInputsEnabled(long dtmState, bool busy, bool locked) {
    return SlaveDtmOnline(dtmState) && !busy && !locked;
}
// The status text that says why the inputs are disabled while the DTM is not online.
inline constexpr ResultText kSlaveOnlineOnlyText{6087, L"IDS_AddressChangeOnlineOnly"};

// The device and DTM address page.
struct Changeable {
    bool slave = false;
    bool dtm = false;
};
// locked/editable: the page base's flags; deviceInUse: a listed device at the
// current slave address is in use.
Changeable FindDeviceState(bool locked, bool editable, long dtmState, bool deviceInUse);

struct Marks {
    bool slaveInvalid = false, slaveChanged = false;
    bool dtmInvalid = false, dtmChanged = false;
    bool tagChanged = false;
    bool Any() const { return slaveChanged || dtmChanged || tagChanged; }
};
Marks MarkChangedFields(long slave, long dtm, bool tagDiffers, uint8_t currentSlave, uint8_t currentDtm);

struct AddressInputs {
    bool slaveEdit = false;
    bool dtmEdit = false;
    bool tagEdit = false;
    bool syncEnabled = false;
    bool syncUnchecked = false;  // Sync is cleared
    bool ok = false;
    bool apply = false;
};
AddressInputs InputsFor(Changeable changeable, bool syncChecked, const Marks& marks);

// Which check of an apply failed first (texts 179 and 181), 0 for none.
long AddressRangeError(long slave, long dtm);

}  // namespace addresspages
