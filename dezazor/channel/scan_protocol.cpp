/*
 * Decodes the answers of a bus scan and works out which poll addresses to scan or offer. Address
 * texts pass through LeadingDecimal and are then checked against kHighestPollAddress. Answers are
 * read at fixed byte positions after a length test, and a refusal comes back as false or an empty
 * optional. The code and word functions translate between the device-list documents and their
 * numbers. No state is kept, so calls may come in any order.
 */
#include "scan_protocol.h"

#include <cstdlib>
#include <string>

#include "hart_channel_protocol.h"

namespace hartch {

bool ParsePollAnswer(const uint8_t* answer, std::size_t length, uint8_t address, ScanRecord& record) {
    // The minimum has to cover byte 17, the last one read below.
    if (answer == nullptr || length < kPollAnswerMinimum) return false;
    // The address argument is not masked, so a value above 63 matches no answer.
    if (answer[0] != 0x06 || (answer[1] & 0x3F) != address) return false;
    // Byte 10 is the universal revision. Poll addresses above 15 exist only from HART 6 on, so an
    // older device cannot rightly answer there.
    if (address > 15 && answer[10] < 6) return false;
    // Reset only after all tests, so a refused answer leaves the record alone. An accepted one
    // also clears the tag, which therefore has to be filled in afterwards.
    record = ScanRecord{};
    record.pollAddress = address;
    record.manufacturerId = answer[7];
    record.deviceType = answer[8];
    record.requiredPreambles = ClampPreambles(answer[9]);
    record.universalRevision = answer[10];
    record.deviceRevision = answer[11];
    record.softwareRevision = answer[12];
    // One byte holds both values: 0x29 gives hardware revision 5 and signalling 1.
    record.hardwareRevision = static_cast<uint8_t>(answer[13] >> 3);
    record.physicalSignaling = static_cast<uint8_t>(answer[13] & 0x07);
    record.flags = answer[14];
    record.deviceId[0] = answer[15];
    record.deviceId[1] = answer[16];
    record.deviceId[2] = answer[17];
    record.uniqueDeviceId = uint32_t(answer[15]) << 16 | uint32_t(answer[16]) << 8 | answer[17];
    return true;
}

std::wstring DecodePackedAscii(const uint8_t* bytes, std::size_t count) {
    std::wstring out;
    if (bytes == nullptr) return out;
    // Six-bit codes below 0x20 stand for 0x40 to 0x5F, so 1 becomes "A". The others, blank and
    // digits among them, keep their value.
    auto put = [&out](unsigned code) { out.push_back(static_cast<wchar_t>(code < 0x20 ? code + 0x40 : code)); };
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        // Three bytes carry four characters, highest bits first: 04 20 C4 splits into 1, 2, 3, 4
        // and gives "ABCD".
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) put((v >> shift) & 0x3F);
    }
    // An incomplete group: one character for each byte read, from the bits so far.
    if (i < count) {
        uint32_t v = 0;
        const std::size_t rest = count - i;
        // Missing bytes count as zero. A single remaining 04 gives "A", and 04 20 gives "AB".
        for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < rest ? bytes[i + k] : 0);
        for (std::size_t k = 0; k < rest; ++k) put((v >> (18 - 6 * k)) & 0x3F);
    }
    return out;
}

std::optional<std::wstring> PackedTagOfAnswer(const uint8_t* answer, std::size_t length) {
    if (answer == nullptr || length < kCommand13AnswerMinimum) return std::nullopt;
    // Six packed bytes make exactly eight characters. Padding blanks are kept, so a caller that
    // wants a bare tag has to trim it.
    return DecodePackedAscii(answer + 10, 6);
}

std::optional<std::string> LongTagOfAnswer(const uint8_t* answer, std::size_t length) {
    if (answer == nullptr || length < kCommand20AnswerMinimum) return std::nullopt;
    std::string tag;
    // The tag takes up to 32 bytes and ends early at a zero byte, so a full-length tag needs no
    // terminator.
    for (std::size_t i = 10; i < 42 && answer[i] != 0; ++i) tag.push_back(static_cast<char>(answer[i]));
    return tag;
}

// Address 0 gives 1, 31 gives 50 and 63 gives 100.
int PollProgress(int address) { return (address * 100 + 100) / 64; }

// An empty list counts as finished, which also avoids a division by zero. Multiplying first keeps
// the fraction: 1 of 3 gives 33.
int ListProgress(std::size_t k, std::size_t n) { return n == 0 ? 100 : static_cast<int>((100 * k) / n); }

double HardwareRevisionNumber(uint8_t hardwareRevision, uint8_t physicalSignaling) {
    // The signalling value becomes the digits after the point: 5 and 1 give 5.1.
    const std::string text = std::to_string(hardwareRevision) + "." + std::to_string(physicalSignaling);
    return std::strtod(text.c_str(), nullptr);
}

int32_t ScanModeOfWord(std::wstring_view word) {
    if (word == L"allAddresses") return kScanModeAll;
    if (word == L"openGUI") return kScanModeAskUser;
    return kScanModeNone;
}

int64_t LeadingDecimal(std::wstring_view text) {
    // Reads like atoi: " 12x" gives 12, "-3" gives -3, and a text without digits gives 0, which is
    // itself a poll address.
    std::size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        // Further digits are ignored once the value reaches 10^12, so it cannot overflow. It is
        // still far above any address, and the callers' range tests reject it.
        if (value < 1000000000000LL) value = value * 10 + (text[i] - L'0');
    }
    return negative ? -value : value;
}

namespace {
void AppendOnce(std::vector<uint8_t>& list, uint8_t address) {
    for (uint8_t a : list)
        if (a == address) return;
    list.push_back(address);
}
}  // namespace

std::vector<uint8_t> RangeAddresses(const std::vector<ScanAddressRange>& ranges) {
    std::vector<uint8_t> out;
    for (const ScanAddressRange& r : ranges) {
        const int64_t begin = LeadingDecimal(r.begin);
        // A range with a bad limit is skipped by itself, and the other ranges still count.
        if (begin < 0 || begin > kHighestPollAddress) continue;
        // Without an end the range runs to the highest address.
        const int64_t end = r.hasEnd ? LeadingDecimal(r.end) : kHighestPollAddress;
        if (end > kHighestPollAddress) continue;
        // An end below the begin adds nothing. Overlaps are merged in order of first appearance: 0
        // to 3 and 2 to 5 give 0, 1, 2, 3, 4, 5.
        for (int64_t a = begin; a <= end; ++a) AppendOnce(out, static_cast<uint8_t>(a));
    }
    return out;
}

std::vector<uint8_t> AddressSpan(int64_t first, int64_t last) {
    std::vector<uint8_t> out;
    // The span is refused as a whole instead of being cut to the valid addresses.
    if (first < 0 || first > last || last > kHighestPollAddress) return out;
    for (int64_t a = first; a <= last; ++a) out.push_back(static_cast<uint8_t>(a));
    return out;
}

// Null marks an unknown code, which DeviceListDocument reports as kBadCode.
const wchar_t* ErrorInfoWord(int32_t code) {
    switch (code) {
        case kListOk: return L"ok";
        case kListFailedToSet: return L"failedToSet";
        case kListFailedDuplicateAddress: return L"failedDuplicateAddress";
        case kListCancelled: return L"cancelled";
        case kListDtmSpecificError: return L"dtmSpecificError";
        default: return nullptr;
    }
}

const wchar_t* ShowUserInterfaceWord(int32_t code) {
    switch (code) {
        case kNoUserInterface: return L"noUserInterface";
        case kOpenUserInterface: return L"openUserInterface";
        case kSetNextValidAddress: return L"setNextValidAddress";
        default: return nullptr;
    }
}

int32_t ErrorInfoOfWord(std::wstring_view word) {
    // Each code between the two limits needs a word in ErrorInfoWord, because a comparison with
    // null is not allowed. An unknown word is read as kListOk.
    for (int32_t code = kListOk; code <= kListDtmSpecificError; ++code)
        if (word == ErrorInfoWord(code)) return code;
    return kListOk;
}

std::optional<int32_t> ShowUserInterfaceOfWord(std::wstring_view word) {
    for (int32_t code = kNoUserInterface; code <= kSetNextValidAddress; ++code)
        if (word == ShowUserInterfaceWord(code)) return code;
    return std::nullopt;
}

void CollectListError(DeviceListModel& list) {
    // The first failing entry decides, and an error already set on the list is kept. The flag is
    // set even when all is well, so "ok" gets written too.
    for (const DeviceListEntry& e : list.entries)
        if (list.errorInfo == kListOk && e.errorInfo != kListOk) list.errorInfo = e.errorInfo;
    list.hasErrorInfo = true;
}

std::optional<uint8_t> RequestedAddress(std::wstring_view text) {
    const int64_t value = LeadingDecimal(text);
    // After this test the value fits a byte: "12" is accepted, "64" and "-1" are not.
    if (value < 0 || value > kHighestPollAddress) return std::nullopt;
    return static_cast<uint8_t>(value);
}

std::optional<uint8_t> NextFreeAddress(const std::vector<uint8_t>& used) {
    // One place for each address from 0 to 63, so kHighestPollAddress must not go beyond 63. Used
    // addresses above the limit are ignored.
    bool taken[64] = {};
    for (uint8_t a : used)
        if (a <= kHighestPollAddress) taken[a] = true;
    for (uint8_t a = 0; a <= kHighestPollAddress; ++a)
        if (!taken[a]) return a;
    return std::nullopt;
}

std::vector<uint8_t> OfferedAddresses(int32_t mode, const std::vector<std::wstring>& requested,
                                      const std::vector<uint8_t>& used) {
    std::vector<uint8_t> offered;
    // In this mode the requested texts play no part. The lowest free address is offered, so 0, 1
    // and 3 in use give 2, and nothing is offered when all are taken.
    if (mode == kSetNextValidAddress) {
        if (const auto address = NextFreeAddress(used)) offered.push_back(*address);
        return offered;
    }
    for (const std::wstring& text : requested) {
        const auto address = RequestedAddress(text);
        // Reading stops at the first unusable text: "3", "70", "5" offers only 3. Duplicates and
        // addresses in use are not filtered out here.
        if (!address) break;
        offered.push_back(*address);
    }
    return offered;
}

bool SameIdentity(const uint8_t* before, std::size_t beforeLength, const uint8_t* after, std::size_t afterLength) {
    if (before == nullptr || after == nullptr || beforeLength != afterLength || beforeLength < 18) return false;
    // Compares the command-0 data of two short answers up to the device id. The address and status
    // bytes lie before it, so a device still matches after its poll address has changed.
    for (std::size_t i = 6; i <= 17; ++i)
        if (before[i] != after[i]) return false;
    return true;
}

uint16_t DeviceTypeCode(uint8_t manufacturerId, uint8_t deviceType) {
    // The manufacturer id is the high byte: 0x26 and 0x06 give 0x2606. The largest result, 65535,
    // just fits.
    return static_cast<uint16_t>(manufacturerId * 256 + deviceType);
}

std::wstring ManufacturerFallback(uint8_t manufacturerId) { return L"code = " + std::to_wstring(manufacturerId); }

std::wstring DeviceTypeFallback(uint8_t manufacturerId, uint8_t deviceType) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    const uint16_t code = DeviceTypeCode(manufacturerId, deviceType);
    std::wstring out = L"code = 0x";
    // Always writes four digits, so manufacturer 0 with type 5 gives "code = 0x0005".
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(code >> shift) & 0xF]);
    return out;
}

}  // namespace hartch
