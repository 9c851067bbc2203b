// Input command lines, rotation mapping, the display-lookup argument and its reply.
#include "ops/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace vesperline {
namespace {

// The most negative value is also the widest in decimal, eleven characters with its sign, so it is
// what makes the longest lines below.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Copies the bytes out, because the commands passed in are mostly temporaries that end with the
// expression that made them.
std::string line(const CommandLine& command) { return std::string(command.view()); }

TEST(Commands, EachEventIsOneLineByteForByte) {
    struct Case {
        std::string line;
        std::string_view expected;
    };
    // The first number is the first argument, and each line ends in a newline. A finger is written
    // as its number plus 11: finger 1 gives 12, finger 3 gives 14 and finger 10 gives 21, twice on
    // a press and once on a release. A key line ends in 1 for down and 0 for up.
    const Case cases[] = {
        {line(touch_down_command(0, 100, 200)), "0:SLOTPRESS:1:1:1:1:100:200\n"},
        {line(touch_up_command(1)), "1:SLOTRELEASE:1\n"},
        {line(key_down_command(0, 66)), "0:KBDPR:66:1\n"},
        {line(key_up_command(0, 66)), "0:KBDRL:66:0\n"},
        {line(finger_down_command(0, 1, 5, 7)), "0:SLOTMULTIPRESS:12:12:5:7\n"},
        {line(finger_down_command(0, 10, 5, 7)), "0:SLOTMULTIPRESS:21:21:5:7\n"},
        {line(finger_up_command(0, 3)), "0:SLOTMULTIRELEASE:14\n"},
        {line(finger_up_command(2, 10)), "2:SLOTMULTIRELEASE:21\n"},
        {line(key_down_command(0, 0)), "0:KBDPR:0:1\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(Commands, NegativeAndExtremeNumbersAreWrittenInFull) {
    struct Case {
        std::string line;
        std::string_view expected;
    };
    // Nothing is clamped or refused at this level. -2147483648 is the hard case: its positive
    // counterpart does not fit an int32_t, so digits cannot be had by simply negating it.
    const Case cases[] = {
        {line(touch_down_command(-1, -40, 100)), "-1:SLOTPRESS:1:1:1:1:-40:100\n"},
        {line(touch_down_command(kMin, kMin, kMax)),
         "-2147483648:SLOTPRESS:1:1:1:1:-2147483648:2147483647\n"},
        {line(touch_up_command(kMin)), "-2147483648:SLOTRELEASE:1\n"},
        {line(key_down_command(kMax, kMin)), "2147483647:KBDPR:-2147483648:1\n"},
        {line(key_up_command(-7, -66)), "-7:KBDRL:-66:0\n"},
        // The longest line there is.
        {line(finger_down_command(kMin, 10, kMin, kMin)),
         "-2147483648:SLOTMULTIPRESS:21:21:-2147483648:-2147483648\n"},
        {line(finger_up_command(kMin, 1)), "-2147483648:SLOTMULTIRELEASE:12\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.line, c.expected);
}

TEST(Commands, EveryLineFits) {
    // Each builder gets its widest numbers. The finger press is the longest at 57 bytes with its
    // newline, against 54 for the touch press, so kCapacity must not fall below 57.
    const CommandLine longest[] = {
        touch_down_command(kMin, kMin, kMin),
        touch_up_command(kMin),
        key_down_command(kMin, kMin),
        key_up_command(kMin, kMin),
        finger_down_command(kMin, 10, kMin, kMin),
        finger_up_command(kMin, 10),
    };
    for (const CommandLine& command : longest) EXPECT_TRUE(command.ok()) << line(command);
}

TEST(Commands, ALineRefusesWhatWouldNotFitAndEverythingAfter) {
    CommandLine command;
    // Fills the line to three bytes short of its capacity, so the number that follows needs two
    // bytes more than there are.
    command.text(std::string(CommandLine::kCapacity - 3, 'a'));
    ASSERT_TRUE(command.ok());
    command.number(-1234);  // five bytes where three are left
    EXPECT_FALSE(command.ok());
    command.text("!");  // would fit, but the line is already cut short
    EXPECT_FALSE(command.ok());
    // The refused number left nothing behind, not even the "-12" that had room, and the later "!"
    // was not added either. A command is therefore never sent with half a number that looks whole.
    EXPECT_EQ(line(command), std::string(CommandLine::kCapacity - 3, 'a'));

    CommandLine full;
    // Filling the line to its last byte is still a success, so no byte of kCapacity is kept back
    // for a terminator.
    full.text(std::string(CommandLine::kCapacity - 1, 'b')).text("c");
    EXPECT_TRUE(full.ok());
    EXPECT_EQ(full.view().size(), CommandLine::kCapacity);
    // Empty text needs no room and is accepted on a full line; the single digit below is refused
    // and leaves the size as it was.
    full.text("");
    EXPECT_TRUE(full.ok());
    full.number(0);
    EXPECT_FALSE(full.ok());
    EXPECT_EQ(full.view().size(), CommandLine::kCapacity);
}

TEST(Commands, FingersOneToTenAreValid) {
    for (int32_t finger : {1, 5, 10}) EXPECT_TRUE(is_valid_finger(finger)) << finger;
    // 0 and 11 are the nearest numbers outside the range, and the extremes show that distant
    // values are not wrapped into it.
    for (int32_t finger : {0, 11, -1, kMin, kMax}) EXPECT_FALSE(is_valid_finger(finger)) << finger;
}

TEST(Commands, OnlyExactlyNinetyOrTwoSeventyTurnTheCoordinates) {
    struct Case {
        float rotation;
        int32_t x, y;
        int32_t first, second;
    };
    const float nan = std::nanf("");
    // The screen is 540 by 960. At 90 degrees the point 100,200 becomes 960 - 200 = 760 and 100;
    // at 270 it becomes 200 and 540 - 100 = 440. Points off the screen are not clamped: y = 1000
    // gives -40. Angles are compared exactly and not reduced, so 450, -90 and 90.00001f, the next
    // float above 90, leave the point as it is, and so does NaN, which equals nothing.
    const Case cases[] = {
        {0.0f, 100, 200, 100, 200},   {180.0f, 100, 200, 100, 200},
        {90.0f, 100, 200, 760, 100},   // H - y, x
        {270.0f, 100, 200, 200, 440},  // y, W - x
        {90.0f, 100, 1000, -40, 100}, {270.0f, 600, -5, -5, -60},
        {89.9f, 100, 200, 100, 200},  {90.00001f, 100, 200, 100, 200},
        {-90.0f, 100, 200, 100, 200}, {-270.0f, 100, 200, 100, 200},
        {450.0f, 100, 200, 100, 200}, {-0.0f, 100, 200, 100, 200},
        {nan, 100, 200, 100, 200},    {std::numeric_limits<float>::infinity(), 100, 200, 100, 200},
    };
    for (const Case& c : cases) {
        TurnedPoint p = turn_for_rotation(c.rotation, 540, 960, c.x, c.y);
        EXPECT_EQ(p.first, c.first) << "rotation " << c.rotation << " at " << c.x << "," << c.y;
        EXPECT_EQ(p.second, c.second) << "rotation " << c.rotation << " at " << c.x << "," << c.y;
    }
}

TEST(Commands, TurnedCoordinatesWrapAtThirtyTwoBits) {
    struct Case {
        float rotation;
        int32_t width, height, x, y;
        int32_t first, second;
    };
    // kMin - 1 becomes kMax, 0 - kMin comes back as kMin, and kMin - kMax becomes 1. Signed
    // overflow is undefined in C++, so the subtraction has to be done on unsigned values to give
    // these results.
    const Case cases[] = {
        {90.0f, 540, kMin, 7, 1, kMax, 7},  {90.0f, 540, 0, 7, kMin, kMin, 7},
        {90.0f, 540, kMax, 7, -1, kMin, 7}, {270.0f, kMax, 960, -1, 7, 7, kMin},
        {270.0f, kMin, 960, kMax, 7, 7, 1},
    };
    for (const Case& c : cases) {
        TurnedPoint p = turn_for_rotation(c.rotation, c.width, c.height, c.x, c.y);
        EXPECT_EQ(p.first, c.first);
        EXPECT_EQ(p.second, c.second);
    }
}

TEST(Commands, DisplayLookupArgumentIsOneJsonObject) {
    // The text is compared byte for byte, including the blank before the closing brace.
    EXPECT_EQ(display_id_argument("com.example.app", 0), R"({"id": "com.example.app", "index": 0 })");
    EXPECT_EQ(display_id_argument("com.example.app", 12), R"({"id": "com.example.app", "index": 12 })");
    EXPECT_EQ(display_id_argument("", 0), R"({"id": "", "index": 0 })");
    EXPECT_EQ(display_id_argument("a_b.C9", kMax), R"({"id": "a_b.C9", "index": 2147483647 })");
}

TEST(Commands, PackageNameIsEscapedAsAJsonString) {
    struct Case {
        std::string package;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"a\"b", R"(a\"b)"},
        {"a\\b", R"(a\\b)"},
        {"\"\"", R"(\"\")"},
        {"tab\there", R"(tab\there)"},
        {"nl\n", R"(nl\n)"},
        {"\r\b\f", R"(\r\b\f)"},
        {std::string("nul\0", 4), R"(nul\u0000)"},
        {"\x01\x1f", R"(\u0001\u001f)"},
        {"/ \x7f \xc3\xa9", "/ \x7f \xc3\xa9"},  // solidus, DEL and bytes above 127 pass unchanged
    };
    for (const Case& c : cases)
        EXPECT_EQ(display_id_argument(c.package, 0),
                  "{\"id\": \"" + std::string(c.escaped) + "\", \"index\": 0 }");
}

TEST(Commands, ReplyReadsAsLeadingDecimalText) {
    struct Case {
        std::string reply;
        int32_t value;
    };
    // Leading white space is skipped, then one sign at most is read, then digits up to the first
    // other byte. No digits give 0, so a caller cannot tell such a reply from a real 0. Values out
    // of range stop at the nearest limit. The twenty-digit rows exceed 64 bits too, so the limit
    // must be applied while reading, not after.
    const Case cases[] = {
        {"2", 2},
        {" 12\n", 12},
        {"-1", -1},
        {"3abc", 3},
        {"abc", 0},
        {"", 0},
        {"+7", 7},
        {"\t\n\v\f\r 8", 8},
        {"- 5", 0},
        {"+-5", 0},
        {"-", 0},
        {"007", 7},
        {"-0", 0},
        {std::string("5\0"
                     "9",
                     3),
         5},
        {std::string("\0"
                     "9",
                     2),
         0},
        {"2147483647", kMax},
        {"-2147483648", kMin},
        {"2147483648", kMax},
        {"-2147483649", kMin},
        {"99999999999999999999", kMax},
        {"-99999999999999999999", kMin},
    };
    for (const Case& c : cases) {
        // An exact-size heap copy: a read past the reply trips ASan.
        std::unique_ptr<char[]> reply(new char[c.reply.size()]);
        // Copies the bytes without a terminator, so the parser has to stop by the length it is
        // given.
        std::copy(c.reply.begin(), c.reply.end(), reply.get());
        EXPECT_EQ(parse_display_id_reply(reply.get(), c.reply.size()), c.value) << "\"" << c.reply << "\"";
    }
}

TEST(Commands, ReplyIsReadNoFurtherThanItsLength) {
    const char text[] = "12345";
    for (size_t length = 0; length <= 5; ++length) {
        std::unique_ptr<char[]> reply(new char[length]);
        std::copy(text, text + length, reply.get());
        // Indexed by the length: with 3 bytes of "12345" the reply reads as 123, and with none as
        // 0.
        const int32_t expected[] = {0, 1, 12, 123, 1234, 12345};
        EXPECT_EQ(parse_display_id_reply(reply.get(), length), expected[length]) << length;
    }
    // A null reply of length 0 is allowed, so the length must be checked before the first byte is
    // read.
    EXPECT_EQ(parse_display_id_reply(nullptr, 0), 0);
}

}  // namespace
}  // namespace vesperline
