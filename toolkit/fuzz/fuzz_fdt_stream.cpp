// The toolkit's stream readers over arbitrary bytes: values one after another
// (as a parameter block, a channel stream or a DTM stream reads them), counted
// texts, the version word, the data set's format text. A value read back re-encodes to the bytes it came
// from; a failed counted text leaves the position where the text began.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "../include/StreamCodec.h"

using namespace fdtstream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    if (mode & 4) {
        // The data set's format text: what parses formats back to itself
        // (upper-case digits).
        std::u16string text;
        for (size_t i = 1; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        uint32_t f1, f2, f3;
        if (ParseDataSetText(text, &f1, &f2, &f3) == kOk && FormatDataSetText(f1, f2, f3).size() != 38) abort();
        return 0;
    }
    MemorySource source(data + 1, size - 1);
    for (int steps = 0; steps < 4096; ++steps) {
        uint64_t before = 0;
        source.Tell(&before);
        if (mode & 1) {
            std::u16string text;
            bool isNull = false;
            int32_t r = ReadCountedText(source, &text, &isNull);
            uint64_t after = 0;
            source.Tell(&after);
            if (r < 0) {
                if (after != before) abort();
                break;
            }
            if (text.size() > kMaxTextChars) abort();
            std::vector<uint8_t> again;
            if (AppendCountedText(again, text.data(), text.size(), isNull) < 0) abort();
            if (again.size() != after - before) abort();
            for (size_t i = 0; i < again.size(); ++i)
                if (again[i] != data[1 + before + i]) abort();
        } else {
            Value value;
            int32_t r = ReadValue(source, &value);
            if (r < 0) break;
            uint64_t after = 0;
            source.Tell(&after);
            std::vector<uint8_t> again;
            if (AppendValue(again, value) < 0) abort();
            // Empty and null values drop the text they carried.
            if (IsNothing(value.type)) continue;
            if (again.size() != after - before) abort();
            for (size_t i = 0; i < again.size(); ++i)
                if (again[i] != data[1 + before + i]) abort();
        }
        if (mode & 2) ReadVersionWord(source, kChannelVersion);
    }
    return 0;
}
