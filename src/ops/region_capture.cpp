#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <type_traits>
#include <utility>

#include "connection/region_memory.h"
#include "ops/capture.h"
#include "ops/operations.h"
#include "ops/refusal.h"
#include "ops/region_copy.h"
#include "ops/region_wait.h"
#include "platform/print.h"
#include "vesperline.h"

namespace vesperline {

// The public constants and the internal enums are converted by plain casts in wait_region, so
// their values have to agree.
static_assert(static_cast<int32_t>(WaitUntil::change) == VEXA_WAIT_CHANGE &&
              static_cast<int32_t>(WaitUntil::settle) == VEXA_WAIT_SETTLE);
static_assert(static_cast<int32_t>(WaitOutcome::changed) == VEXA_WAITED_CHANGED &&
              static_cast<int32_t>(WaitOutcome::settled) == VEXA_WAITED_SETTLED &&
              static_cast<int32_t>(WaitOutcome::timed_out) == VEXA_WAITED_TIMED_OUT);

static_assert(RegionMemory::kRectangles == VEXA_CHANGE_MEMORY_RECTANGLES &&
              RegionMemory::kBytes == VEXA_CHANGE_MEMORY_BYTES);

namespace {

Rect rect_of(const vexa_region& region) { return {region.x, region.y, region.width, region.height}; }

// The plan counts bytes in 64 bits while the info field has 32, so a larger count is reported as
// the largest int32_t instead of wrapping to a wrong or negative size.
int32_t clamped(uint64_t bytes) {
    return static_cast<int32_t>(std::min<uint64_t>(bytes, std::numeric_limits<int32_t>::max()));
}

// Notes a refused pointer; false when there is one.
bool given(const void* pointer, int32_t reason, const char* text) {
    if (!pointer) refuse_region_call(reason, text);
    return pointer != nullptr;
}

// The pixels a capture compares with: the handle's memory, or a wait's own.
class Comparison {
public:
    // Lends the pixels kept under the key. A loan that is not held has no earlier capture in it,
    // and the copy then fills it without comparing.
    virtual RegionMemory::Loan take(const RectKey& key) = 0;
    virtual void give_back(const RectKey& key, RegionMemory::Loan loan) = 0;

protected:
    // Protected and not virtual: the implementations live on the stack or as members, and none can
    // be deleted through this base.
    ~Comparison() = default;
};

class HandleMemory final : public Comparison {
public:
    explicit HandleMemory(RegionMemory& memory) : memory_(memory) {}
    RegionMemory::Loan take(const RectKey& key) override { return memory_.take(key); }
    void give_back(const RectKey& key, RegionMemory::Loan loan) override {
        memory_.give_back(key, std::move(loan));
    }

private:
    RegionMemory& memory_;
};

// A wait's pixels of its previous capture: its first, for a wait for a
// change, since any change ends it. Nobody else sees or changes them.
class WaitBaseline final : public Comparison {
public:
    RegionMemory::Loan take(const RectKey& key) override {
        // The baseline counts only for the very same display, frame size and read area. When the
        // renderer answers with a frame of another size the key differs, and the capture starts
        // over with fresh room.
        if (kept_.held && key == key_) return std::move(kept_);
        RegionMemory::Loan room;
        room.pixels.resize(static_cast<size_t>(rect_bytes(key)));
        return room;
    }
    void give_back(const RectKey& key, RegionMemory::Loan loan) override {
        key_ = key;
        kept_ = std::move(loan);
        // From here on the pixels count as an earlier capture, which the next take with an equal
        // key hands out.
        kept_.held = true;
    }

private:
    RectKey key_;
    RegionMemory::Loan kept_;
};

// All the guarded copy touches: plain pointers and values, made ready
// outside the guard.
struct GuardedRegionCopy {
    RegionPlan plan;
    int32_t frame_width;
    uint8_t* out;
    uint8_t* kept;  // null: no comparison
    bool fresh;
    // Set after copy_region has returned, so it tells a finished copy from one that never ran or
    // was broken off.
    bool copied;
    ChangeBox change;
};
// With trivial members only, breaking off the copy partway skips no cleanup. The vector behind
// `kept` stays in the job's loan, outside this struct.
static_assert(std::is_trivially_copyable_v<GuardedRegionCopy> &&
                  std::is_trivially_destructible_v<GuardedRegionCopy>,
              "the guarded copy holds nothing with a destructor");

// One region capture: the caller's request, and what the capture made ready.
struct RegionJob {
    RegionJob(const vexa_region& region, int64_t buffer_size, uint8_t* pixels, int32_t display_id,
              Comparison* comparison)
        : region(region),
          buffer_size(buffer_size),
          pixels(pixels),
          display_id(display_id),
          comparison(comparison) {}
    // Held by reference, like the comparison by pointer: both must outlive the job, which lives
    // for one capture_with call.
    const vexa_region& region;
    int64_t buffer_size;
    uint8_t* pixels;
    int32_t display_id;
    Comparison* comparison;
    PlanProblem problem = PlanProblem::none;
    bool empty_frame = false;
    RectKey key;
    RegionMemory::Loan loan;
    GuardedRegionCopy guarded{};
};

// Outside the guard, with the frame held: plans for the frame drawn and
// borrows the pixels to compare with.
int32_t prepare_copy(void* context, int32_t width, int32_t height) {
    RegionJob& job = *static_cast<RegionJob*>(context);
    // A frame without pixels is noted in the job, and capture_with prints the message once
    // capture_frame is back.
    if (width == 0 || height == 0) {
        job.empty_frame = true;
        return RESULT_REJECTED;
    }
    GuardedRegionCopy& guarded = job.guarded;
    // The request was checked before the frame was drawn; this time the rectangle is also held
    // against the frame's real size and the buffer.
    job.problem = plan_region_copy(rect_of(job.region), job.region.format, job.region.scale,
                                   job.region.stride, width, height, job.buffer_size, guarded.plan);
    if (job.problem != PlanProblem::none) return RESULT_INVALID_ARGUMENT;
    guarded.frame_width = width;
    guarded.out = job.pixels;
    if (job.comparison) {
        const Rect read = read_area(guarded.plan);
        // The key is built from the area really read, not from the rectangle asked for: 101x50 at
        // scale 2 reads 100x50 and shares its key with a request for 100x50 at scale 1. Format and
        // stride stay out of it, since the kept pixels are in the frame's own layout.
        job.key = {job.display_id, width, height, read.x, read.y, read.width, read.height};
        job.loan = job.comparison->take(job.key);
        // A rectangle too large to keep has nothing to compare with, ever.
        if (job.loan.pixels.size() == kept_bytes(guarded.plan)) guarded.kept = job.loan.pixels.data();
        // Without a held loan, or without room to keep the pixels, there is nothing earlier to
        // compare with.
        guarded.fresh = !job.loan.held || !guarded.kept;
    }
    return RESULT_OK;
}

// Inside the guard: the copy alone.
int32_t run_copy(void* context, const uint8_t* frame, uint32_t) {
    GuardedRegionCopy& guarded = static_cast<RegionJob*>(context)->guarded;
    guarded.change =
        copy_region(frame, guarded.frame_width, guarded.plan, guarded.out, guarded.kept, guarded.fresh);
    guarded.copied = true;
    return RESULT_OK;
}

// What a capture with nothing to compare with reports: unknown for the
// handle's memory; for a wait past its first capture, a frame of another
// size, so all of it changed.
enum class Fresh { unknown, changed };

int32_t capture_with(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                     const vexa_region& region, int32_t buffer_size, void* pixels, vexa_region_info& info,
                     Comparison* comparison, Fresh fresh) {
    const PlanProblem request =
        check_region_request(rect_of(region), region.format, region.scale, region.stride);
    if (request != PlanProblem::none) {
        refuse_region_plan(request, region, 0, 0, buffer_size, RegionPlan{});
        return RESULT_INVALID_ARGUMENT;
    }
    RegionJob job(region, buffer_size, static_cast<uint8_t*>(pixels), display_id, comparison);
    DrawnFrame drawn;
    const FrameCopy copy{prepare_copy, run_copy, &job};
    const int32_t result = capture_frame(export_name, connection, display_id, kSectionSize, drawn, copy);
    if (job.empty_frame)
        print_failure(
            VEXA_FAILURE_REFUSED, stderr,
            "%s: the renderer answered display %ld with a frame of %ldx%ld pixels, which holds nothing to "
            "copy\n",
            export_name, static_cast<long>(display_id), static_cast<long>(drawn.width),
            static_cast<long>(drawn.height));
    const GuardedRegionCopy& guarded = job.guarded;
    if (job.problem != PlanProblem::none)
        refuse_region_plan(job.problem, region, drawn.width, drawn.height, buffer_size, guarded.plan);
    if (drawn.answered) {
        info = vexa_region_info{};
        info.frame_width = drawn.width;
        info.frame_height = drawn.height;
        info.changed = VEXA_CHANGE_UNKNOWN;
        if (job.problem == PlanProblem::short_buffer || guarded.copied) {
            info.width = guarded.plan.out_width;
            info.height = guarded.plan.out_height;
            info.bytes = clamped(guarded.plan.bytes);
        }
    }
    if (result != RESULT_OK || !guarded.copied) return result;
    if (comparison && guarded.kept) {
        if (!guarded.fresh || fresh == Fresh::changed) {
            info.changed = guarded.change.changed ? 1 : 0;
            info.change_x = guarded.change.box.x;
            info.change_y = guarded.change.box.y;
            info.change_width = guarded.change.box.width;
            info.change_height = guarded.change.box.height;
        }
        comparison->give_back(job.key, std::move(job.loan));
    }
    return RESULT_OK;
}

// The wait's steps on the system's clock, each capture compared with the
// wait's own baseline.
class RegionWaitSteps final : public WaitSteps {
public:
    // Keeps references to the caller's region, connection and info, so the object must not outlive
    // the wait_region call that makes it.
    RegionWaitSteps(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                    const vexa_region& region, int32_t buffer_size, void* pixels, vexa_region_info& info)
        : export_name_(export_name),
          connection_(connection),
          display_id_(display_id),
          region_(region),
          buffer_size_(buffer_size),
          pixels_(pixels),
          info_(info) {}

    Clock::time_point now() override { return Clock::now(); }
    void sleep_until(Clock::time_point when) override { std::this_thread::sleep_until(when); }
    int32_t capture(Seen& seen) override {
        // The first capture has no baseline and reports unknown. In later ones a missing baseline
        // means that the frame's size changed, which has to count as a change.
        const int32_t result =
            capture_with(export_name_, connection_, display_id_, region_, buffer_size_, pixels_, info_,
                         &baseline_, first_ ? Fresh::unknown : Fresh::changed);
        if (result != RESULT_OK) return result;
        seen = first_ ? Seen::first : info_.changed == 1 ? Seen::changed : Seen::same;
        // Cleared only after a success, so a failed capture does not use up the first one.
        first_ = false;
        return RESULT_OK;
    }

private:
    const char* export_name_;
    const ConnectionRecord& connection_;
    int32_t display_id_;
    const vexa_region& region_;
    int32_t buffer_size_;
    void* pixels_;
    vexa_region_info& info_;
    WaitBaseline baseline_;
    bool first_ = true;
};

}  // namespace

int32_t capture_region(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                       const vexa_region* region, int32_t buffer_size, void* pixels, vexa_region_info* info) {
    clear_region_refusal();
    // The checks run in this order and stop at the first refusal, which is the one noted. Pixels
    // may be null when buffer_size is 0 or less: the plan then ends as a short buffer, and info
    // tells the size to allocate.
    if (!given(region, VEXA_REFUSED_REGION, "no region was given") ||
        !given(info, VEXA_REFUSED_INFO, "no info was given") ||
        (buffer_size > 0 && !given(pixels, VEXA_REFUSED_PIXELS, "no pixels were given for a buffer above 0")))
        return RESULT_INVALID_ARGUMENT;
    // Only a thin wrapper on the stack; the pixels themselves live in the connection's memory and
    // so last from one call to the next.
    HandleMemory memory(*connection.regions);
    return capture_with(export_name, connection, display_id, *region, buffer_size, pixels, *info,
                        region->report_changes ? &memory : nullptr, Fresh::unknown);
}

int32_t wait_region(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                    const vexa_region* region, vexa_wait* wait, int32_t buffer_size, void* pixels,
                    vexa_region_info* info) {
    clear_region_refusal();
    if (!given(region, VEXA_REFUSED_REGION, "no region was given") ||
        !given(wait, VEXA_REFUSED_WAIT, "no wait was given") ||
        !given(info, VEXA_REFUSED_INFO, "no info was given") ||
        (buffer_size > 0 && !given(pixels, VEXA_REFUSED_PIXELS, "no pixels were given for a buffer above 0")))
        return RESULT_INVALID_ARGUMENT;
    // Has to come before the cast to WaitUntil below, which would take any number.
    if (wait->until != VEXA_WAIT_CHANGE && wait->until != VEXA_WAIT_SETTLE) {
        refuse_region_call(VEXA_REFUSED_WAIT,
                           "the wait's until is neither VEXA_WAIT_CHANGE nor VEXA_WAIT_SETTLE");
        return RESULT_INVALID_ARGUMENT;
    }
    if (wait->settle_ms < 0 || wait->interval_ms < 0 || wait->timeout_ms < 0) {
        refuse_region_call(VEXA_REFUSED_WAIT, "a time of the wait is negative");
        return RESULT_INVALID_ARGUMENT;
    }
    const WaitRule rule{static_cast<WaitUntil>(wait->until), wait->settle_ms, wait->interval_ms,
                        wait->timeout_ms};
    // All captures of the wait write to the same pixels and info, so afterwards these hold what
    // the latest capture left there.
    RegionWaitSteps steps(export_name, connection, display_id, *region, buffer_size, pixels, *info);
    WaitEnd end;
    const int32_t result = run_wait(rule, steps, end);
    // Written whatever the result is, so a wait that failed also reports what run_wait put into
    // end.
    wait->outcome = static_cast<int32_t>(end.outcome);
    wait->elapsed_ms = end.elapsed_ms;
    wait->captures = end.captures;
    return result;
}

}  // namespace vesperline
