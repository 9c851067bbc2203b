/*
 * Writes and reads the stamp through one shared format string, so text that format_stamp makes
 * from a four-digit year parses back to the same six numbers.
 */
#include "instance/stamp_text.h"

#include <cstdio>
#include <cstring>

namespace vesperline {

namespace {
constexpr const char* kStampFormat = "%04hu-%02hu-%02hu %02hu:%02hu:%02hu";
}

std::string format_stamp(const StampTime& t) {
    // Six 16-bit numbers of at most five digits and five separators make 35 characters, so the
    // text is never cut.
    char text[64];
    int length =
        std::snprintf(text, sizeof text, kStampFormat, t.year, t.month, t.day, t.hour, t.minute, t.second);
    return std::string(text, length > 0 ? static_cast<size_t>(length) : 0);
}

bool parse_stamp(std::string_view bytes, StampTime& t) {
    // Formatted input reads a terminated string, so scan a terminated copy.
    char text[kStampReadLimit + 1];
    size_t length = bytes.size() < kStampReadLimit ? bytes.size() : kStampReadLimit;
    if (length != 0) std::memcpy(text, bytes.data(), length);
    text[length] = '\0';
    StampTime parsed;
    // Scanning into a local leaves `t` untouched when fewer than six numbers convert.
    int converted = std::sscanf(text, kStampFormat, &parsed.year, &parsed.month, &parsed.day, &parsed.hour,
                                &parsed.minute, &parsed.second);
    if (converted != 6) return false;
    t = parsed;
    return true;
}

bool same_day(const StampTime& a, const StampTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace vesperline
