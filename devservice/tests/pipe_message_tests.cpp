/*
 * Checks the parser of configuration pipe messages without a pipe: byte buffers go in, a verdict
 * and the decoded fields come out. Well-formed messages come from the shared codec, so the parser
 * is held to the format the clients write. Malformed ones are either codec messages with bytes
 * patched afterwards or literals spelled out byte by byte. The limits are tested from both sides,
 * with the largest accepted value in one test and the first refused one in the table of another.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "../pipe_message.h"
#include "messages.h"

using namespace devsvc;
using namespace devtest;

namespace {

// Takes the length explicitly because the messages contain NULs and some must end without one,
// which strlen could not express.
std::vector<uint8_t> Bytes(const char* text, size_t n) { return std::vector<uint8_t>(text, text + n); }

std::vector<uint8_t> Dword(const char* key, const char* name, uint32_t type, uint32_t value) {
    return SetValueMessage(key, name, type, &value, 4);
}

// The size sent includes the NUL, so "123" travels as 4 bytes.
std::vector<uint8_t> Text(const char* key, const char* name, const std::string& text) {
    return SetValueMessage(key, name, kValueTypeString, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// For cases where only the verdict matters; the decoded fields are dropped.
PipeVerdict Parse(const std::vector<uint8_t>& m) {
    svcmsg::ServiceMessage r;
    return ParsePipeMessage(m.data(), m.size(), r);
}

}  // namespace

TEST(PipeMessage, AcceptsWhatTheClientsSend) {
    svcmsg::ServiceMessage r;
    auto del = KeyMessage(svcmsg::Command::DeleteKey, "7");
    // 16 bytes of command name with its NUL, then "7" and its NUL.
    ASSERT_EQ(del.size(), 18u);
    ASSERT_EQ(ParsePipeMessage(del.data(), del.size(), r), PipeVerdict::Accepted);
    EXPECT_EQ(r.command, svcmsg::Command::DeleteKey);
    EXPECT_EQ(r.key, "7");

    auto set = Dword("3", "USB-Id", kValueTypeDword, 0x12345678);
    // 15 bytes of command, 2 of key, 7 of value name, then type, size and data of 4 bytes each.
    // The patched messages below rely on this layout.
    ASSERT_EQ(set.size(), 36u);
    ASSERT_EQ(ParsePipeMessage(set.data(), set.size(), r), PipeVerdict::Accepted);
    EXPECT_EQ(r.command, svcmsg::Command::SetValue);
    EXPECT_EQ(r.key, "3");
    EXPECT_EQ(r.valueName, "USB-Id");
    EXPECT_EQ(r.type, kValueTypeDword);
    // The DWORD stays in the data as raw little-endian bytes; the parser does not convert it.
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));

    auto text = Text("239", "qxPlivark", "1A2B 3 4");
    ASSERT_EQ(ParsePipeMessage(text.data(), text.size(), r), PipeVerdict::Accepted);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data.data())), "1A2B 3 4");

    for (auto c : {svcmsg::Command::Renumerate, svcmsg::Command::Reinstall, svcmsg::Command::RemoveAll}) {
        auto m = PlainMessage(c);
        ASSERT_EQ(ParsePipeMessage(m.data(), m.size(), r), PipeVerdict::Accepted);
        EXPECT_EQ(r.command, c);
    }
    EXPECT_EQ(PlainMessage(svcmsg::Command::Renumerate).size(), 17u);
}

TEST(PipeMessage, AcceptedValuesAndLimits) {
    EXPECT_EQ(Parse(Dword("0", "SerialPort", kValueTypeDword, 0)), PipeVerdict::Accepted);
    // Both upper limits at once: 255 is the highest key and 256 the highest port. Port 0 is
    // accepted as well.
    EXPECT_EQ(Parse(Dword("255", "SerialPort", kValueTypeDword, 256)), PipeVerdict::Accepted);
    EXPECT_EQ(Parse(Dword("12", "PCI-Board", kValueTypeDword, 0xFFFFFFFF)), PipeVerdict::Accepted);
    // 49 characters and the NUL make 50 bytes, the longest stick text; the gateway text below ends
    // at 99 bytes in the same way. The table of refused messages has one byte more for each.
    EXPECT_EQ(Parse(Text("1", "HART-Stick", std::string(49, 'S'))), PipeVerdict::Accepted);
    EXPECT_EQ(Parse(Text("1", "HART-Drimvale", "COM12")), PipeVerdict::Accepted);
    EXPECT_EQ(Parse(Text("1", "qxPlivark", std::string(98, 'P'))), PipeVerdict::Accepted);
    EXPECT_EQ(Parse(KeyMessage(svcmsg::Command::CreateKey, "255")), PipeVerdict::Accepted);
}

struct BadMessage {
    const char* what;
    std::vector<uint8_t> message;
    PipeVerdict verdict;
};

TEST(PipeMessage, RefusesEverythingElse) {
    auto renumeratePlus = PlainMessage(svcmsg::Command::Renumerate);
    renumeratePlus.push_back('x');
    auto sizeTooBig = Dword("3", "USB-Id", kValueTypeDword, 1);
    // In a message with four data bytes the size field starts 8 bytes before the end, here at
    // offset 28, low byte first.
    sizeTooBig[sizeTooBig.size() - 8] = 5;  // size 5, four data bytes
    auto dataTooLong = Dword("3", "USB-Id", kValueTypeDword, 1);
    dataTooLong.push_back(0);  // size 4, five data bytes
    auto wrapSize = Dword("3", "USB-Id", kValueTypeDword, 1);
    // Added to the 32 bytes before the data in 32-bit arithmetic, this size wraps to 31, which
    // would pass for a length inside the message. The parser must compare without such a sum.
    for (int i = 0; i < 4; ++i) wrapSize[wrapSize.size() - 8 + i] = 0xFF;  // size 0xFFFFFFFF
    // The literal is split because "\012" would be read as one octal escape. The count of 18 stops
    // before the NUL that the compiler appends.
    auto keyWithoutNul = Bytes("qxVKT_CreateKey\0" "12", 18);
    // 24 bytes up to the end of the value name and 3 more, so the message breaks off inside the
    // type field.
    auto noTypeAndSize = Bytes("qxVKT_SetValue\0" "3\0" "USB-Id\0" "\4\0\0", 27);
    uint8_t fourBytes[4] = {1, 2, 3, 4};
    auto cutAt180 = Text("1", "qxPlivark", std::string(98, 'P'));
    // Pads the message without touching its size field, which still says 99. The expected verdict
    // is TooLong and not WrongLength, so the total length has to be checked before the fields.
    cutAt180.resize(kPipeMaxMessage + 10, 'P');
    // Sent below with 6 bytes, so the data does end in a NUL and only the one after "AB" makes it
    // invalid.
    std::string embeddedNul("AB\0CD", 5);

    // The verdict shows which check must catch a row, so a row should break just one rule where it
    // can. "USB-Id as text", for example, sends "123" with its NUL, 4 bytes as a DWORD has, and
    // only the type is wrong.
    std::vector<BadMessage> table = {
        {"under 4 bytes", Bytes("qxV", 3), PipeVerdict::TooShort},
        {"over 180 bytes", cutAt180, PipeVerdict::TooLong},
        {"unknown command", Bytes("qxVKT_Format\0", 13), PipeVerdict::UnknownCommand},
        {"command without NUL", Bytes("qxVKT_RemoveAll", 15), PipeVerdict::UnknownCommand},
        {"command in other case", Bytes("QXVKT_REMOVEALL\0", 16), PipeVerdict::UnknownCommand},
        {"renumerate plus one byte", renumeratePlus, PipeVerdict::WrongLength},
        {"key without NUL", keyWithoutNul, PipeVerdict::WrongLength},
        {"key plus a byte", [] { auto m = KeyMessage(svcmsg::Command::DeleteKey, "7"); m.push_back(0); return m; }(),
         PipeVerdict::WrongLength},
        {"size 5 with four data bytes", sizeTooBig, PipeVerdict::WrongLength},
        {"five data bytes with size 4", dataTooLong, PipeVerdict::WrongLength},
        {"size that would wrap", wrapSize, PipeVerdict::WrongLength},
        {"no type and size", noTypeAndSize, PipeVerdict::WrongLength},
        {"empty key", KeyMessage(svcmsg::Command::DeleteKey, ""), PipeVerdict::BadKey},
        {"leading zero", KeyMessage(svcmsg::Command::CreateKey, "007"), PipeVerdict::BadKey},
        {"number 256", KeyMessage(svcmsg::Command::CreateKey, "256"), PipeVerdict::BadKey},
        {"negative", KeyMessage(svcmsg::Command::CreateKey, "-1"), PipeVerdict::BadKey},
        {"path", KeyMessage(svcmsg::Command::DeleteKey, "..\\Enum"), PipeVerdict::BadKey},
        {"subkey", Dword("1\\2", "USB-Id", kValueTypeDword, 1), PipeVerdict::BadKey},
        {"blank", Dword(" 1", "USB-Id", kValueTypeDword, 1), PipeVerdict::BadKey},
        {"unknown value", Dword("1", "ImagePath", kValueTypeDword, 1), PipeVerdict::BadValueName},
        {"value name case", Dword("1", "usb-id", kValueTypeDword, 1), PipeVerdict::BadValueName},
        {"default value", Dword("1", "", kValueTypeDword, 1), PipeVerdict::BadValueName},
        {"USB-Id as text", Text("1", "USB-Id", "123"), PipeVerdict::BadValueType},
        {"text as DWORD", Dword("1", "HART-Stick", kValueTypeDword, 1), PipeVerdict::BadValueType},
        {"USB-Id of 2 bytes", SetValueMessage("1", "USB-Id", kValueTypeDword, fourBytes, 2),
         PipeVerdict::BadValueData},
        {"SerialPort 257", Dword("1", "SerialPort", kValueTypeDword, 257), PipeVerdict::BadValueData},
        {"text without NUL", SetValueMessage("1", "HART-Stick", kValueTypeString, "ABC", 3),
         PipeVerdict::BadValueData},
        {"empty text data", SetValueMessage("1", "HART-Stick", kValueTypeString, "", 0),
         PipeVerdict::BadValueData},
        {"text with embedded NUL",
         SetValueMessage("1", "HART-Stick", kValueTypeString, embeddedNul.c_str(), 6), PipeVerdict::BadValueData},
        {"stick text of 51 bytes", Text("1", "HART-Stick", std::string(50, 'S')), PipeVerdict::BadValueData},
        {"gateway text of 100 bytes", Text("1", "qxPlivark", std::string(99, 'P')), PipeVerdict::BadValueData},
    };
    for (const auto& bad : table) {
        svcmsg::ServiceMessage r;
        // A marker to prove that a refused message leaves the caller's result alone, even when the
        // fault is found after the key has been read.
        r.key = "untouched";
        EXPECT_EQ(ParsePipeMessage(bad.message.data(), bad.message.size(), r), bad.verdict)
            << bad.what << ": " << PipeVerdictText(ParsePipeMessage(bad.message.data(), bad.message.size(), r));
        EXPECT_EQ(r.key, "untouched") << bad.what;
    }
}

TEST(PipeMessage, CommandNameIsComparedWithItsNul) {
    // "qxVKT_SetValue" is a prefix of nothing else, but a longer name must not match a shorter one.
    auto m = Bytes("qxVKT_SetValueX\0", 16);
    EXPECT_EQ(Parse(m), PipeVerdict::UnknownCommand);
    // An empty vector may have a null data pointer, so the length must be checked before the first
    // byte is read.
    EXPECT_EQ(Parse({}), PipeVerdict::TooShort);
}
