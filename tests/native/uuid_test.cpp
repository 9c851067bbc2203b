// The binary form of each interface's UUID, read from its text at compile time.
#include <gtest/gtest.h>

#include <cstring>

#include "rpc/interfaces.h"

namespace vesperline {
namespace {

// Pairs a UUID's text with the fields parse_uuid must return for it; the test walks a table of
// these pairs and compares field by field.
struct UuidCase {
    const char* text;
    UuidFields fields;
};

TEST(Uuid, TheBinaryFormHoldsTheFieldsOfTheText) {
    constexpr UuidCase cases[] = {
        {kNdrSyntaxUuidText, {0x8A885D04, 0x1CEB, 0x11C9, {0x9F, 0xE8, 0x08, 0x00, 0x2B, 0x10, 0x48, 0x60}}},
        {kRendererUuidText, {0x4F867F27, 0x7292, 0x4FE3, {0xA4, 0x24, 0xCF, 0x16, 0x6F, 0xCF, 0xC3, 0x26}}},
        {kShellUuidText, {0xDB65D5C3, 0x1CC5, 0x467D, {0x84, 0x6C, 0x05, 0xE2, 0x98, 0xCE, 0x1B, 0xBE}}},
        {"db65d5c3-1cc5-467d-846c-05e298ce1bbe",
         {0xDB65D5C3, 0x1CC5, 0x467D, {0x84, 0x6C, 0x05, 0xE2, 0x98, 0xCE, 0x1B, 0xBE}}},
    };
    for (const UuidCase& c : cases) {
        UuidFields parsed = parse_uuid(c.text);
        EXPECT_EQ(parsed.data1, c.fields.data1) << c.text;
        EXPECT_EQ(parsed.data2, c.fields.data2) << c.text;
        EXPECT_EQ(parsed.data3, c.fields.data3) << c.text;
        // data4 is an array of eight bytes, so it is compared as memory. It holds the last two
        // groups of the text in reading order: 846c-05e298ce1bbe gives 84, 6C, 05 and so on.
        EXPECT_EQ(std::memcmp(parsed.data4, c.fields.data4, sizeof parsed.data4), 0) << c.text;
    }
}

}  // namespace
}  // namespace vesperline
