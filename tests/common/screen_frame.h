// Frames like a screen's, the same from the same seed at every run, for the
// image search's corpus test and its bench: a gradient, then rectangles
// drawn flat, textured or as a soft shade over it, then lines across.
#pragma once

#include <cstdint>

namespace screen_frame {

struct Random {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    int32_t below(int32_t n) { return static_cast<int32_t>(next() % static_cast<uint32_t>(n)); }
};

enum class Kind { flat, textured, soft };

struct Style {
    // The gradient: base + channel_step * c + y / y_step (+ x / x_step).
    int32_t base, channel_step, y_step, x_step;
    // How many rectangles, and their sides: least_side plus up to a
    // 1/side_part of the frame's.
    int32_t rectangles, least_side, side_part;
    // The kinds a rectangle may be drawn as, one picked evenly.
    Kind kinds[3];
    int32_t kind_count;
    // Lines across the whole frame, each of one value.
    int32_t lines;
};

// Calls put(x, y, c, value) for every pixel drawn, in drawing order (a
// pixel drawn over is put again).
template <class Put>
void draw(int32_t width, int32_t height, int32_t channels, uint32_t seed, const Style& style, Put put) {
    Random random{seed};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < channels; ++c)
                put(x, y, c,
                    static_cast<uint8_t>(style.base + style.channel_step * c + y / style.y_step +
                                         (style.x_step ? x / style.x_step : 0)));
    for (int32_t i = 0; i < style.rectangles; ++i) {
        const int32_t w = style.least_side + random.below(width / style.side_part);
        const int32_t h = style.least_side + random.below(height / style.side_part);
        const int32_t x0 = random.below(width - w), y0 = random.below(height - h);
        const Kind kind = style.kinds[random.below(style.kind_count)];
        const int32_t base[3] = {random.below(256), random.below(256), random.below(256)};
        for (int32_t y = y0; y < y0 + h; ++y)
            for (int32_t x = x0; x < x0 + w; ++x)
                for (int32_t c = 0; c < channels; ++c)
                    put(x, y, c,
                        static_cast<uint8_t>(kind == Kind::flat ? base[c]
                                             : kind == Kind::textured
                                                 ? random.below(256)
                                                 : base[c] + ((x - x0) * (y - y0)) % 64));
    }
    for (int32_t i = 0; i < style.lines; ++i) {
        const int32_t y = random.below(height), value = random.below(256);
        for (int32_t x = 0; x < width; ++x)
            for (int32_t c = 0; c < channels; ++c) put(x, y, c, static_cast<uint8_t>(value));
    }
}

}  // namespace screen_frame
