// Instance folders by index suffix, and the instance name in a configuration text.
#include "instance/config_scan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vesperline {
namespace {

// The suffix is a minus followed by the index in decimal, so a negative index keeps its own sign
// and gives two minuses: -2 becomes "--2". The smallest int32_t is among the cases because its
// magnitude, 2147483648, has no int32_t value, so code that negated the index before printing it
// would overflow.
TEST(ConfigScan, IndexSuffixIsAMinusAndTheDecimalIndex) {
    struct Case {
        int32_t index;
        std::u16string_view suffix;
    };
    const Case cases[] = {
        {0, u"-0"},
        {3, u"-3"},
        {10, u"-10"},
        {-2, u"--2"},
        {std::numeric_limits<int32_t>::max(), u"-2147483647"},
        {std::numeric_limits<int32_t>::min(), u"--2147483648"},
    };
    // The assertion sees one boolean and can't print the two strings, so the index is streamed to
    // tell which case failed.
    for (const Case& c : cases) EXPECT_TRUE(make_index_suffix(c.index) == c.suffix) << c.index;
}

TEST(ConfigScan, InstanceFolderIsADirectoryLongerThanTheSuffixEndingInIt) {
    struct Case {
        std::u16string_view name;
        bool is_directory;
        int32_t index;
        bool qualifies;
    };
    // The whole suffix must match, its minus included. For index 1 the suffix is "-1", and
    // "box-11" ends in "11", so it belongs to index 11 alone. For index -4 the suffix is "--4",
    // which "box-4" lacks and "box--4" has. The part before the suffix may be any text, but not
    // empty.
    const Case cases[] = {
        {u"main-0", true, 0, true},  {u"-0", true, 0, false},  // not longer than the suffix
        {u"0", true, 0, false},      {u".", true, 0, false},      {u"..", true, 0, false},
        {u"box-1", true, 1, true},   {u"box-11", true, 1, false},  // ends in "11", not in "-1"
        {u"box-1", false, 1, false},                               // a regular file
        {u"box-4", true, -4, false}, {u"box--4", true, -4, true}, {u"box-1x", true, 1, false},
        {u"BOX-2", true, 2, true},
    };
    for (const Case& c : cases) {
        std::u16string suffix = make_index_suffix(c.index);
        // The names are UTF-16, so the message copies them unit by unit into a narrow string. That
        // keeps them readable because the names in the table are plain ASCII.
        EXPECT_EQ(is_instance_folder(c.name, c.is_directory, suffix), c.qualifies)
            << "entry " << std::string(c.name.begin(), c.name.end()) << ", index " << c.index
            << (c.is_directory ? "" : ", not a directory");
    }
}

TEST(ConfigScan, AFoldersIndexIsTheOneWhoseSuffixItQualifiesFor) {
    struct Case {
        std::u16string_view name;
        bool found;
        int32_t index;
    };
    // The digits must be what make_index_suffix would print. "box-01" is refused since index 1
    // gives "-1" and the name ends in "01". 2147483648 is one more than an int32_t holds, and "-3"
    // has nothing in front of its suffix. In "a-b-7" the last minus starts the suffix.
    const Case cases[] = {
        {u"main-0", true, 0},
        {u"box-12", true, 12},
        {u"a-b-7", true, 7},
        {u"box-2147483647", true, INT32_MAX},
        {u"box-2147483648", false, 0},
        {u"box-01", false, 0},
        {u"-3", false, 0},
        {u"box-", false, 0},
        {u"box-1x", false, 0},
        {u"box", false, 0},
        {u"box-99999999999", false, 0},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a function that reported success without writing the index would
        // fail the comparison below.
        int32_t index = -1;
        const std::string shown(c.name.begin(), c.name.end());
        ASSERT_EQ(instance_folder_index(c.name, index), c.found) << shown;
        if (!c.found) continue;
        EXPECT_EQ(index, c.index) << shown;
        // Checks the round trip: the index read from the name must yield a suffix for which the
        // same name qualifies as a folder.
        EXPECT_TRUE(is_instance_folder(c.name, true, make_index_suffix(index))) << shown;
    }
}

// The marker must stand at the very start, complete and in lower case. One missing letter, a
// capital or a leading blank is enough to refuse the name, while the bare marker with nothing
// after it is accepted.
TEST(ConfigScan, InstanceNameMustBeginWithTheMarker) {
    EXPECT_TRUE(has_instance_marker("ginstance"));
    EXPECT_TRUE(has_instance_marker("ginstance-3"));
    EXPECT_FALSE(has_instance_marker("ginstanc"));
    EXPECT_FALSE(has_instance_marker(""));
    EXPECT_FALSE(has_instance_marker("Ginstance-3"));
    EXPECT_FALSE(has_instance_marker(" ginstance-3"));
}

// What the scanner reports after its last chunk. An empty name is ambiguous by itself: it comes
// both from a scan without a decision and from a key line that has no marker, so decided has to be
// read with it.
struct Scan {
    bool decided;
    std::string name;
    bool unfinished_key_line;
};

// Feeds the text in chunks of chunk_size bytes (0: all at once) until the
// scanner has decided.
Scan scan(std::string_view text, size_t chunk_size) {
    InstanceNameScanner scanner;
    // A step of 0 would keep the loop below at the same place forever. One more than the text's
    // size is never 0, even for an empty text, and takes the whole text in one chunk.
    if (chunk_size == 0) chunk_size = text.size() + 1;
    for (size_t at = 0; at < text.size(); at += chunk_size) {
        std::string chunk(text.substr(at, chunk_size));  // a heap copy: reads past it trip ASan
        bool decided = scanner.feed(chunk.data(), chunk.size());
        // The return value of feed and decided() must agree after each chunk, so a caller may rely
        // on either.
        EXPECT_EQ(decided, scanner.decided());
        if (decided) break;
    }
    return {scanner.decided(), scanner.name(), scanner.unfinished_key_line()};
}

std::string filler_lines(size_t bytes) {
    // The result is exactly the asked number of bytes and ends in a line feed. A filler line has
    // 37 bytes and is added while 40 are free, so at least 3 remain for the blanks and the last
    // line feed. For 1000 bytes that is 26 lines (962 bytes), 37 blanks and a line feed. The lines
    // hold the marker but not the key, so finding the marker alone must not decide.
    std::string text;
    while (text.size() + 40 <= bytes) text += "    \"other_setting\": \"ginstance-no\",\n";
    text += std::string(bytes - text.size() - 1, ' ') + "\n";
    return text;
}

TEST(ConfigScan, FirstCompleteLineWithTheKeyDecides) {
    // The key line fills bytes 1000 to 1023; its line feed is byte 1024.
    const std::string line_feed_opens_second_chunk = filler_lines(1000) + "instance_name=ginstance-\n";
    // Guards the byte arithmetic: if the filler or the key line changed length, the case would no
    // longer put the line feed on the chunk boundary, yet would still pass. The search starts at
    // 1000 to skip the filler's own line feeds.
    ASSERT_EQ(line_feed_opens_second_chunk.find('\n', 1000), 1024u);
    struct Case {
        const char* what;
        std::string text;
        bool decided;
        std::string name;
        bool unfinished_key_line = false;  // at the end of the text
    };
    const Case cases[] = {
        {"key, colon, blank and quoted value",
         "{\n    \"instance_name\": \"ginstance-box2\",\n    \"index\": 2\n}\n", true, "ginstance-box2"},
        {"no closing quote, CRLF lines", "a=1\r\ninstance_name=ginstance_x\r\nb=2\r\n", true,
         "ginstance_x\r"},
        {"key in another case", "\"Instance_Name\": \"ginstance-1\"\n\"INSTANCE_NAME\": \"ginstance-2\"\n",
         false, ""},
        {"key line without a final line feed", "x\n\"instance_name\": \"ginstance-1\"", false, "", true},
        {"other line without a final line feed", "x\n\"name\": \"ginstance-1\"", false, ""},
        {"empty text", "", false, ""},
        {"two key lines", "\"instance_name\": \"ginstance-1\"\n\"instance_name\": \"ginstance-2\"\n", true,
         "ginstance-1"},
        {"key line without the marker stops the scan",
         "\"instance_name\": \"box-1\"\n\"instance_name\": \"ginstance-2\"\n", true, ""},
        {"marker only before the key", "\"ginstance\": \"instance_name\"\n", true, ""},
        {"marker searched from the key on", "ginstance-a instance_name ginstance-b\"\n", true, "ginstance-b"},
        {"value ends at the first quote after the marker", "instance_name: ginstance-1\" \"ginstance-2\"\n",
         true, "ginstance-1"},
        {"key inside a longer word", "my_instance_names=\"ginstance-7\"\n", true, "ginstance-7"},
        {"key line far beyond the first chunk", filler_lines(3000) + "\"instance_name\": \"ginstance-far\"\n",
         true, "ginstance-far"},
        // The key line starts at byte 1000; its line feed is byte 1043.
        {"key line straddling the first chunk boundary",
         filler_lines(1000) + "    \"instance_name\": \"ginstance-straddle\",\n", true, "ginstance-straddle"},
        // The line feed of the key line is the first byte of the second chunk.
        {"line feed alone in the next chunk", line_feed_opens_second_chunk, true, "ginstance-"},
    };
    for (const Case& c : cases) {
        // The outcome must not depend on how the text is cut. Chunks of 1 byte split the key, the
        // marker and the line end at every position, and chunks of 7 cut them at shifting places.
        for (size_t chunk_size : {size_t{0}, size_t{1024}, size_t{1}, size_t{7}}) {
            Scan result = scan(c.text, chunk_size);
            EXPECT_EQ(result.decided, c.decided) << c.what << ", chunks of " << chunk_size;
            EXPECT_EQ(result.name, c.name) << c.what << ", chunks of " << chunk_size;
            EXPECT_EQ(result.unfinished_key_line, c.unfinished_key_line)
                << c.what << ", chunks of " << chunk_size;
        }
    }
}

TEST(ConfigScan, DecidedScannerWantsNoMoreText) {
    InstanceNameScanner scanner;
    const std::string first = "\"instance_name\": \"ginstance-1\"\n";
    EXPECT_TRUE(scanner.feed(first.data(), first.size()));
    const std::string later = "\"instance_name\": \"ginstance-2\"\n";
    // Feeding after the decision reports true again and leaves the first name in place, although
    // the later text holds a complete key line of its own.
    EXPECT_TRUE(scanner.feed(later.data(), later.size()));
    EXPECT_EQ(scanner.name(), "ginstance-1");
}

}  // namespace
}  // namespace vesperline
