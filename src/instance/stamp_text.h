// The connect stamp: the local date and time of the last connect that found a
// new day, as the text "YYYY-MM-DD hh:mm:ss".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesperline {

struct StampTime {
    uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// The most bytes of the stamp file that are read.
inline constexpr size_t kStampReadLimit = 100;

std::string format_stamp(const StampTime& time);
// Parses the bytes as formatted input with the stamp's own format; true only
// when all six numbers convert. Bytes past kStampReadLimit are ignored.
bool parse_stamp(std::string_view bytes, StampTime& time);
bool same_day(const StampTime& a, const StampTime& b);

}  // namespace vesperline
