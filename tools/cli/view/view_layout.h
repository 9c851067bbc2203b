// Where vexa view draws the frame in its window, and the one mapping between
// window pixels and frame pixels that the picture, the readout under the
// pointer and the clicks all use. Platform-free, so it is tested natively.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vexa_cli {

struct Box {
    long left = 0, top = 0, right = 0, bottom = 0;
};

struct FramePixel {
    int32_t x = 0, y = 0;
    bool operator==(const FramePixel& other) const { return x == other.x && y == other.y; }
};

// Window column (or row) i of `drawn` shows the frame's columns
// [first(i), first(i + 1)) of `size`: each frame pixel in exactly one window
// pixel at a window smaller than the frame, and each window pixel a single
// frame pixel at a larger one.
class Span {
public:
    Span() = default;
    Span(long drawn, int32_t size) : drawn_(drawn), size_(size) {}
    // Held to the frame: window pixels outside the picture give its edges.
    int32_t first(long i) const;
    // The last frame pixel that window pixel i shows.
    int32_t last(long i) const;
    // The first and the last window pixel that show frame pixel v (one and
    // the same below one to one).
    long window_first(int32_t v) const;
    long window_last(int32_t v) const;

private:
    long drawn_ = 0;
    int32_t size_ = 0;
};

// The frame scaled to fit above the status line, keeping its shape, centred.
struct Layout {
    int32_t frame_width = 0, frame_height = 0;
    Box picture;  // in client coordinates
    Box status;
    Span columns, rows;

    static Layout of(int32_t frame_width, int32_t frame_height, long client_width, long client_height,
                     int status_height);
    long drawn_width() const { return picture.right - picture.left; }
    long drawn_height() const { return picture.bottom - picture.top; }
    bool inside(long x, long y) const;
    // The frame pixel that client pixel x,y shows (the first of those it
    // shows below one to one), held to the frame's edges.
    FramePixel device(long x, long y) const;
    // The last frame pixel that client pixel x,y shows.
    FramePixel device_last(long x, long y) const;
    // The client rectangle that shows frame pixels a to b, both included.
    Box client_box(FramePixel a, FramePixel b) const;
};

// The picture as the window shows it: drawn_width x drawn_height pixels of 4
// bytes, each the rounded mean of the frame pixels it shows (a single pixel
// at one to one and above), so that lines one pixel wide stay visible when
// the picture is smaller than the frame. `frame` is BGRA, top row first.
void scale_picture(const uint8_t* frame, int32_t width, int32_t height, const Layout& layout,
                   std::vector<uint8_t>& picture);

}  // namespace vexa_cli
