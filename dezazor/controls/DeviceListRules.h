// The device list page's rules, free of the window and of COM: the rows
// (scanned devices and child DTMs merged by polling address), their ids, the
// column texts, the buttons for a DTM state and what Set Address writes and
// opens for a row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace page::devicelist {

enum Kind : int { kNone = 0, kDtmOnly = 1, kDeviceOnly = 2, kDeviceWithDtm = 3 };
enum Image : int { kNoImage = 0, kDeviceImage = 1, kDeviceDtmImage = 2, kDtmImage = 3 };

struct Entry {
    int kind = kNone;
    int itemId = -1;
    int address = 0;
    int image = kNoImage;
    std::wstring channelName;
    std::wstring dtmTag;
    std::wstring systemTag;
    bool inUse = false;
    std::wstring hartTag;
    std::wstring manufacturer;
    uint32_t deviceId = 0;
    uint8_t hardwareRevision = 0;
    uint8_t softwareRevision = 0;
    std::wstring deviceType;
};

// What the channel tells of one scanned device.
struct ScannedDevice {
    uint8_t address = 0;
    bool inUse = false;
    std::wstring tag, manufacturer, deviceType;
    uint32_t deviceId = 0;
    uint8_t hardwareRevision = 0, softwareRevision = 0;
};

// What the channel tells of one child DTM.
struct ChildDtm {
    std::wstring systemTag, dtmTag;
    uint8_t address = 0;
};

// Gives each entry its id: 0, 1, 2 ... in order of taking; ids given back
// are taken again first, the last given back first.
class ItemIdPool {
public:
    int Take();
    void GiveBack(int id);
    void Clear();

private:
    std::vector<int> slots_;
    int head_ = -1;
};

// The rows by item id.
using Entries = std::map<int, Entry>;

// A scanned device as a new entry (kind 2, image 1).
Entry FromDevice(const ScannedDevice& device);
// A child DTM as a new entry (kind 1, image 3).
Entry FromChildDtm(const ChildDtm& child, const std::wstring& channelName);

// Adds an entry with a new id from the pool.
void Add(Entries& entries, ItemIdPool& pool, Entry entry);
// Merges a child DTM's entry by its address with the first entry (in id
// order) at that address: a device becomes a device with DTM; a device with
// DTM gives its device data to a row of the DTM's own; otherwise (a DTM only,
// or nothing there) the DTM gets a row of its own.
void MergeChildDtm(Entries& entries, ItemIdPool& pool, Entry dtm);

// The 11 column texts of a row. Column 1 has no text (it shows the entry's
// image); column 3 is "yes" or "no" as given.
std::vector<std::wstring> ColumnTexts(const Entry& entry, const std::wstring& yes, const std::wstring& no);

// A column's width in pixels at the dialog's dpi: its width at 96 dpi scaled,
// widened so that a title of textWidth pixels fits with the header's margins.
int ColumnWidth(int widthAt96, int dpi, int textWidth);

// Buttons of the page.
struct Buttons {
    bool update = false;  // 6012
    bool stop = false;    // 6015
};
Buttons ButtonsFor(long dtmState, bool locked, bool editable, bool scanning);

// Set Address may be used for a row.
bool CanSetAddress(const Entry& entry, bool locked, bool editable);

// What Set Address does for a row.
struct AddressPlan {
    bool writeAddress = false;    // 1006 = the row's address (VT_UI1)
    bool writeSystemTag = false;  // 1007 = the row's system tag (VT_BSTR), after 1006
    long function = 0;            // the page opened
};
AddressPlan PlanSetAddress(int kind, long dtmState);

}  // namespace page::devicelist
