/*
 * Builds HART request frames, reads answers and burst frames, and writes the FDT documents that
 * report them. Nothing is kept between calls: a reader checks the length, then copies fields into
 * the caller's structure, while a document function escapes its texts, turns its numbers into text
 * and hands both to one template filler. Burst data passes from ParseBurstFrame to BurstResponse,
 * and a long answer goes to DataExchangeResponse as raw bytes. Those two writers index the status
 * bytes directly, so the caller has to check the length before the call.
 */
#include "hart_channel_protocol.h"

#include "ParameterDocument.h"

#include <cstdio>
#include <initializer_list>

namespace hartch {
namespace {

// HART's check byte, the exclusive-or of the bytes so far. The bytes 02 80 00 00 give 82, and an
// empty vector gives 0.
uint8_t Xor(const Bytes& bytes) {
    uint8_t x = 0;
    for (uint8_t b : bytes) x ^= b;
    return x;
}

// The template with each "%s", "%d" or "%u" replaced by the next argument.
std::wstring Fill(std::wstring_view tmpl, std::initializer_list<std::wstring_view> args) {
    // The argument views may point into temporary strings of the caller's expression. These live
    // until the call ends, so the text is copied here and no view may be kept.
    std::wstring out;
    out.reserve(tmpl.size() + 64);
    auto arg = args.begin();
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        // A percent sign is copied as it stands when it comes last, when another character follows
        // it or when the arguments have run out. The three markers act alike, because numbers
        // arrive already turned into text.
        if (tmpl[i] == L'%' && i + 1 < tmpl.size() &&
            (tmpl[i + 1] == L's' || tmpl[i + 1] == L'd' || tmpl[i + 1] == L'u') && arg != args.end()) {
            // Only the template is scanned, not the inserted argument, so a tag that contains "%s"
            // comes out unchanged and takes no later argument.
            out.append(*arg++);
            ++i;
        } else {
            out.push_back(tmpl[i]);
        }
    }
    return out;
}

std::wstring Num(long long v) { return std::to_wstring(v); }

std::wstring DataPart(const uint8_t* data, std::size_t count) {
    // Without data the place in the document gets a single blank instead of an element with an
    // empty byteArray. The result is markup, so callers insert it without escaping.
    if (count == 0) return L" ";
    return L"<fdt:CommunicationData byteArray=\"" + HexText(data, count) + L"\" />\n";
}

}  // namespace

bool BuildLongFrame(bool primaryMaster, uint8_t command, uint8_t manufacturerId, uint8_t deviceType,
                    const uint8_t deviceId[3], const uint8_t* data, std::size_t count, Bytes& frame) {
    // The limit lets the count fit its single byte and keeps the whole frame within 255 bytes (246
    // + 9). A null data pointer is accepted only with a count of 0. On refusal the caller's frame
    // keeps its old content.
    if (count > kMaxFrameData || (count != 0 && data == nullptr)) return false;
    // data must not point into frame, since the old content is dropped before the data is copied.
    frame.clear();
    // The nine bytes around the data are the delimiter, five address bytes, the command, the byte
    // count and the check byte.
    frame.reserve(count + 9);
    frame.push_back(0x82);
    // Bit 7 marks the primary master and the low six bits carry the manufacturer id. An id of 0xE0
    // sent by the primary master gives 0xA0.
    frame.push_back(static_cast<uint8_t>((primaryMaster ? 0x80 : 0) | (manufacturerId & 0x3F)));
    frame.push_back(deviceType);
    frame.insert(frame.end(), deviceId, deviceId + 3);
    frame.push_back(command);
    frame.push_back(static_cast<uint8_t>(count));
    if (count != 0) frame.insert(frame.end(), data, data + count);
    // Has to come last, because the check byte covers everything pushed before it.
    frame.push_back(Xor(frame));
    return true;
}

Bytes ShortCommand0(bool primaryMaster, uint8_t address) {
    // The two zeros are command 0 and a byte count of 0. Address 5 from the primary master gives
    // 02 85 00 00 and the check byte 87. An address above 63 loses its upper bits, so 64 would
    // poll address 0.
    Bytes frame{0x02, static_cast<uint8_t>((primaryMaster ? 0x80 : 0) | (address & 0x3F)), 0, 0};
    frame.push_back(Xor(frame));
    return frame;
}

std::string ModemDescriptor(uint8_t kind, uint32_t id) {
    // Zero-filled, so a kind without a case below returns an empty string.
    char text[50] = {};
    switch (kind) {
        case 1:
            // The width is a minimum: 0x1A prints as 001A, while 0x12345 prints all five digits.
            std::snprintf(text, sizeof text, "qxVKT USB: %04X", id);
            break;
        case 4:
            // The top byte and the low 24 bits are printed apart: 0x0A001234 becomes 0A-001234.
            std::snprintf(text, sizeof text, "the Kelo Stick: %02X-%06X", id >> 24, id & 0xFFFFFF);
            break;
        case 5:
            std::snprintf(text, sizeof text, "the Kelo Drimvale: COM%u", id);
            break;
        case 7:
            // Bit 31 of the id chooses the split. 0x80011234 prints as 8001-1234, while 0x01001234
            // prints as 01-001234.
            if (id & 0x80000000u)
                std::snprintf(text, sizeof text, "the Kelo Drimvale: %04X-%04X", id >> 16, id & 0xFFFF);
            else
                std::snprintf(text, sizeof text, "the Kelo Drimvale: %02X-%06X", id >> 24, id & 0xFFFFFF);
            break;
        default:
            break;
    }
    return text;
}

bool ParseCommand0Answer(const uint8_t* answer, std::size_t length, bool longFrame, DeviceIdentity& identity) {
    const std::size_t need = longFrame ? kLongCommand0Answer : kShortCommand0Answer;
    // The last byte read is d[11], byte 17 of a short answer or 21 of a long one, and the minimum
    // also counts the check byte after it. The delimiter is not examined, so longFrame must match
    // the kind of answer given. On false the identity is left as it was.
    if (answer == nullptr || length < need) return false;
    // Command-0 data begins at byte 6 (short) or byte 10 (long); its first byte is 254.
    const uint8_t* d = answer + (longFrame ? 10 : 6);
    identity.manufacturerId = d[1];
    identity.deviceType = d[2];
    identity.preambles = d[3];
    identity.universalRevision = d[4];
    identity.deviceRevision = d[5];
    identity.softwareRevision = d[6];
    identity.hardwareSignalling = d[7];
    identity.flags = d[8];
    identity.deviceId[0] = d[9];
    identity.deviceId[1] = d[10];
    identity.deviceId[2] = d[11];
    return true;
}

bool ShortCommand0AnswerBelongs(const uint8_t* answer, std::size_t length, uint8_t address) {
    // Only the low six bits of the address byte are compared, because the upper two carry the
    // master and burst flags.
    return answer != nullptr && length >= 3 && answer[0] == 0x06 && (answer[1] & 0x3F) == (address & 0x3F) &&
           answer[2] == 0;
}

bool LongAnswerBelongs(const uint8_t* answer, std::size_t length, uint8_t command, uint8_t manufacturerId,
                       uint8_t deviceType, const uint8_t deviceId[3]) {
    // Eight bytes reach as far as the byte count at index 7. The status byte after it needs its
    // own length test below.
    if (answer == nullptr || length < 8 || answer[0] != 0x86) return false;
    // The manufacturer id is cut to six bits on both sides, since the frame carries no more of it.
    // The device type and the three id bytes must match in full.
    if ((answer[1] & 0x3F) != (manufacturerId & 0x3F) || answer[2] != deviceType || answer[3] != deviceId[0] ||
        answer[4] != deviceId[1] || answer[5] != deviceId[2])
        return false;
    // An error answer is accepted whatever command it names: a byte count of 2 with a first status
    // byte of 0x88 belongs to the request from that device. The length test stands before the read
    // of byte 8.
    const bool errorAnswer = answer[7] == 2 && length >= 9 && (answer[8] & 0x80) != 0;
    return answer[6] == command || errorAnswer;
}

uint8_t ClampPreambles(uint8_t preambles) {
    if (preambles < 5) return 5;
    if (preambles > 20) return 20;
    return preambles;
}

bool ParseBurstFrame(const uint8_t* frame, std::size_t length, BurstFrame& burst) {
    // Eleven bytes are the least that hold the eight header bytes, two status bytes and the check
    // byte.
    if (frame == nullptr || length <= 10) return false;
    // Bit 7 means a long address, and bit 0 tells a burst from the request (0x82) and answer
    // (0x86) delimiters, which both have it clear.
    if ((frame[0] & 0x81) != 0x81) return false;
    // The master and burst flags are removed, so one device gives the same source bytes whichever
    // master its frame addresses.
    burst.source[0] = frame[1] & 0x3F;
    for (int i = 1; i < 5; ++i) burst.source[i] = frame[1 + i];
    // Bytes 26 01 02 03 become 0x26010203. The manufacturer id is not part of the word.
    burst.deviceWord = uint32_t(frame[2]) << 24 | uint32_t(frame[3]) << 16 | uint32_t(frame[4]) << 8 | frame[5];
    burst.command = frame[6];
    // Status and data lie between the byte count and the checksum.
    std::size_t count = frame[7];
    const std::size_t received = length - 9;
    // A frame of 12 bytes leaves room for 3, so a stated count of 200 is cut to 3. A stated count
    // of 0 or 1 is kept and still returns true, so callers must test the size before they use
    // BurstResponse.
    if (count > received) count = received;
    burst.statusAndData.assign(frame + 8, frame + 8 + count);
    return true;
}

std::wstring EscapeAttribute(std::wstring_view text) { return paramdoc::EscapeOutsideAttribute(text); }

std::wstring HexText(const uint8_t* bytes, std::size_t count) {
    static const wchar_t digits[] = L"0123456789ABCDEF";
    std::wstring out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

bool ParseHexText(std::wstring_view text, Bytes& bytes) {
    // Cleared before the first test, so a failed call leaves no bytes from an earlier one. An
    // empty text succeeds and gives no bytes.
    bytes.clear();
    if (text.size() % 2) return false;
    // Both letter cases are read, but HexText writes capitals, so "3f" comes back as "3F" after a
    // round trip.
    auto value = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'A' && c <= L'F') return c - L'A' + 10;
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        return -1;
    };
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        // The even length checked above makes the second index valid in each round.
        const int hi = value(text[i]), lo = value(text[i + 1]);
        if (hi < 0 || lo < 0) {
            bytes.clear();
            return false;
        }
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

const wchar_t* CommErrorText(int kind) {
    // The position in the table is the CommError value, so the order has to follow that
    // enumeration. Index 10 has no enumerator and gives the same word as 8.
    static const wchar_t* const texts[] = {L"abort",          L"busy",    L"invalidCommunicationReference",
                                           L"noConnection",   L"noParallelServices",
                                           L"noPendingRequest", L"unknownError", L"timeout",
                                           L"dtmSpecific",    L"notSupportedFeature", L"dtmSpecific"};
    if (kind < 0 || kind > 10) return L"unknownError";
    return texts[kind];
}

std::wstring CommunicationErrorDocument(int kind, std::wstring_view tag, uint32_t errorCode,
                                        const std::wstring_view* descriptor) {
    wchar_t code[32];
    std::swprintf(code, 32, L"(error 0x%08X)", errorCode);
    // Without a descriptor the text is only the code, such as "(error 0x80004005)". With one, the
    // code follows after a blank, and the joined text is escaped as a whole below.
    std::wstring text = descriptor ? std::wstring(*descriptor) + L" " + code : std::wstring(code);
    return Fill(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                L"\txmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\t<fdt:CommunicationError "
                L"\t\tcommunicationError=\"%s\" \t\ttag=\"%s\" descriptor=\"%s\" /></FDT>",
                {CommErrorText(kind), EscapeAttribute(tag), EscapeAttribute(text)});
}

std::wstring ConnectResponse(std::wstring_view tag, int preambleCount, bool primaryMaster,
                             std::wstring_view reference, uint8_t manufacturerId, uint8_t deviceType,
                             const uint8_t deviceId[3], uint8_t shortAddress) {
    // Arguments are matched to markers by position alone. Moving or adding an attribute means
    // changing the argument list in the same way, or values land in the wrong attributes.
    return Fill(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                L"xmlns:fdt =\"x-schema:FDTDataTypesSchema.xml\"><ConnectResponse fdt:tag=\"%s\" "
                L"preambleCount=\"%d\" primaryMaster=\"%d\" communicationReference=\"%s\"><LongAddress "
                L"manufacturerId=\"%d\" deviceTypeId=\"%d\" address1=\"%d\" address2=\"%d\" address3=\"%d\" />"
                L"<ShortAddress shortAddress   =\"%d\" /></ConnectResponse></FDT>",
                {EscapeAttribute(tag), Num(preambleCount), Num(primaryMaster ? 1 : 0), EscapeAttribute(reference),
                 Num(manufacturerId), Num(deviceType), Num(deviceId[0]), Num(deviceId[1]), Num(deviceId[2]),
                 Num(shortAddress)});
}

std::wstring DisconnectResponse(std::wstring_view reference) {
    return Fill(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DisconnectResponse communicationReference =\"%s\" "
                L"/></FDT>",
                {EscapeAttribute(reference)});
}

std::wstring DataExchangeResponse(uint8_t command, std::wstring_view reference, const uint8_t* answer,
                                  std::size_t length) {
    // These reads need at least ten bytes, and no test is made here.
    const uint8_t byteCount = answer[7], responseCode = answer[8], status = answer[9];
    std::wstring data = L" ";
    // The byte count includes the two status bytes, and a complete frame is nine bytes longer than
    // that count. With a count of 7, sixteen bytes must be present and five are written as data.
    // When the answer is shorter, the data is left out entirely, where ParseBurstFrame would cut
    // it instead.
    if (byteCount > 2 && length >= std::size_t(byteCount) + 9u) data = DataPart(answer + 10, byteCount - 2u);
    // The marker after "Comm" completes an element name: CommunicationStatus when bit 7 of the
    // response code is set, CommandResponse otherwise.
    return Fill(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><DataExchangeResponse commandNumber=\"%d\" "
                L"communicationReference=\"%s\">%s<Status deviceStatus=\"%d\"><Comm%s value=\"%d\" /></Status>"
                L"</DataExchangeResponse></FDT>",
                {Num(command), EscapeAttribute(reference), data, Num(status),
                 (responseCode & 0x80) ? L"unicationStatus" : L"andResponse", Num(responseCode)});
}

std::wstring SubscribeResponse(std::wstring_view reference, bool burstModeDetected) {
    return Fill(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><SubscribeResponse communicationReference=\"%s\" "
                L"burstModeDetected=\"%u\" /></FDT>",
                {EscapeAttribute(reference), Num(burstModeDetected ? 1 : 0)});
}

std::wstring UnsubscribeResponse(std::wstring_view reference) {
    return Fill(L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"><UnsubscribeResponse communicationReference=\"%s\" "
                L"/></FDT>",
                {EscapeAttribute(reference)});
}

std::wstring BurstResponse(uint8_t command, std::wstring_view reference, const uint8_t* statusAndData,
                           std::size_t count) {
    const uint8_t responseCode = statusAndData[0], status = statusAndData[1];
    // The status bytes are written as their own element, so only what follows them counts as data.
    // Exactly two bytes give a blank.
    const std::wstring data = count > 2 ? DataPart(statusAndData + 2, count - 2) : std::wstring(L" ");
    return Fill(L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:FDTHARTCommunicationSchema.xml\" "
                L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" schemaVersion=\"1.21\">\n<DataExchangeResponse "
                L"commandNumber=\"%u\" communicationReference=\"%s\" burstFrame=\"1\">\n%s<Status "
                L"deviceStatus=\"%u\">\n  <%s value=\"%u\" />\n</Status>\n</DataExchangeResponse>\n</FDT>",
                {Num(command), EscapeAttribute(reference), data, Num(status),
                 (responseCode & 0x80) ? L"CommunicationStatus" : L"CommandResponse", Num(responseCode)});
}

std::wstring ParentVersionDocument() {
    // The text is fixed and reports FDT version 1.2.1, one attribute for each part.
    return L"<?xml version=\"1.0\"?><FDT xmlns=\"x-schema:FDTConnectResponseSchema.xml\" "
           L"xmlns:fdtvers=\"x-schema:DTMInformationSchema.xml\" xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" "
           L"xmlns:fdtappid=\"x-schema:FDTApplicationIdSchema.xml\"><ParentVersion><fdtvers:FDTVersion major=\"1\" "
           L"minor=\"2\" release=\"1\" build=\"0\" /></ParentVersion></FDT>";
}

std::wstring ChannelParametersDocument(std::wstring_view name, std::wstring_view vendor, int major, int minor,
                                       std::wstring_view date, std::wstring_view tag, std::wstring_view id) {
    // The version attribute joins two markers with a dot, so major 1 and minor 20 give "1.20".
    return Fill(L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:FDTBasicChannelParameterSchema.xml\"\n"
                L"     xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\">\n    <FDTChannelType>\n"
                L"    <fdt:VersionInformation\n        name=\"%s\"\n        vendor=\"%s\"\n"
                L"        version=\"%d.%d\"\n        date=\"%s\"/>\n    </FDTChannelType>\n    <FDTBasicChannel\n"
                L"        fdt:tag=\"%s\"\n        fdt:id=\"%s\" />\n</FDT>",
                {EscapeAttribute(name), EscapeAttribute(vendor), Num(major), Num(minor), EscapeAttribute(date),
                 EscapeAttribute(tag), EscapeAttribute(id)});
}

std::wstring FailSafeDocument() {
    return L"<?xml version=\"1.0\"?> <FDT xmlns=\"x-schema:FDTFailSafeDataSchema.xml\" "
           L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\" >\n</FDT>";
}

std::wstring SupportedProtocolsDocument(const std::vector<BusCategory>& categories) {
    std::wstring entries;
    for (const BusCategory& c : categories) {
        // The name is escaped here because the finished attribute goes into the template as
        // markup. hasName separates a missing name from an empty one, which still writes an empty
        // busCategoryName.
        const std::wstring attribute =
            c.hasName ? L" busCategoryName=\"" + EscapeAttribute(c.name) + L"\" " : std::wstring(L" ");
        entries += Fill(L"<fdt:BusCategory busCategory =\"%s\" %s>%s</fdt:BusCategory>",
                        {EscapeAttribute(c.id), attribute,
                         L"<fdt:CommunicationTypeEntry communicationType=\"supported\" />"});
    }
    // The entries are already finished markup and must not be escaped again. With no categories
    // the BusCategories element holds only white space.
    return Fill(L"<?xml version=\"1.0\"?>\n<FDT xmlns=\"x-schema:DTMProtocolsSchema.xml\" \n\t "
                L"xmlns:fdt=\"x-schema:FDTDataTypesSchema.xml\"\n>\n\t<fdt:BusCategories>\n\t\t%s\n\t"
                L"</fdt:BusCategories>\n</FDT>\n",
                {entries});
}

std::wstring BusCategoryName(std::wstring_view description) {
    constexpr std::wstring_view prefix = L"FDT FIELDBUS ";
    const std::size_t at = description.find(prefix);
    // Text in front of the prefix is dropped along with it: "FDT FIELDBUS HART" gives "HART". A
    // description that is only the prefix, or lacks it, is returned whole.
    if (at != std::wstring_view::npos && description.size() > prefix.size())
        return std::wstring(description.substr(at + prefix.size()));
    return std::wstring(description);
}

}  // namespace hartch
