// The copy of a rectangle of a frame into a caller's buffer in one pass: in
// the pixel format asked, scaled down by a whole factor (each output pixel
// the rounded average of factor x factor frame pixels), at the caller's row
// stride, and, when asked, compared as it goes with the pixels the same
// rectangle held at an earlier copy, keeping the bounding box of what differs.
// Every size is computed in 64 bits and checked before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesperline {

enum class PixelFormat : int32_t { bgra = 0, rgba = 1, bgr = 2, rgb = 3, grey = 4 };
inline constexpr int32_t kLargestScale = 4;

// Bytes per output pixel; 0 for a format that does not exist.
int32_t pixel_bytes(int32_t format);

struct Rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};

// What a copy is to do, checked by plan_region_copy before anything is written.
struct RegionPlan {
    Rect rect;  // in frame pixels, inside the frame
    PixelFormat format;
    int32_t scale;       // 1 to kLargestScale
    int32_t out_width;   // rect.width / scale
    int32_t out_height;  // rect.height / scale
    uint64_t stride;     // bytes from one output row to the next
    uint64_t bytes;      // stride x (out_height - 1) + out_width x pixel size
};

enum class PlanProblem {
    none,
    bad_format,
    bad_scale,
    bad_rect,
    outside_frame,
    too_small,
    bad_stride,
    short_buffer
};

// The checks a request passes whatever frame comes: a format and scale that
// exist, a rectangle with both sides or none (the whole frame, at 0, 0), a
// stride of 0 or more, and, for a rectangle of its own, at least one output
// pixel and a stride that holds a row. none when it passes them.
PlanProblem check_region_request(Rect rect, int32_t format, int32_t scale, int32_t stride);

// The plan for `rect` (width and height 0: the whole frame) of a frame of
// frame_width x frame_height, or why there is none. A short buffer still
// fills in the plan, so that the caller can learn the size needed.
PlanProblem plan_region_copy(Rect rect, int32_t format, int32_t scale, int32_t stride, int32_t frame_width,
                             int32_t frame_height, int64_t buffer_size, RegionPlan& plan);

// The rectangle a copy by the plan reads: whole blocks only.
Rect read_area(const RegionPlan& plan);

// The bytes the pixels of the plan's read area take as a copy keeps them
// for comparing: its rows one after another, 4 bytes a pixel.
inline uint64_t kept_bytes(const RegionPlan& plan) {
    const Rect read = read_area(plan);
    return static_cast<uint64_t>(read.width) * static_cast<uint64_t>(read.height) * 4u;
}

struct ChangeBox {
    bool changed = false;
    Rect box;  // in frame pixels; empty when nothing changed
};

// Copies by the plan from `frame` (frame_width pixels a row, 4 bytes each,
// blue green red alpha) to `out`. With `kept` (kept_bytes(plan) bytes),
// compares the read area with it and leaves the area's pixels there; when
// `fresh`, kept holds nothing to compare with and the box is the whole area.
// It allocates nothing, takes no lock and throws nothing, so it may run
// inside the remote-call guard.
ChangeBox copy_region(const uint8_t* frame, int32_t frame_width, const RegionPlan& plan, uint8_t* out,
                      uint8_t* kept, bool fresh) noexcept;

}  // namespace vesperline
