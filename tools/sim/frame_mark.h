// The mark vexa-sim puts at the right end of every row of a frame: the
// frame's number and the display it was drawn for, so that a reader can tell
// from the pixels alone that all rows of a frame come from one drawing of the
// display asked for. Two pixels, alpha 255 like the rest:
//   width - 2: blue, green, red = the frame number's bytes 0, 1, 2
//   width - 1: blue = the display id's low byte, green = the frame number's
//              byte 3, red = a check byte over the five bytes before it
#pragma once

#include <cstdint>
#include <optional>

namespace vexa_sim {

inline constexpr int32_t kMarkPixels = 2;

struct FrameMark {
    uint32_t frame;
    uint8_t display;  // the display id's low byte
    bool operator==(const FrameMark& other) const { return frame == other.frame && display == other.display; }
};

namespace mark_detail {
inline uint8_t check_byte(const uint8_t* p) {
    return static_cast<uint8_t>(0xA5 ^ p[0] ^ p[1] ^ p[2] ^ p[4] ^ p[5]);
}
}  // namespace mark_detail

// `row` holds `width` pixels, at least kMarkPixels.
inline void put_row_mark(uint8_t* row, int32_t width, FrameMark mark) {
    uint8_t* p = row + static_cast<size_t>(width - kMarkPixels) * 4;
    p[0] = static_cast<uint8_t>(mark.frame);
    p[1] = static_cast<uint8_t>(mark.frame >> 8);
    p[2] = static_cast<uint8_t>(mark.frame >> 16);
    p[3] = 255;
    p[4] = mark.display;
    p[5] = static_cast<uint8_t>(mark.frame >> 24);
    p[6] = mark_detail::check_byte(p);
    p[7] = 255;
}

// Empty when the row carries no mark.
inline std::optional<FrameMark> row_mark(const uint8_t* row, int32_t width) {
    if (width < kMarkPixels) return std::nullopt;
    const uint8_t* p = row + static_cast<size_t>(width - kMarkPixels) * 4;
    if (p[3] != 255 || p[7] != 255 || p[6] != mark_detail::check_byte(p)) return std::nullopt;
    return FrameMark{static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[5]) << 24,
                     p[4]};
}

// The mark that every row of the frame carries; empty when a row carries
// none or another one (a torn or partial frame).
inline std::optional<FrameMark> whole_frame_mark(const uint8_t* pixels, int32_t width, int32_t height) {
    if (height <= 0) return std::nullopt;
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    std::optional<FrameMark> first = row_mark(pixels, width);
    if (!first) return std::nullopt;
    for (int32_t y = 1; y < height; ++y) {
        std::optional<FrameMark> mark = row_mark(pixels + static_cast<size_t>(y) * row_bytes, width);
        if (!mark || !(*mark == *first)) return std::nullopt;
    }
    return first;
}

}  // namespace vexa_sim
