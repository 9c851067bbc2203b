// The copy of a rectangle of a frame into a caller's buffer in one pass: in
// the pixel format asked, scaled down by a whole factor (each output pixel
// the rounded average of factor x factor frame pixels), at the caller's row
// stride, and, when asked, compared as it goes with what the same rectangle
// held at the last such copy, keeping the bounding box of what differs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "connection/region_memory.h"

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
    size_t stride;       // bytes from one output row to the next
    size_t bytes;        // stride x (out_height - 1) + out_width x pixel size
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

// The plan for `rect` (width and height 0: the whole frame) of a frame of
// frame_width x frame_height, or why there is none. A short buffer still
// fills in the plan, so that the caller can learn the size needed.
PlanProblem plan_region_copy(Rect rect, int32_t format, int32_t scale, int32_t stride, int32_t frame_width,
                             int32_t frame_height, int64_t buffer_size, RegionPlan& plan);

// The rectangle a copy by the plan reads: whole blocks only.
Rect read_area(const RegionPlan& plan);

// Makes the memory fit a frame of this size and the rectangle about to be
// read; true when what it holds there counts for nothing (a frame of another
// size, or a rectangle not inside one read before), so the whole rectangle
// counts as changed. May allocate.
bool fit_memory(FrameMemory& memory, int32_t frame_width, int32_t frame_height, const Rect& read);

// Room for the sums of one row of output pixels, for a copy by the plan.
inline size_t scratch_size(const RegionPlan& plan) { return static_cast<size_t>(plan.out_width) * 4; }

struct ChangeBox {
    bool changed = false;
    Rect box;  // in frame pixels; empty when nothing changed
};

// Copies by the plan from `frame` (frame_width pixels a row, 4 bytes each,
// blue green red alpha) to `out`, using `scratch` (scratch_size(plan) sums)
// when the plan scales. With `memory` (fitted to the frame), compares the
// rectangle with it and then keeps the rectangle's pixels there; `fresh`
// counts the whole rectangle as changed. Allocates nothing.
ChangeBox copy_region(const uint8_t* frame, int32_t frame_width, const RegionPlan& plan, uint8_t* out,
                      uint32_t* scratch, FrameMemory* memory, bool fresh);

}  // namespace vesperline
