/*
 * Holds the decisions behind the device list as plain functions on values: how scanned devices and
 * child DTMs become rows, what the cells say, and which actions are open. A caller adds all
 * devices with Add first and then merges each child DTM, because MergeChildDtm can only join a
 * device that is already in the map. Ids come from an ItemIdPool, whose free slots form a chain
 * inside its own vector. Apart from the map and pool passed in, the functions keep no state.
 */
#include "DeviceListRules.h"

#include <cwchar>

namespace page::devicelist {

namespace {

// The DTM state in which scanning is open. The 12 that PlanSetAddress returns is a function number
// and has nothing to do with it.
constexpr long kOnline = 12;

std::wstring Print(const wchar_t* format, unsigned a, unsigned b = 0, unsigned c = 0) {
    wchar_t text[32] = {};
    std::swprintf(text, 32, format, a, b, c);
    return text;
}

}  // namespace

// A slot holds -2 while its id is taken, otherwise the next free id, with -1 ending the chain.
// After ids 0, 1 and 2 are taken and 0, then 2, given back, head_ is 2 and slot 2 holds 0, so the
// next ids are 2, 0 and then a new 3.
int ItemIdPool::Take() {
    if (head_ < 0) {
        slots_.push_back(-2);
        return static_cast<int>(slots_.size()) - 1;
    }
    const int id = head_;
    head_ = slots_[static_cast<size_t>(id)];
    slots_[static_cast<size_t>(id)] = -2;
    return id;
}

void ItemIdPool::GiveBack(int id) {
    // Unknown ids and ids already free are ignored. Linking a free slot again would close the
    // chain into a loop and give one id to several entries.
    if (id < 0 || static_cast<size_t>(id) >= slots_.size() || slots_[static_cast<size_t>(id)] != -2) return;
    slots_[static_cast<size_t>(id)] = head_;
    head_ = id;
}

// Numbering starts at 0 again, so entries with earlier ids must not be kept together with new
// ones.
void ItemIdPool::Clear() {
    slots_.clear();
    head_ = -1;
}

Entry FromDevice(const ScannedDevice& device) {
    Entry e;
    e.kind = kDeviceOnly;
    e.image = kDeviceImage;
    e.address = device.address;
    e.inUse = device.inUse;
    e.hartTag = device.tag;
    e.manufacturer = device.manufacturer;
    e.deviceType = device.deviceType;
    e.deviceId = device.deviceId;
    e.hardwareRevision = device.hardwareRevision;
    e.softwareRevision = device.softwareRevision;
    return e;
}

Entry FromChildDtm(const ChildDtm& child, const std::wstring& channelName) {
    Entry e;
    e.kind = kDtmOnly;
    e.image = kDtmImage;
    e.address = child.address;
    e.channelName = channelName;
    e.dtmTag = child.dtmTag;
    e.systemTag = child.systemTag;
    return e;
}

void Add(Entries& entries, ItemIdPool& pool, Entry entry) {
    entry.itemId = pool.Take();
    entries[entry.itemId] = std::move(entry);
}

void MergeChildDtm(Entries& entries, ItemIdPool& pool, Entry dtm) {
    // With one device and DTMs A, B and C at address 3, A turns the device's row into a device
    // with DTM. B and C both meet that same row first, and each gets a new row with the device
    // data copied in.
    for (auto& [id, e] : entries) {
        if (e.address != dtm.address) continue;
        switch (e.kind) {
        case kDeviceOnly:
            e.kind = kDeviceWithDtm;
            e.image = kDeviceDtmImage;
            e.channelName = dtm.channelName;
            e.dtmTag = dtm.dtmTag;
            e.systemTag = dtm.systemTag;
            return;
        case kDeviceWithDtm:
            // The new row keeps kind kDtmOnly, so Set Address treats it as a DTM. The copied inUse
            // still blocks it while the device is in use.
            dtm.inUse = e.inUse;
            dtm.hartTag = e.hartTag;
            dtm.manufacturer = e.manufacturer;
            dtm.deviceType = e.deviceType;
            dtm.deviceId = e.deviceId;
            dtm.hardwareRevision = e.hardwareRevision;
            dtm.softwareRevision = e.softwareRevision;
            Add(entries, pool, std::move(dtm));
            return;
        default:  // another DTM at that address: a row of its own
            Add(entries, pool, std::move(dtm));
            return;
        }
    }
    Add(entries, pool, std::move(dtm));
}

std::vector<std::wstring> ColumnTexts(const Entry& e, const std::wstring& yes, const std::wstring& no) {
    // The device id is shown as its low 24 bits in six hex digits: 0x0012AB34 gives "12AB34".
    const unsigned id = e.deviceId;
    return {Print(L"%02u", static_cast<unsigned>(e.address)),
            std::wstring(),  // the state column shows the entry's image
            e.channelName,
            e.inUse ? yes : no,
            e.hartTag,
            e.dtmTag,
            e.manufacturer,
            e.deviceType,
            Print(L"%02X%02X%02X", (id >> 16) & 0xFF, (id >> 8) & 0xFF, id & 0xFF),
            Print(L"%u", e.hardwareRevision),
            Print(L"%u", e.softwareRevision)};
}

int ColumnWidth(int widthAt96, int dpi, int textWidth) {
    if (dpi <= 0) dpi = 96;
    constexpr int kTitleMarginsAt96 = 16;
    // Adding 48, half of 96, rounds to the nearest pixel. A width of 55 at 120 dpi gives 6648 / 96
    // = 69, and the margins give 20, so a 40 pixel title leaves 69 while a 60 pixel title widens
    // the column to 80.
    const int scaled = (widthAt96 * dpi + 48) / 96;
    const int fit = textWidth + (kTitleMarginsAt96 * dpi + 48) / 96;
    return scaled > fit ? scaled : fit;
}

Buttons ButtonsFor(long dtmState, bool locked, bool editable, bool scanning) {
    // Outside the online state, or when locked or not editable, both buttons are off, even during
    // a scan. Otherwise exactly one is on.
    if (dtmState != kOnline || locked || !editable) return {};
    return scanning ? Buttons{false, true} : Buttons{true, false};
}

bool CanSetAddress(const Entry& entry, bool locked, bool editable) {
    return !entry.inUse && !locked && editable && entry.kind != kNone;
}

AddressPlan PlanSetAddress(int kind, long dtmState) {
    if (kind == kDeviceOnly) return {true, false, 12};
    if (kind == kDeviceWithDtm && dtmState == kOnline) return {true, true, 10};
    // Also reached by a device with DTM that is not online: only the system tag is written then,
    // as for a DTM alone.
    return {false, true, 11};
}

}  // namespace page::devicelist
