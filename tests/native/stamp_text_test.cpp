// The connect stamp text.
#include "instance/stamp_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vesperline {

// Found by argument-dependent lookup, so they live beside StampTime.
static bool operator==(const StampTime& a, const StampTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

// Shown in failure messages. Fields are not padded, so 2024-03-07 09:05:00 prints as 2024/3/7
// 9:5:0.
static std::ostream& operator<<(std::ostream& out, const StampTime& t) {
    return out << t.year << '/' << t.month << '/' << t.day << ' ' << t.hour << ':' << t.minute << ':'
               << t.second;
}

namespace {

TEST(StampText, StampIsNineteenBytesWithLeadingZeros) {
    EXPECT_EQ(format_stamp({2024, 3, 7, 9, 5, 0}), "2024-03-07 09:05:00");
    EXPECT_EQ(format_stamp({2031, 12, 31, 23, 59, 59}), "2031-12-31 23:59:59");
    // Year 999 needs the pad to four digits to keep the length at 19.
    EXPECT_EQ(format_stamp({999, 1, 2, 0, 0, 0}), "0999-01-02 00:00:00");
}

TEST(StampText, StampReadsAsFormattedInput) {
    const StampTime kStamp{2024, 3, 7, 9, 5, 0};
    const std::string kText = "2024-03-07 09:05:00";
    struct Case {
        const char* what;
        std::string bytes;
        bool parses;
        StampTime time;
    };
    // The rows fix how lenient the reader is. Fields may be short and the blank may be missing: in
    // 2024-03-0709:05:00 the day takes two digits, 07, and the hour gets 09. Text after a whole
    // stamp is ignored, but the read limit counts leading white space, so 90 blanks before the 19
    // bytes leave the stamp incomplete.
    const Case cases[] = {
        {"a whole stamp", kText, true, kStamp},
        {"a date without a time", "2024-03-07", false, {}},
        {"a date and an hour", "2024-03-07 09", false, {}},
        {"one-digit fields", "2024-3-7 9:5:0", true, kStamp},
        {"a stamp followed by more text", kText + " and then some\r\n", true, kStamp},
        {"leading white space", " \t\r\n" + kText, true, kStamp},
        {"no blank between date and time", "2024-03-0709:05:00", true, kStamp},
        {"a line feed between date and time", "2024-03-07\n09:05:00", true, kStamp},
        {"a stamp at the head of a long file", kText + std::string(200, 'x'), true, kStamp},
        {"a stamp cut off by the read limit", std::string(90, ' ') + kText, false, {}},
        {"a five-digit year", "20245-03-07 09:05:00", false, {}},
        {"slashes for dashes", "2024/03/07 09:05:00", false, {}},
        {"garbage", "not a stamp", false, {}},
        {"an empty file", "", false, {}},
    };
    for (const Case& c : cases) {
        StampTime parsed;
        EXPECT_EQ(parse_stamp(c.bytes, parsed), c.parses) << c.what;
        // What a failed parse leaves in `parsed` is not checked.
        if (c.parses) {
            EXPECT_EQ(parsed, c.time) << c.what;
        }
    }
    StampTime parsed;
    // A default string_view has a null data pointer, unlike the empty string in the table.
    EXPECT_FALSE(parse_stamp(std::string_view(), parsed));
}

TEST(StampText, FormattedStampReadsBack) {
    for (StampTime t : {StampTime{2024, 3, 7, 9, 5, 0}, StampTime{1999, 12, 31, 23, 59, 59},
                        StampTime{2100, 1, 1, 0, 0, 1}}) {
        StampTime parsed;
        ASSERT_TRUE(parse_stamp(format_stamp(t), parsed)) << t;
        EXPECT_EQ(parsed, t);
    }
}

TEST(StampText, SameDayComparesTheDateAlone) {
    const StampTime kLateEvening{2024, 3, 7, 23, 59, 59};
    struct Case {
        StampTime other;
        bool same;
    };
    // The day, the month and the year differ in turn. The third row is just two seconds after
    // kLateEvening, yet on another day; the first is almost a whole day earlier, yet on the same
    // one.
    const Case cases[] = {
        {{2024, 3, 7, 0, 0, 1}, true},     {{2024, 3, 7, 23, 59, 59}, true},  {{2024, 3, 8, 0, 0, 1}, false},
        {{2024, 4, 7, 23, 59, 59}, false}, {{2023, 3, 7, 23, 59, 59}, false},
    };
    for (const Case& c : cases) {
        // Checked both ways round, so the order of the arguments must not matter.
        EXPECT_EQ(same_day(kLateEvening, c.other), c.same) << c.other;
        EXPECT_EQ(same_day(c.other, kLateEvening), c.same) << c.other;
    }
}

}  // namespace
}  // namespace vesperline
