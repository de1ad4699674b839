// Byte layout of values in the toolkit's streams (parameter blocks, the
// channel's and the DTM's data sets): a 16-bit type word followed by a fixed
// little-endian number or a counted UTF-16 text. Plain C++: the COM side maps
// values to VARIANTs (FdtStream.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fdtstream {

// Results, with the values of the matching HRESULTs.
inline constexpr int32_t kOk = 0;
inline constexpr int32_t kFail = static_cast<int32_t>(0x80004005);          // E_FAIL
inline constexpr int32_t kTooLong = static_cast<int32_t>(0x80070005);       // E_ACCESSDENIED
inline constexpr int32_t kBadType = static_cast<int32_t>(0x80020008);       // DISP_E_BADVARTYPE
inline constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000E);   // E_OUTOFMEMORY
inline constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);    // E_INVALIDARG

// Largest byte count of a counted text, terminator included.
inline constexpr uint32_t kMaxTextBytes = 0x100000;
// Largest data set taken through a property bag.
inline constexpr uint64_t kMaxDataSetBytes = 64u * 1024 * 1024;
// Largest number of characters a counted text can carry.
inline constexpr size_t kMaxTextChars = kMaxTextBytes / 2 - 1;

// Type words used by the layout.
inline constexpr uint16_t kEmpty = 0, kNull = 1, kI2 = 2, kI4 = 3, kR4 = 4, kR8 = 5, kCy = 6, kDate = 7,
                          kBstr = 8, kDispatch = 9, kError = 10, kBool = 11, kUnknown = 13, kI1 = 16,
                          kUI1 = 17, kUI2 = 18, kUI4 = 19, kI8 = 20, kUI8 = 21, kInt = 22, kUInt = 23;
inline constexpr uint16_t kByteArray = 0x2011;

// Bytes after the type word of a fixed-size type; 0 for the others.
size_t FixedSize(uint16_t type);
// Object types (any flags) have no stream form here.
bool IsObjectType(uint16_t type);
// Empty and null values carry a null counted text.
inline bool IsNothing(uint16_t type) { return type == kEmpty || type == kNull; }

class Source {
public:
    virtual ~Source() = default;
    // Reads up to size bytes; *done is what arrived. A failure code ends the read.
    virtual int32_t Read(void* buffer, size_t size, size_t* done) = 0;
    virtual int32_t Tell(uint64_t* position) = 0;
    virtual int32_t SeekTo(uint64_t position) = 0;
};

class Sink {
public:
    virtual ~Sink() = default;
    // All bytes or a failure code.
    virtual int32_t Write(const void* data, size_t size) = 0;
};

// One value: the type word and either the fixed bytes (as a number) or a text.
struct Value {
    uint16_t type = kEmpty;
    uint64_t bits = 0;      // fixed-size types
    bool nullText = true;   // text types: count 0
    std::u16string text;    // text types, without the terminator
};

// Exactly size bytes, else kFail.
int32_t ReadExact(Source& source, void* buffer, size_t size);

// Counted text: count 0 is a null text; a count of 1, an odd count, fewer bytes
// than announced or a last character other than zero give kFail; a count above
// kMaxTextBytes gives kTooLong. On failure the position goes back to the count.
int32_t ReadCountedText(Source& source, std::u16string* text, bool* isNull);
// The writer refuses what the reader would refuse (kTooLong).
int32_t AppendCountedText(std::vector<uint8_t>& out, const char16_t* text, size_t length, bool isNull);

// The type word and what follows it. Object types give kBadType (the type
// word is consumed). Empty and null values read a counted text and drop it.
int32_t ReadValue(Source& source, Value* value);
// Appends the encoding of a value; object types give kBadType and append nothing.
int32_t AppendValue(std::vector<uint8_t>& out, const Value& value);

// The channel stream's closing version word.
inline constexpr uint32_t kChannelVersion = 0x00000C00;
int32_t ReadVersionWord(Source& source, uint32_t highest);

// The DTM data set's format text, shaped like a braced GUID:
// "{" f1 (8 hex digits) "-" f2 (4+4) "-" f3 (4+4) "00000000}", 38 characters.
std::u16string FormatDataSetText(uint32_t f1, uint32_t f2, uint32_t f3);
// kInvalidArg for another length or shape, or a character that is no hex digit.
int32_t ParseDataSetText(std::u16string_view text, uint32_t* f1, uint32_t* f2, uint32_t* f3);

// A source over bytes in memory.
class MemorySource : public Source {
public:
    MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int32_t Read(void* buffer, size_t size, size_t* done) override;
    int32_t Tell(uint64_t* position) override;
    int32_t SeekTo(uint64_t position) override;

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace fdtstream
