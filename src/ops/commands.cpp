/*
 * Builds the text that the shell service is sent for input and display lookups, and reads a
 * lookup's reply back into a number. Each command function chains text() and number() on one
 * CommandLine and returns it whether or not every piece fitted, so the caller has to look at ok()
 * before sending. The lookup argument is a std::string instead and may allocate. Nothing here
 * makes a remote call or keeps state between calls.
 */
#include "ops/commands.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace vesperline {

CommandLine& CommandLine::text(std::string_view piece) {
    // size_ never passes kCapacity, so the subtraction cannot wrap, while size_ plus a huge piece
    // could. Testing ok_ first also refuses a later, shorter piece that would fit, which would
    // otherwise leave a line with a gap in its middle.
    if (!ok_ || kCapacity - size_ < piece.size()) {
        ok_ = false;
        return *this;
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!piece.empty()) std::memcpy(bytes_ + size_, piece.data(), piece.size());
    size_ += piece.size();
    return *this;
}

CommandLine& CommandLine::number(int32_t value) {
    // digits10 is 9 here, so this is 11 bytes: the sign and ten digits of -2147483648. Every value
    // fits, which is why the error code of to_chars is not looked at.
    char digits[std::numeric_limits<int32_t>::digits10 + 2];
    const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return text(std::string_view(digits, static_cast<size_t>(end - digits)));
}

CommandLine touch_down_command(int32_t display_id, int32_t first, int32_t second) {
    CommandLine line;
    line.number(display_id).text(":SLOTPRESS:1:1:1:1:").number(first).text(":").number(second).text("\n");
    return line;
}

CommandLine touch_up_command(int32_t display_id) {
    CommandLine line;
    line.number(display_id).text(":SLOTRELEASE:1\n");
    return line;
}

CommandLine key_down_command(int32_t display_id, int32_t key_code) {
    CommandLine line;
    line.number(display_id).text(":KBDPR:").number(key_code).text(":1\n");
    return line;
}

CommandLine key_up_command(int32_t display_id, int32_t key_code) {
    CommandLine line;
    line.number(display_id).text(":KBDRL:").number(key_code).text(":0\n");
    return line;
}

namespace {
// Fingers 1 to 10 use slots 12 to 21.
int32_t slot_number(int32_t finger_id) { return finger_id + 11; }
}  // namespace

CommandLine finger_down_command(int32_t display_id, int32_t finger_id, int32_t first, int32_t second) {
    CommandLine line;
    int32_t slot = slot_number(finger_id);
    // The slot goes out twice: finger 2 at 30, 40 on display 0 gives
    // "0:SLOTMULTIPRESS:13:13:30:40" and the newline. The release must name the same slot, so both
    // take it from slot_number.
    line.number(display_id).text(":SLOTMULTIPRESS:").number(slot).text(":").number(slot);
    line.text(":").number(first).text(":").number(second).text("\n");
    return line;
}

CommandLine finger_up_command(int32_t display_id, int32_t finger_id) {
    CommandLine line;
    line.number(display_id).text(":SLOTMULTIRELEASE:").number(slot_number(finger_id)).text("\n");
    return line;
}

namespace {
// Signed overflow is undefined in C++, so the difference is taken unsigned and converted back.
int32_t wrapping_subtract(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
}  // namespace

// The rotation is compared exactly, so 90.5 counts as unturned. With a stored size of 1280 by 720,
// the point 100, 200 becomes 520, 100 at 90 degrees and 200, 1180 at 270.
TurnedPoint turn_for_rotation(float rotation, int32_t width, int32_t height, int32_t x, int32_t y) {
    if (rotation == 90.0f) return {wrapping_subtract(height, y), x};
    if (rotation == 270.0f) return {y, wrapping_subtract(width, x)};
    return {x, y};
}

std::string display_id_argument(std::string_view package_name, int32_t app_index) {
    static const char hex[] = "0123456789abcdef";
    std::string text = "{\"id\": \"";
    for (char c : package_name) {
        // Plain char may be signed: without the cast a UTF-8 byte of 0x80 or more could be
        // negative, pass for a control character below and index hex out of range. As it is, such
        // bytes are copied unchanged.
        auto byte = static_cast<unsigned char>(c);
        switch (byte) {
            case '"':
                text += "\\\"";
                break;
            case '\\':
                text += "\\\\";
                break;
            case '\b':
                text += "\\b";
                break;
            case '\f':
                text += "\\f";
                break;
            case '\n':
                text += "\\n";
                break;
            case '\r':
                text += "\\r";
                break;
            case '\t':
                text += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    text += "\\u00";
                    text += hex[byte >> 4];
                    text += hex[byte & 0xF];
                } else {
                    text += c;
                }
        }
    }
    char digits[std::numeric_limits<int32_t>::digits10 + 2];
    text += "\", \"index\": ";
    text.append(digits, std::to_chars(digits, digits + sizeof digits, app_index).ptr);
    text += " }";
    return text;
}

int32_t parse_display_id_reply(const char* reply, size_t reply_length) {
    return read_display_id_reply(reply, reply_length).value_or(0);
}

std::optional<int32_t> read_display_id_reply(const char* reply, size_t reply_length) {
    size_t i = 0;
    // Past the end this yields a zero byte, which no test below accepts, so a reply without a
    // terminator stops at its length and an empty one is never read.
    auto at = [&](size_t k) { return k < reply_length ? reply[k] : '\0'; };
    while (at(i) == ' ' || (at(i) >= '\t' && at(i) <= '\r')) ++i;
    bool negative = false;
    // The index moves past either sign, but only one is taken: "+-5" has no digit where one is
    // needed and gives nullopt.
    if (at(i) == '+' || at(i) == '-') negative = at(i++) == '-';
    // Accumulate the magnitude up to one past the largest one that fits.
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    int64_t magnitude = 0;
    if (at(i) < '0' || at(i) > '9') return std::nullopt;
    for (; at(i) >= '0' && at(i) <= '9'; ++i) {
        magnitude = magnitude * 10 + (at(i) - '0');
        // Holding the value at 2147483648 keeps the next multiplication far inside 64 bits,
        // however many digits follow. That limit is one too many for a positive number, which
        // becomes 2147483647 below, but negated it is exactly the smallest int32_t.
        if (magnitude > kLimit) magnitude = kLimit;
    }
    if (negative) return static_cast<int32_t>(-magnitude);
    return magnitude >= kLimit ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(magnitude);
}

}  // namespace vesperline
