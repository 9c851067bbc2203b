#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "connection/region_memory.h"
#include "ops/capture.h"
#include "ops/operations.h"
#include "ops/refusal.h"
#include "ops/region_copy.h"
#include "vesperline.h"

namespace vesperline {

namespace {

Rect rect_of(const vexa_region& region) { return {region.x, region.y, region.width, region.height}; }

// The checks that need no frame: those a plan for a large frame makes before
// it looks at the frame's bounds or the buffer. A refusal is noted.
bool region_can_be_planned(const vexa_region& region) {
    constexpr int32_t kLargeFrame = 1 << 20;
    RegionPlan plan{};
    PlanProblem problem = plan_region_copy(rect_of(region), region.format, region.scale, region.stride,
                                           kLargeFrame, kLargeFrame, 0, plan);
    if (problem == PlanProblem::none || problem == PlanProblem::outside_frame ||
        problem == PlanProblem::short_buffer)
        return true;
    refuse_region_plan(problem, region, 0, 0, 0, plan);
    return false;
}

// Notes why the drawn frame refused the region, planned again as the copy planned it.
void note_frame_refusal(const vexa_region& region, const DrawnFrame& drawn, int32_t buffer_size) {
    RegionPlan plan{};
    PlanProblem problem = plan_region_copy(rect_of(region), region.format, region.scale, region.stride,
                                           drawn.width, drawn.height, buffer_size, plan);
    refuse_region_plan(problem, region, drawn.width, drawn.height, buffer_size, plan);
}

// Notes a refused pointer; false when there is one.
bool given(const void* pointer, int32_t reason, const char* text) {
    if (!pointer) refuse_region_call(reason, text);
    return pointer != nullptr;
}

struct RegionCopy {
    const vexa_region* region;
    int64_t buffer_size;
    uint8_t* pixels;
    vexa_region_info* info;
    RegionMemory* memories;
    int32_t display_id;
};

int32_t copy_out(void* context, const uint8_t* frame, int32_t width, int32_t height) {
    const RegionCopy& c = *static_cast<const RegionCopy*>(context);
    vexa_region_info& info = *c.info;
    info = vexa_region_info{};
    info.frame_width = width;
    info.frame_height = height;
    info.changed = -1;
    RegionPlan plan{};
    PlanProblem problem = plan_region_copy(rect_of(*c.region), c.region->format, c.region->scale,
                                           c.region->stride, width, height, c.buffer_size, plan);
    if (problem == PlanProblem::short_buffer) {
        info.width = plan.out_width;
        info.height = plan.out_height;
        info.bytes = static_cast<int32_t>(plan.bytes);
    }
    if (problem != PlanProblem::none) return RESULT_INVALID_ARGUMENT;

    std::vector<uint32_t> scratch(plan.scale > 1 ? scratch_size(plan) : 0);
    ChangeBox change;
    if (c.region->report_changes) {
        std::lock_guard<std::mutex> hold(c.memories->lock);
        FrameMemory& memory = c.memories->displays[c.display_id];
        bool fresh = fit_memory(memory, width, height, read_area(plan));
        change = copy_region(frame, width, plan, c.pixels, scratch.data(), &memory, fresh);
        info.changed = change.changed ? 1 : 0;
        info.change_x = change.box.x;
        info.change_y = change.box.y;
        info.change_width = change.box.width;
        info.change_height = change.box.height;
    } else {
        copy_region(frame, width, plan, c.pixels, scratch.data(), nullptr, false);
    }
    info.width = plan.out_width;
    info.height = plan.out_height;
    info.bytes = static_cast<int32_t>(plan.bytes);
    return RESULT_OK;
}

using Clock = std::chrono::steady_clock;

int32_t milliseconds_between(Clock::time_point from, Clock::time_point to) {
    return static_cast<int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

int32_t capture_region(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                       const vexa_region* region, int32_t buffer_size, void* pixels, vexa_region_info* info) {
    clear_region_refusal();
    if (!given(region, VEXA_REFUSED_REGION, "no region was given") ||
        !given(info, VEXA_REFUSED_INFO, "no info was given") ||
        (buffer_size > 0 &&
         !given(pixels, VEXA_REFUSED_PIXELS, "no pixels were given for a buffer above 0")) ||
        !region_can_be_planned(*region))
        return RESULT_INVALID_ARGUMENT;
    // The renderer draws the whole frame; the section holds it.
    const int32_t section_size = connection.display_width * connection.display_height * 4;
    RegionCopy copy{region,    buffer_size, static_cast<uint8_t*>(pixels), info, connection.regions.get(),
                    display_id};
    DrawnFrame drawn;
    int32_t result = capture_frame(export_name, connection, display_id, section_size, drawn, copy_out, &copy);
    if (result == RESULT_INVALID_ARGUMENT && drawn.answered) note_frame_refusal(*region, drawn, buffer_size);
    if (result != RESULT_OK && drawn.answered && result != RESULT_INVALID_ARGUMENT) {
        *info = vexa_region_info{};
        info->frame_width = drawn.width;
        info->frame_height = drawn.height;
        info->changed = -1;
    }
    return result;
}

int32_t wait_region(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                    const vexa_region* region, vexa_wait* wait, int32_t buffer_size, void* pixels,
                    vexa_region_info* info) {
    clear_region_refusal();
    if (!given(region, VEXA_REFUSED_REGION, "no region was given") ||
        !given(wait, VEXA_REFUSED_WAIT, "no wait was given"))
        return RESULT_INVALID_ARGUMENT;
    if (wait->until != VEXA_WAIT_CHANGE && wait->until != VEXA_WAIT_SETTLE) {
        refuse_region_call(VEXA_REFUSED_WAIT,
                           "the wait's until is neither VEXA_WAIT_CHANGE nor VEXA_WAIT_SETTLE");
        return RESULT_INVALID_ARGUMENT;
    }
    if (wait->settle_ms < 0 || wait->interval_ms < 0 || wait->timeout_ms < 0) {
        refuse_region_call(VEXA_REFUSED_WAIT, "a time of the wait is negative");
        return RESULT_INVALID_ARGUMENT;
    }
    // The wait needs the change report, whatever the caller asked of it.
    vexa_region compared = *region;
    compared.report_changes = 1;
    const Clock::time_point start = Clock::now();
    Clock::time_point last_change = start;
    wait->outcome = 0;
    wait->captures = 0;
    for (;;) {
        const Clock::time_point began = Clock::now();
        int32_t result =
            capture_region(export_name, connection, display_id, &compared, buffer_size, pixels, info);
        wait->elapsed_ms = milliseconds_between(start, Clock::now());
        if (result != RESULT_OK) return result;
        const Clock::time_point now = Clock::now();
        // The first capture is what the wait compares with.
        if (++wait->captures == 1) {
            last_change = now;
        } else if (info->changed == 1) {
            if (wait->until == VEXA_WAIT_CHANGE) {
                wait->outcome = VEXA_WAITED_CHANGED;
                break;
            }
            last_change = now;
        }
        if (wait->until == VEXA_WAIT_SETTLE && milliseconds_between(last_change, now) >= wait->settle_ms) {
            wait->outcome = VEXA_WAITED_SETTLED;
            break;
        }
        const Clock::time_point give_up = start + std::chrono::milliseconds(wait->timeout_ms);
        if (now >= give_up) {
            wait->outcome = VEXA_WAITED_TIMED_OUT;
            break;
        }
        const Clock::time_point next =
            std::min(began + std::chrono::milliseconds(wait->interval_ms), give_up);
        // A sleep may end a little early: the next capture never starts
        // before its time.
        for (Clock::time_point t = Clock::now(); t < next; t = Clock::now())
            std::this_thread::sleep_for(next - t);
    }
    wait->elapsed_ms = milliseconds_between(start, Clock::now());
    return RESULT_OK;
}

}  // namespace vesperline
