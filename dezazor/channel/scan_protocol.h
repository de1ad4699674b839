// The bus scan's and the child list's rules as plain C++: answers of a poll,
// packed ASCII, scan address lists and progress, the scan request and device
// list models with their words, the next free child address, the address
// change's result codes and the names' fallback texts. No Win32 types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hartch {

// One device found on the loop.
struct ScanRecord {
    uint32_t uniqueDeviceId = 0;  // the three id bytes, first most significant
    uint8_t deviceId[3] = {0, 0, 0};
    uint8_t pollAddress = 0;
    uint8_t manufacturerId = 0;
    uint8_t deviceType = 0;
    uint8_t hardwareRevision = 0;   // bits 7..3 of the hardware byte
    uint8_t physicalSignaling = 0;  // bits 2..0
    uint8_t softwareRevision = 0;
    uint8_t requiredPreambles = 5;  // clamped to 5..20
    uint8_t universalRevision = 0;
    uint8_t deviceRevision = 0;
    uint8_t flags = 0;
    std::wstring tag;
};

inline constexpr std::size_t kPollAnswerMinimum = 19;
inline constexpr std::size_t kCommand13AnswerMinimum = 32;
inline constexpr std::size_t kCommand20AnswerMinimum = 43;
inline constexpr uint8_t kHighestPollAddress = 63;

// A short command-0 answer to a poll of the address: at least 19 bytes,
// delimiter 0x06, the address in the low six bits of byte 1 and, above
// address 15, a universal command revision of 6 or more. Fills every field
// but the tag.
bool ParsePollAnswer(const uint8_t* answer, std::size_t length, uint8_t address, ScanRecord& record);

// HART packed ASCII: four 6-bit codes in three bytes; codes below 0x20 are
// letters (code + 0x40). An incomplete last group gives one character a byte.
std::wstring DecodePackedAscii(const uint8_t* bytes, std::size_t count);
// The tag of a command-13 answer (long frame, at least 32 bytes).
std::optional<std::wstring> PackedTagOfAnswer(const uint8_t* answer, std::size_t length);
// The 8-bit long tag of a command-20 answer (at least 43 bytes), up to the
// first zero byte; the caller converts it from the system code page.
std::optional<std::string> LongTagOfAnswer(const uint8_t* answer, std::size_t length);

// Progress of the page's poll (counted against 64 addresses) and of a
// frame's scan (the k-th of n addresses, counting from 1).
int PollProgress(int address);
int ListProgress(std::size_t k, std::size_t n);

// The hardware revision as the scan documents give it: "%u.%u" read back
// as a number (5 and 2 give 5.2).
double HardwareRevisionNumber(uint8_t hardwareRevision, uint8_t physicalSignaling);

// The FDT scan request.
struct ScanAddressRange {
    std::wstring begin;
    bool hasEnd = false;
    std::wstring end;
};
enum ScanMode : int32_t { kScanModeNone = 0, kScanModeAll = 1, kScanModeAskUser = 2 };
struct ScanRequestModel {
    bool hasRanges = false;
    std::wstring rangesCategory;
    std::vector<ScanAddressRange> ranges;
    bool hasMode = false;
    int32_t mode = kScanModeNone;
    std::wstring modeCategory;
};
// "allAddresses" 1, "openGUI" 2, anything else 0 (case-sensitive).
int32_t ScanModeOfWord(std::wstring_view word);
// The leading decimal digits' value (0 without any; saturates).
int64_t LeadingDecimal(std::wstring_view text);
// Addresses of the ranges in the order of their first appearance: a range
// whose begin is outside 0..63 or whose end is above 63 is skipped; a range
// without an end runs to 63.
std::vector<uint8_t> RangeAddresses(const std::vector<ScanAddressRange>& ranges);
// first..last, both in 0..63 with first <= last; empty otherwise.
std::vector<uint8_t> AddressSpan(int64_t first, int64_t last);

// The frame's device list for child addresses.
enum DeviceListError : int32_t {
    kListOk = 0,
    kListFailedToSet = 1,
    kListFailedDuplicateAddress = 2,
    kListCancelled = 3,
    kListDtmSpecificError = 4,
};
enum ShowUserInterface : int32_t { kNoUserInterface = 0, kOpenUserInterface = 1, kSetNextValidAddress = 2 };
struct DeviceListEntry {
    std::wstring systemTag;
    bool hasErrorInfo = false;
    int32_t errorInfo = kListOk;
    bool hasErrorDescription = false;
    std::wstring errorDescription;
    std::vector<std::wstring> busAddresses;
};
struct DeviceListModel {
    bool hasShowUserInterface = false;
    int32_t showUserInterface = kNoUserInterface;
    bool hasErrorInfo = false;
    int32_t errorInfo = kListOk;
    bool hasErrorDescription = false;
    std::wstring errorDescription;
    std::vector<DeviceListEntry> entries;
};
// Words of the codes; null for a code without one.
const wchar_t* ErrorInfoWord(int32_t code);
const wchar_t* ShowUserInterfaceWord(int32_t code);
// The code of a word: the error words give 0 for an unknown word; the
// user-interface words give nothing for one.
int32_t ErrorInfoOfWord(std::wstring_view word);
std::optional<int32_t> ShowUserInterfaceOfWord(std::wstring_view word);
// The list reports the first entry that failed, unless it carried a code.
void CollectListError(DeviceListModel& list);
// A requested bus address: its value when it is a number in 0..63.
std::optional<uint8_t> RequestedAddress(std::wstring_view text);

// The lowest address 0..63 that no child uses (255 means none); nothing when
// all are used.
std::optional<uint8_t> NextFreeAddress(const std::vector<uint8_t>& used);
// The addresses a child is offered in turn until it accepts one: with
// setNextValidAddress the lowest free one, else the requested ones up to the
// first that is no address. (With openUserInterface the user picks instead.)
std::vector<uint8_t> OfferedAddresses(int32_t mode, const std::vector<std::wstring>& requested,
                                      const std::vector<uint8_t>& used);

// Results of an address change.
inline constexpr uint32_t kAddressInUse = 0xD0120001u;
inline constexpr uint32_t kNoDeviceAtSource = 0xD0120002u;
inline constexpr uint32_t kChangeFailed = 0xD0120003u;
inline constexpr uint32_t kNotFoundAtTarget = 0xD0120004u;
inline constexpr uint32_t kDeviceConnected = 0xD0120005u;
// Two command-0 answers of the same device before and after a change: equal
// length and equal bytes 6 to 17.
bool SameIdentity(const uint8_t* before, std::size_t beforeLength, const uint8_t* after, std::size_t afterLength);

// The names' own texts when the code tables cannot answer.
uint16_t DeviceTypeCode(uint8_t manufacturerId, uint8_t deviceType);
std::wstring ManufacturerFallback(uint8_t manufacturerId);
std::wstring DeviceTypeFallback(uint8_t manufacturerId, uint8_t deviceType);

}  // namespace hartch
