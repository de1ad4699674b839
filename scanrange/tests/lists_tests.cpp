// The lists' contents for a chosen range, the reading of an item text and
// the order of the pair, free of the window.
#include <gtest/gtest.h>

#include "ScanRangeLists.h"

using namespace scanrange;

namespace {

// Both bounds are included, so Numbers(7, 9) gives "7", "8", "9"; a first above last gives an
// empty list.
std::vector<std::wstring> Numbers(long first, long last) {
    std::vector<std::wstring> out;
    for (long i = first; i <= last; ++i) out.push_back(std::to_wstring(i));
    return out;
}

TEST(ScanRangeLists, StartListEndsAtTheEndAndEndListBeginsAtTheStart) {
    struct Case {
        long start, end;
        long startLast, endFirst;
    };
    // For {7, 9} the start list must run 0 to 9 and the end list 7 to 15, so both offer 7, 8 and
    // 9, and no choice in one list can cross the value held by the other.
    const Case cases[] = {{0, 15, 15, 0}, {7, 15, 15, 7}, {7, 9, 9, 7}, {15, 15, 15, 15}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        const ListContents lists = FillLists(c.start, c.end);
        EXPECT_EQ(lists.start, Numbers(0, c.startLast)) << c.start << ".." << c.end;
        EXPECT_EQ(lists.end, Numbers(c.endFirst, 15)) << c.start << ".." << c.end;
    }
}

TEST(ScanRangeLists, ItemTextsReadAsTheDecimalConversionDoes) {
    struct Case {
        const wchar_t* text;
        std::optional<long> value;
    };
    // Leading blanks are skipped, reading stops at the first character that is no digit, and a
    // text without digits gives 0 rather than no value. The length limit counts blanks too, which
    // is why the padded 1 is refused.
    const Case cases[] = {
        {L"0", 0L},          {L"7", 7L},           {L"15", 15L},        {L" 3", 3L},
        {L"12abc", 12L},     {L"abc", 0L},         {L"", 0L},           {L"-2", -2L},
        {L"+4", 4L},         {L"1234567890", 1234567890L},
        {L"12345678901", std::nullopt},  // eleven characters are not read
        {L"           1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadItem(c.text), c.value) << static_cast<const void*>(c.text);
}

TEST(ScanRangeLists, AnEndBelowTheStartIsRaisedToIt) {
    EXPECT_EQ(Ordered(9, 7).start, 9);
    EXPECT_EQ(Ordered(9, 7).end, 9);
    EXPECT_EQ(Ordered(3, 12).end, 12);
    EXPECT_EQ(Ordered(5, 5).end, 5);
}

}  // namespace
