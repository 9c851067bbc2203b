/*
 * Draws one frame straight into a block of 4-byte pixels. draw_scene wraps the block in a Canvas
 * and paints in layers: the pattern covers the whole canvas, then the panel, the markers and the
 * row marks go over it, so the order of the calls decides what stays visible. Layers up to the
 * markers write through Canvas::set, which clips to the canvas; the marks get a row pointer
 * instead. Nothing is kept between calls, so movement comes from the scene's frame number.
 */
#include "picture.h"

#include <algorithm>

#include "frame_mark.h"
#include "stb_easy_font.h"

namespace vexa_sim {

namespace {

constexpr Colour kGrid = {200, 200, 200};
constexpr Colour kPanel = {0, 0, 0};
constexpr Colour kText = {255, 255, 255};
constexpr int32_t kGridStep = 100;
constexpr int32_t kMargin = 8;
constexpr int32_t kCounterScale = 4;
constexpr int32_t kLineScale = 2;
constexpr int32_t kFontLineHeight = 12;  // stb_easy_font's own line height

class Canvas {
public:
    // width and height are 1 or more.
    Canvas(uint8_t* pixels, size_t size, int32_t width, int32_t height)
        : pixels_(pixels), width_(width), height_(height) {
        // Rows that do not fit the section are not drawn.
        size_t row = static_cast<size_t>(width) * 4;
        // At 540 pixels a row takes 2160 bytes, so a section of 1000000 bytes holds 462 whole
        // rows, however many were asked for. A section smaller than one row gives height 0, and
        // nothing is drawn.
        if (static_cast<size_t>(height) * row > size) height_ = static_cast<int32_t>(size / row);
    }

    void set(int32_t x, int32_t y, Colour c) {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
        uint8_t* p = pixels_ + (static_cast<size_t>(y) * width_ + x) * 4;
        p[0] = c.blue;
        p[1] = c.green;
        p[2] = c.red;
        p[3] = 255;
    }

    void fill(int32_t left, int32_t top, int32_t right, int32_t bottom, Colour c) {
        for (int32_t y = std::max(top, 0); y < std::min(bottom, height_); ++y)
            for (int32_t x = std::max(left, 0); x < std::min(right, width_); ++x) set(x, y, c);
    }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Unlike set, this checks nothing: y must be from 0 to height() - 1.
    uint8_t* row(int32_t y) { return pixels_ + static_cast<size_t>(y) * width_ * 4; }

private:
    uint8_t* pixels_;
    int32_t width_;
    int32_t height_;
};

// A triangle wave over 0..255 that moves along the diagonals frame by frame.
int32_t band(int32_t x, int32_t y, uint32_t frame) {
    // The unsigned product may wrap without a jump, because 256 divides 2^32. Each frame moves the
    // bands 12 pixels along x or y toward the top left, and they repeat after 64 frames, as 64 *
    // 12 = 3 * 256.
    int32_t t = static_cast<int32_t>((static_cast<uint32_t>(x + y) + frame * 12u) & 255u);
    return t < 128 ? t : 255 - t;
}

void draw_pattern(Canvas& canvas, uint32_t frame) {
    int32_t w = canvas.width(), h = std::max(canvas.height(), 1);
    for (int32_t y = 0; y < canvas.height(); ++y) {
        for (int32_t x = 0; x < canvas.width(); ++x) {
            if (x % kGridStep == 0 || y % kGridStep == 0) {
                canvas.set(x, y, kGrid);
                continue;
            }
            // band returns 0 to 127, so red runs from 40 to 167; green stays below 150 and blue
            // below 170, so none overflows a byte.
            auto red = static_cast<uint8_t>(40 + band(x, y, frame));
            auto green = static_cast<uint8_t>(50 + y * 100 / h);
            auto blue = static_cast<uint8_t>(90 + x * 80 / w);
            canvas.set(x, y, {red, green, blue});
        }
    }
}

int32_t text_width(const std::string& text, int32_t scale) {
    std::string copy = text;
    return stb_easy_font_width(copy.data()) * scale;
}

// stb_easy_font builds glyphs from axis-aligned quads, which fill directly.
void draw_text(Canvas& canvas, int32_t left, int32_t top, const std::string& text, int32_t scale) {
    struct Vertex {
        float x, y, z;
        unsigned char colour[4];
    };
    std::vector<Vertex> quads(text.size() * 80 + 4);
    std::string copy = text;
    int count = stb_easy_font_print(0, 0, copy.data(), nullptr, quads.data(),
                                    static_cast<int>(quads.size() * sizeof(Vertex)));
    for (int q = 0; q < count; ++q) {
        const Vertex* v = &quads[static_cast<size_t>(q) * 4];
        // Taking the smallest and largest corner works for any corner order. A quad from x 1 to 2
        // at scale 4 with left 8 fills columns 12 to 15, the right edge being excluded.
        auto x0 = static_cast<int32_t>(std::min({v[0].x, v[1].x, v[2].x, v[3].x}) * scale);
        auto x1 = static_cast<int32_t>(std::max({v[0].x, v[1].x, v[2].x, v[3].x}) * scale);
        auto y0 = static_cast<int32_t>(std::min({v[0].y, v[1].y, v[2].y, v[3].y}) * scale);
        auto y1 = static_cast<int32_t>(std::max({v[0].y, v[1].y, v[2].y, v[3].y}) * scale);
        canvas.fill(left + x0, top + y0, left + x1, top + y1, kText);
    }
}

void draw_panel(Canvas& canvas, const Scene& scene) {
    std::string counter = "frame " + std::to_string(scene.frame);
    int32_t width = text_width(counter, kCounterScale);
    for (const std::string& line : scene.lines) width = std::max(width, text_width(line, kLineScale));
    // Three lines give 12 * (4 + 2 * 3) = 120, or 136 with both margins. The lines start at 56, 80
    // and 104, so the last ends at 128, one margin above the edge.
    int32_t height =
        kFontLineHeight * (kCounterScale + kLineScale * static_cast<int32_t>(scene.lines.size()));
    canvas.fill(0, 0, width + 2 * kMargin, height + 2 * kMargin, kPanel);
    draw_text(canvas, kMargin, kMargin, counter, kCounterScale);
    int32_t top = kMargin + kFontLineHeight * kCounterScale;
    for (const std::string& line : scene.lines) {
        draw_text(canvas, kMargin, top, line, kLineScale);
        top += kFontLineHeight * kLineScale;
    }
}

// A filled disc in its colour with a white ring, visible on any background.
void draw_marker(Canvas& canvas, Point at, Colour colour) {
    const int32_t ring = kMarkerRadius + 3;
    for (int32_t dy = -ring; dy <= ring; ++dy) {
        for (int32_t dx = -ring; dx <= ring; ++dx) {
            int32_t d2 = dx * dx + dy * dy;
            // Comparing squares avoids a root: the disc reaches 144 and the ring 225. Offset (8,
            // 8) gives 128, disc; (9, 9) gives 162, ring; (11, 11) gives 242 and is left alone.
            if (d2 <= kMarkerRadius * kMarkerRadius)
                canvas.set(at.x + dx, at.y + dy, colour);
            else if (d2 <= ring * ring)
                canvas.set(at.x + dx, at.y + dy, kText);
        }
    }
}

}  // namespace

void draw_scene(uint8_t* pixels, size_t size, int32_t width, int32_t height, const Scene& scene) {
    if (width <= 0 || height <= 0) return;
    Canvas canvas(pixels, size, width, height);
    draw_pattern(canvas, scene.frame);
    draw_panel(canvas, scene);
    if (scene.released) draw_marker(canvas, *scene.released, kReleasedColour);
    // Drawn after the release, so a red disc covers a green one at the same spot.
    for (Point p : scene.pressed) draw_marker(canvas, p, kPressedColour);
    if (!scene.mark || canvas.width() < kMarkPixels) return;
    const FrameMark mark{scene.frame, static_cast<uint8_t>(scene.display)};
    for (int32_t y = 0; y < canvas.height(); ++y) put_row_mark(canvas.row(y), canvas.width(), mark);
}

}  // namespace vexa_sim
