// The builders of input command lines and of the display-lookup argument,
// over any numbers and package names: every line is the grammar's bytes with
// the numbers in plain decimal, the turned coordinates wrap at 32 bits, and
// the argument text reads back as the package name and index it was made of.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "ops/commands.h"

namespace {

using std::to_string;
using vesperline::CommandLine;

void check_line(const CommandLine& line, const std::string& expected) { FUZZ_CHECK(line.view() == expected); }

// Narrowing through uint32_t keeps the low 32 bits, so -2147483649 becomes 2147483647, which is
// the wrap expected of a turned coordinate.
int32_t wrapped(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// Reads the JSON string at text[i] (after its opening quote) up to its
// closing quote; false on a raw control byte or an escape the builder does
// not write.
bool read_json_string(const std::string& text, size_t& i, std::string& value) {
    // The two strings run in parallel: the escape letter found at a position in the first stands
    // for the character at the same position in the second, so their order must match.
    static const std::string simple = "\"\\bfnrt";
    static const std::string meant = "\"\\\b\f\n\r\t";
    for (; i < text.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare as negative and
        // fail the control-byte test below.
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            ++i;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            value += static_cast<char>(c);
            continue;
        }
        // Steps onto the character after the backslash; text that ends in a backslash is refused
        // here.
        if (++i >= text.size()) return false;
        size_t which = simple.find(text[i]);
        if (which != std::string::npos) {
            value += meant[which];
        } else if (text.compare(i, 3, "u00") == 0 && i + 4 < text.size()) {
            value += static_cast<char>(std::stoi(text.substr(i + 3, 2), nullptr, 16));
            i += 4;
        } else {
            return false;
        }
    }
    return false;
}

void check_argument(const std::string& package, int32_t index) {
    std::string text = vesperline::display_id_argument(package, index);
    const std::string head = "{\"id\": \"";
    FUZZ_CHECK(text.compare(0, head.size(), head) == 0);
    size_t i = head.size();
    std::string read_back;
    FUZZ_CHECK(read_json_string(text, i, read_back));
    FUZZ_CHECK(read_back == package);
    // i now stands just past the closing quote, so comparing the whole rest also rejects anything
    // after the final brace.
    FUZZ_CHECK(text.substr(i) == ", \"index\": " + to_string(index) + " }");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const int32_t display = input.ConsumeIntegral<int32_t>();
    const int32_t x = input.ConsumeIntegral<int32_t>();
    const int32_t y = input.ConsumeIntegral<int32_t>();
    const int32_t key = input.ConsumeIntegral<int32_t>();
    const int32_t finger = input.ConsumeIntegralInRange<int32_t>(1, 10);
    const int32_t width = input.ConsumeIntegral<int32_t>();
    const int32_t height = input.ConsumeIntegral<int32_t>();
    const float rotations[] = {0.0f, 90.0f, 180.0f, 270.0f};
    float rotation = rotations[input.ConsumeIntegralInRange<int>(0, 3)];
    // Sometimes replaces the right angle with arbitrary float bits, NaN and infinities included;
    // whatever does not equal 90 or 270 must leave the point unturned.
    if (input.ConsumeBool()) {
        uint32_t bits = input.ConsumeIntegral<uint32_t>();
        std::memcpy(&rotation, &bits, sizeof rotation);
    }
    const int32_t index = input.ConsumeIntegralInRange<int32_t>(0, INT32_MAX);
    // Must stay the last read, since it takes all the input that is left.
    const std::string package = input.ConsumeRemainingBytesAsString();

    vesperline::TurnedPoint point = vesperline::turn_for_rotation(rotation, width, height, x, y);
    if (rotation == 90.0f) {
        // The subtraction is done in 64 bits because it could overflow int32_t. With height 720,
        // the point (100, 200) turns to (520, 100).
        FUZZ_CHECK(point.first == wrapped(int64_t{height} - y) && point.second == x);
    } else if (rotation == 270.0f) {
        FUZZ_CHECK(point.first == y && point.second == wrapped(int64_t{width} - x));
    } else {
        FUZZ_CHECK(point.first == x && point.second == y);
    }

    const std::string d = to_string(display);
    // Fingers 1 to 10 map to slots 12 to 21.
    const std::string slot = to_string(finger + 11);
    // The builders get the turned point, so wrapped and negative coordinates are also checked as
    // text.
    check_line(vesperline::touch_down_command(display, point.first, point.second),
               d + ":SLOTPRESS:1:1:1:1:" + to_string(point.first) + ":" + to_string(point.second) + "\n");
    check_line(vesperline::touch_up_command(display), d + ":SLOTRELEASE:1\n");
    check_line(vesperline::key_down_command(display, key), d + ":KBDPR:" + to_string(key) + ":1\n");
    check_line(vesperline::key_up_command(display, key), d + ":KBDRL:" + to_string(key) + ":0\n");
    check_line(vesperline::finger_down_command(display, finger, point.first, point.second),
               d + ":SLOTMULTIPRESS:" + slot + ":" + slot + ":" + to_string(point.first) + ":" +
                   to_string(point.second) + "\n");
    check_line(vesperline::finger_up_command(display, finger), d + ":SLOTMULTIRELEASE:" + slot + "\n");

    check_argument(package, index);
    return 0;
}
