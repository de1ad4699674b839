/*
 * Reads and writes typed values, counted texts and version words as little-endian bytes, and
 * converts three 32-bit fields to and from a braced hex text. A value is a 2-byte type followed by
 * a fixed number of bytes or, where the type has no fixed size, by a counted text; ReadValue and
 * AppendValue must agree on that choice. Reading pulls from a Source through ReadExact, while
 * writing appends to a byte vector. Negative results are errors.
 */
#include "StreamCodec.h"

#include <cstring>
#include <new>

namespace fdtstream {

// Zero does not mean an invalid type: ReadValue and AppendValue take it as the sign to use a
// counted text.
size_t FixedSize(uint16_t type) {
    switch (type) {
    case kI1:
    case kUI1: return 1;
    case kI2:
    case kUI2:
    case kBool: return 2;
    case kI4:
    case kUI4:
    case kR4:
    case kInt:
    case kUInt:
    case kError: return 4;
    case kI8:
    case kUI8:
    case kR8:
    case kCy:
    case kDate: return 8;
    default: return 0;
    }
}

bool IsObjectType(uint16_t type) {
    // Drops the top four bits, so an object type combined with one of those flags is recognised
    // too.
    const uint16_t base = type & 0x0FFF;
    return base == kDispatch || base == kUnknown;
}

int32_t ReadExact(Source& source, void* buffer, size_t size) {
    size_t done = 0;
    int32_t r = source.Read(buffer, size, &done);
    if (r < 0) return r;
    // A source may deliver fewer bytes and still report success, so the count is compared here.
    return done == size ? kOk : kFail;
}

static uint64_t FromLittleEndian(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    // The first byte is the lowest: 34 12 gives 0x1234. The widest value that fits is n = 8.
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

static void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The count is in bytes and includes a two-byte terminator. "AB" is stored as count 6, then 41 00
// 42 00 00 00; an empty text has count 2, and count 0 stands for null. On failure the source is
// moved back to the start of the count and the outputs stay untouched.
int32_t ReadCountedText(Source& source, std::u16string* text, bool* isNull) {
    uint64_t start = 0;
    int32_t r = source.Tell(&start);
    if (r < 0) return r;
    auto fail = [&](int32_t code) {
        source.SeekTo(start);
        return code;
    };
    uint8_t raw[4];
    r = ReadExact(source, raw, 4);
    if (r < 0) return fail(r);
    const uint32_t count = static_cast<uint32_t>(FromLittleEndian(raw, 4));
    if (count == 0) {
        text->clear();
        *isNull = true;
        return kOk;
    }
    // Tested before the buffer is sized, so a damaged count cannot ask for a huge allocation.
    if (count > kMaxTextBytes) return fail(kTooLong);
    if (count == 1 || (count & 1) != 0) return fail(kFail);
    std::vector<uint8_t> bytes;
    try {
        bytes.resize(count);
    } catch (const std::bad_alloc&) {
        return fail(kOutOfMemory);
    }
    r = ReadExact(source, bytes.data(), count);
    if (r < 0) return fail(r);
    const size_t chars = count / 2;
    // Only the last unit has to be zero; zeros further inside are kept as part of the text.
    if (bytes[count - 2] != 0 || bytes[count - 1] != 0) return fail(kFail);
    std::u16string result(chars - 1, u'\0');
    for (size_t i = 0; i + 1 < chars; ++i)
        result[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    *text = std::move(result);
    *isNull = false;
    return kOk;
}

int32_t AppendCountedText(std::vector<uint8_t>& out, const char16_t* text, size_t length, bool isNull) {
    if (isNull) {
        AppendLittleEndian(out, 0, 4);
        return kOk;
    }
    // Checked before anything is appended, so a refusal leaves out as it was.
    if (length > kMaxTextChars) return kTooLong;
    AppendLittleEndian(out, (length + 1) * 2, 4);
    for (size_t i = 0; i < length; ++i) AppendLittleEndian(out, text[i], 2);
    AppendLittleEndian(out, 0, 2);
    return kOk;
}

// The caller's value is replaced only on success. A failure does not bring the source back to the
// type word.
int32_t ReadValue(Source& source, Value* value) {
    uint8_t raw[8];
    int32_t r = ReadExact(source, raw, 2);
    if (r < 0) return r;
    Value v;
    v.type = static_cast<uint16_t>(FromLittleEndian(raw, 2));
    if (IsObjectType(v.type)) return kBadType;
    if (size_t n = FixedSize(v.type); n != 0) {
        r = ReadExact(source, raw, n);
        if (r < 0) return r;
        v.bits = FromLittleEndian(raw, n);
        v.nullText = false;
    } else {
        r = ReadCountedText(source, &v.text, &v.nullText);
        if (r < 0) return r;
        // Such a type still has a counted text in the stream. It must be read to get past it, and
        // is then discarded.
        if (IsNothing(v.type)) {
            v.text.clear();
            v.nullText = true;
        }
    }
    *value = std::move(v);
    return kOk;
}

int32_t AppendValue(std::vector<uint8_t>& out, const Value& value) {
    if (IsObjectType(value.type)) return kBadType;
    const size_t mark = out.size();
    AppendLittleEndian(out, value.type, 2);
    if (size_t n = FixedSize(value.type); n != 0) {
        AppendLittleEndian(out, value.bits, n);
        return kOk;
    }
    const bool nothing = IsNothing(value.type);
    int32_t r = AppendCountedText(out, value.text.data(), nothing ? 0 : value.text.size(),
                                  nothing || value.nullText);
    // Takes back the type word already written, so a failed value leaves no partial bytes behind.
    if (r < 0) out.resize(mark);
    return r;
}

// A word equal to highest is accepted. Whatever error the read gives, the caller sees kFail.
int32_t ReadVersionWord(Source& source, uint32_t highest) {
    uint8_t raw[4];
    int32_t r = ReadExact(source, raw, 4);
    if (r < 0) return kFail;
    return static_cast<uint32_t>(FromLittleEndian(raw, 4)) <= highest ? kOk : kFail;
}

// Builds 38 characters in the 8-4-4-4-12 layout, the last 8 digits being fixed zeros. Fields 1,
// 0x00020003 and 0x00040005 give {00000001-0002-0003-0004-000500000000}.
std::u16string FormatDataSetText(uint32_t f1, uint32_t f2, uint32_t f3) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string t = u"{";
    auto hex = [&](uint32_t v, int count) {
        for (int i = count - 1; i >= 0; --i) t += digits[(v >> (4 * i)) & 0xF];
    };
    hex(f1, 8);
    t += u'-';
    hex(f2 >> 16, 4);
    t += u'-';
    hex(f2 & 0xFFFF, 4);
    t += u'-';
    hex(f3 >> 16, 4);
    t += u'-';
    hex(f3 & 0xFFFF, 4);
    t += u"00000000}";
    return t;
}

int32_t ParseDataSetText(std::u16string_view text, uint32_t* f1, uint32_t* f2, uint32_t* f3) {
    static constexpr std::u16string_view tail = u"00000000}";
    // The length test must come first, as the fixed positions used from here on rely on 38
    // characters.
    if (text.size() != 38 || text[0] != u'{' || text.substr(29) != tail) return kInvalidArg;
    if (text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-') return kInvalidArg;
    auto hex = [&](size_t from, size_t count, uint32_t* value) {
        uint32_t v = 0;
        for (size_t i = from; i < from + count; ++i) {
            const char16_t c = text[i];
            uint32_t d;
            if (c >= u'0' && c <= u'9') d = c - u'0';
            else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
            else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
            else return false;
            v = (v << 4) | d;
        }
        *value = v;
        return true;
    };
    uint32_t a, b1, b2, c1, c2;
    // The groups go into locals, so the outputs are written only when all five have parsed.
    // Lower-case digits are accepted, though FormatDataSetText writes capitals.
    if (!hex(1, 8, &a) || !hex(10, 4, &b1) || !hex(15, 4, &b2) || !hex(20, 4, &c1) || !hex(25, 4, &c2))
        return kInvalidArg;
    *f1 = a;
    *f2 = (b1 << 16) | b2;
    *f3 = (c1 << 16) | c2;
    return kOk;
}

int32_t MemorySource::Read(void* buffer, size_t size, size_t* done) {
    // At the end of the data this gives fewer bytes, or none, and still returns kOk. The
    // subtraction relies on pos_ not exceeding size_, which SeekTo maintains.
    const size_t n = size < size_ - pos_ ? size : size_ - pos_;
    if (n != 0) std::memcpy(buffer, data_ + pos_, n);
    pos_ += n;
    *done = n;
    return kOk;
}

int32_t MemorySource::Tell(uint64_t* position) {
    *position = pos_;
    return kOk;
}

int32_t MemorySource::SeekTo(uint64_t position) {
    // A position equal to size_ is allowed: it is the end, where the next read returns nothing.
    if (position > size_) return kFail;
    pos_ = static_cast<size_t>(position);
    return kOk;
}

}  // namespace fdtstream
