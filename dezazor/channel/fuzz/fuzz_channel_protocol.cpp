// The HART channel's readers of outside bytes and texts: command-0 answers,
// burst frames (byte count against the frame), hexadecimal byte arrays and
// the documents built from what they read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../hart_channel_protocol.h"
#include "../scan_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace hartch;
    DeviceIdentity identity;
    ParseCommand0Answer(data, size, false, identity);
    ParseCommand0Answer(data, size, true, identity);
    BurstFrame burst;
    if (ParseBurstFrame(data, size, burst)) {
        if (burst.statusAndData.size() + 9 > size) __builtin_trap();
        if (burst.statusAndData.size() > 1)
            BurstResponse(burst.command, L"ref", burst.statusAndData.data(), burst.statusAndData.size());
    }
    if (size > 10 && size <= kAnswerBuffer) DataExchangeResponse(data[6], L"ref", data, size);
    std::wstring text(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
    Bytes bytes;
    if (ParseHexText(text, bytes) && HexText(bytes.data(), bytes.size()).size() != text.size()) __builtin_trap();
    const std::wstring_view descriptor(text);
    const std::wstring doc = CommunicationErrorDocument(static_cast<int>(size % 12), text, 0x80004005u, &descriptor);
    // Escaped texts never end an attribute early.
    const std::wstring escaped = EscapeAttribute(text);
    if (escaped.find(L'"') != std::wstring::npos || escaped.find(L'<') != std::wstring::npos) __builtin_trap();
    (void)doc;
    // Poll answers and the tags read after them.
    for (uint8_t address : {uint8_t(0), uint8_t(size > 1 ? data[1] & 0x3F : 0)}) {
        ScanRecord record;
        if (ParsePollAnswer(data, size, address, record) && (record.pollAddress != address || size < 19))
            __builtin_trap();
    }
    if (auto tag = PackedTagOfAnswer(data, size); tag && tag->size() != 8) __builtin_trap();
    if (auto tag = LongTagOfAnswer(data, size); tag && tag->size() > 32) __builtin_trap();
    const std::wstring packed = DecodePackedAscii(data, size);
    if (packed.size() != size / 3 * 4 + size % 3) __builtin_trap();
    ScanAddressRange range{text, size % 2 == 0, text};
    for (uint8_t a : RangeAddresses({range}))
        if (a > 63) __builtin_trap();
    return 0;
}
