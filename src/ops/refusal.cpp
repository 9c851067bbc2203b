#include "ops/refusal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/print.h"

namespace vesperline {

namespace {

struct Refusal {
    int32_t reason = VEXA_REFUSED_NOTHING;
    char text[256] = {};
};

// One per thread, so that a caller reads its own call's refusal.
thread_local Refusal last_refusal;

}  // namespace

void refuse_region_call_with(int32_t reason, const char* format, ...) {
    last_refusal.reason = reason;
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(last_refusal.text, sizeof last_refusal.text, format, arguments);
    va_end(arguments);
    note_failure(VEXA_FAILURE_ARGUMENTS, last_refusal.text);
}

void clear_region_refusal() {
    last_refusal.reason = VEXA_REFUSED_NOTHING;
    last_refusal.text[0] = '\0';
}

void refuse_region_call(int32_t reason, const char* text) { refuse_region_call_with(reason, "%s", text); }

void refuse_region_plan(PlanProblem problem, const vexa_region& r, int32_t frame_width, int32_t frame_height,
                        int32_t buffer_size, const RegionPlan& plan) {
    const int x = r.x, y = r.y, w = r.width, h = r.height, fw = frame_width, fh = frame_height;
    switch (problem) {
        case PlanProblem::none:
            clear_region_refusal();
            return;
        case PlanProblem::bad_format:
            return refuse_region_call_with(
                VEXA_REFUSED_FORMAT, "format %d does not exist (VEXA_FORMAT_BGRA 0 to VEXA_FORMAT_GREY 4)",
                static_cast<int>(r.format));
        case PlanProblem::bad_scale:
            return refuse_region_call_with(VEXA_REFUSED_SCALE, "scale %d is not 1 to %d",
                                           static_cast<int>(r.scale), static_cast<int>(kLargestScale));
        case PlanProblem::bad_stride:
            if (r.stride < 0)
                return refuse_region_call_with(VEXA_REFUSED_STRIDE, "stride %d is negative",
                                               static_cast<int>(r.stride));
            // Refused before any frame: the row is the rectangle's at its scale.
            return refuse_region_call_with(
                VEXA_REFUSED_STRIDE, "stride %d is shorter than a row of %d pixels of %d bytes",
                static_cast<int>(r.stride),
                static_cast<int>(plan.out_width != 0 ? plan.out_width
                                                     : r.width / std::max<int32_t>(r.scale, 1)),
                static_cast<int>(pixel_bytes(r.format)));
        case PlanProblem::bad_rect:
            return refuse_region_call_with(
                VEXA_REFUSED_RECTANGLE,
                "region %d,%d %dx%d is no rectangle: x and y 0 or more, width and height above 0 "
                "(all four 0: the whole frame)",
                x, y, w, h);
        case PlanProblem::outside_frame:
            return refuse_region_call_with(
                VEXA_REFUSED_OUTSIDE, "region %d,%d %dx%d leaves the frame of %dx%d", x, y, w, h, fw, fh);
        case PlanProblem::too_small:
            if (w == 0 && h == 0)
                return refuse_region_call_with(VEXA_REFUSED_EMPTY,
                                               "region %d,%d of %dx%d is empty at scale %d", x, y, fw, fh,
                                               static_cast<int>(r.scale));
            return refuse_region_call_with(VEXA_REFUSED_EMPTY, "region %d,%d %dx%d is empty at scale %d", x,
                                           y, w, h, static_cast<int>(r.scale));
        case PlanProblem::short_buffer:
            return refuse_region_call_with(VEXA_REFUSED_BUFFER,
                                           "a buffer of %d bytes is short of the %lld bytes the region takes",
                                           static_cast<int>(buffer_size), static_cast<long long>(plan.bytes));
    }
}

int32_t last_region_refusal(char* text, int32_t text_size) {
    // A null text or a size of 0 or less copies nothing, and the reason is still returned. With a
    // text_size of 8, room is 7, which leaves one byte for the terminator.
    if (text && text_size > 0) {
        const size_t room = static_cast<size_t>(text_size) - 1;
        const size_t length = std::min(std::strlen(last_refusal.text), room);
        std::memcpy(text, last_refusal.text, length);
        text[length] = '\0';
    }
    return last_refusal.reason;
}

}  // namespace vesperline
