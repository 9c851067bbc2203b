#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "connection/display_state.h"
#include "connection/capture_turn.h"
#include "connection/timed_call.h"
#include "ops/capture.h"
#include "ops/operations.h"
#include "platform/print.h"
#include "rpc/guard.h"
#include "rpc/transport.h"
#include "vesperline.h"

namespace vesperline {

namespace {

// How long a capture waits for the instance's capture turn, from this process
// or another, when its handle has no deadline.
constexpr std::chrono::milliseconds kTurnWait(10000);

constexpr const char* kCaptureErrorFormat = "%s screencap rpc error: %ld\n";

// A renderer call of a capture whose process ended, that shows no drawing
// this long after it began, is taken to draw nothing more. A renderer draws
// a frame in a few milliseconds and answers the slowest display in well under
// a second; three seconds hold off those who come after only once per ended
// capture.
constexpr uint64_t kLateDrawMs = 3000;

// The section is summed from one word of every kSumStride bytes, which
// changes while a renderer draws a frame that differs from the one there; the
// mark that each step begins with from one of every kMarkStride bytes, which
// costs each capture a few hundred reads (each of its own page: one of every
// 4 KiB cost a 720p capture 3 us, most of what the library adds to the copy).
constexpr uint32_t kSumStride = 64, kMarkStride = 16384;

// Holds the instance's capture turn until the capture's end, unless a late
// call takes it over: its drawing must not tear a later capture's frame. A
// fault in the caller's buffer, taken by the caller's handler, lets go of it
// too, on the way out through the copy's guard.
class HeldTurn {
public:
    explicit HeldTurn(CaptureTurn& turn) : turn_(&turn) {}
    HeldTurn(const HeldTurn&) = delete;
    HeldTurn& operator=(const HeldTurn&) = delete;
    ~HeldTurn() { release(); }
    void hand_over() { turn_ = nullptr; }
    void release() {
        if (CaptureTurn* turn = turn_) {
            turn_ = nullptr;
            turn->release();
        }
    }
    static void release_on_unwind(void* held) { static_cast<HeldTurn*>(held)->release(); }

private:
    CaptureTurn* turn_;
};

// The renderer's answer lands in the call's own storage; the section's name
// is the record's, which a late call keeps alive.
struct CaptureCall {
    static constexpr Interface kService = Interface::renderer;
    void* binding;
    int32_t display_id, buffer_size;
    std::string_view section_name;
    int32_t width = 0, height = 0, result = 0;
    float rotation = 0.0f;
    long operator()() {
        return renderer_capture(binding, display_id, buffer_size, section_name, &width, &height, &rotation,
                                &result);
    }
    void keep_copies() {}
};

bool fits_section(int32_t width, int32_t height, uint32_t section_size) {
    return width >= 0 && height >= 0 &&
           static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u <= section_size;
}

unsigned long clamped(uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFul : static_cast<unsigned long>(value);
}

void print_turn_not_given(const char* export_name, const std::string& instance, long bound_ms,
                          const CaptureTurn::Holder& holder) {
    if (holder.process_id == 0)
        print_failure(
            VEXA_FAILURE_TURN, stderr,
            "%s: the capture turn of %s was not given within %ld ms; it was just let go, try again\n",
            export_name, instance.c_str(), bound_ms);
    else if (holder.not_taken && !holder.this_process)
        print_failure(
            VEXA_FAILURE_TURN, stderr,
            "%s: the capture turn of %s was not given within %ld ms: process %lu was handed it %lu ms ago "
            "and has not taken it\n",
            export_name, instance.c_str(), bound_ms, static_cast<unsigned long>(holder.process_id),
            clamped(holder.held_ms));
    else if (holder.this_process)
        print_failure(
            VEXA_FAILURE_TURN, stderr,
            "%s: the capture turn of %s was not given within %ld ms: another capture of this process "
            "(%lu) has held it for %lu ms\n",
            export_name, instance.c_str(), bound_ms, static_cast<unsigned long>(holder.process_id),
            clamped(holder.held_ms));
    else
        print_failure(
            VEXA_FAILURE_TURN, stderr,
            "%s: the capture turn of %s was not given within %ld ms: process %lu has held it for %lu ms\n",
            export_name, instance.c_str(), bound_ms, static_cast<unsigned long>(holder.process_id),
            clamped(holder.held_ms));
}

uint64_t section_sum(const DisplayState::Section& section, uint32_t stride) {
    const auto* words = static_cast<const volatile uint64_t*>(section.view);
    const uint32_t step = stride / 8;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < section.size / stride; ++i) sum = (sum << 7 | sum >> 57) ^ words[i * step];
    return sum;
}

// A process ended in its renderer call, which may still draw into the
// section. Waits until that call has drawn (the section holds other than what
// it held when the call began, or changes meanwhile) and the section has then
// been still for three times as long as the renderer's recent calls took (at
// least 30 ms, at most 1 s), or until the call began kLateDrawMs ago without
// a sign of drawing; false when `until` passes first.
bool settle(const ConnectionRecord& connection, const DisplayState::Section& section,
            const CaptureTurn::Attempt& attempt, CaptureTurn::Clock::time_point until) {
    using std::chrono::milliseconds;
    const uint64_t call_ms = connection.capture_turn->call_ms();
    const milliseconds quiet(call_ms * 3 < 30     ? 30
                             : call_ms * 3 > 1000 ? 1000
                                                  : static_cast<long>(call_ms * 3));
    const auto drawn_by =
        CaptureTurn::Clock::now() + milliseconds(attempt.step_age_ms < kLateDrawMs
                                                     ? static_cast<long>(kLateDrawMs - attempt.step_age_ms)
                                                     : 0);
    bool drew = section_sum(section, kMarkStride) != attempt.step_mark;
    uint64_t seen = section_sum(section, kSumStride);
    auto still_since = CaptureTurn::Clock::now();
    for (;;) {
        std::this_thread::sleep_for(milliseconds(5));
        const auto now = CaptureTurn::Clock::now();
        const uint64_t sum = section_sum(section, kSumStride);
        if (sum != seen) {
            seen = sum;
            still_since = now;
            drew = true;
        } else if (now - still_since >= quiet && (drew || now >= drawn_by)) {
            return true;
        }
        if (now >= until) return false;
    }
}

// Copies out of the section inside the guard. A fault in the caller's
// buffer is held for the export to raise again once the call has let go of
// all it holds; any other exception that the guard declines lets go of the
// turn on its way out. False, after the call's line, when it failed.
bool copy_guarded(const char* export_name, const DisplayState::Section& section, const FrameCopy& copy,
                  int32_t& copied, HeldTurn& held) {
    struct Run {
        const FrameCopy& copy;
        const DisplayState::Section& section;
        int32_t& copied;
    } run{copy, section, copied};
    TakenException taken;
    const long code = run_guarded(
        [](void* context) {
            Run& r = *static_cast<Run*>(context);
            r.copied =
                r.copy.copy(r.copy.context, static_cast<const uint8_t*>(r.section.view), r.section.size);
        },
        &run,
        GuardActions{[](unsigned long code) { return is_caller_fault(code) || rpc_filter_takes(code); },
                     HeldTurn::release_on_unwind, &held, &taken});
    if (code == 0) return true;
    if (is_caller_fault(taken.code)) {
        hold_caller_fault(taken);
        copied = RESULT_INVALID_ARGUMENT;
        return true;
    }
    print_failure(VEXA_FAILURE_GONE, stderr, kCaptureErrorFormat, export_name, code);
    return false;
}

// Lets go of the section that the frame outgrew and makes one of the frame's
// size under the instance's name, while the turn is held; false, after a
// line, when none of that size can be had. A smaller one that another process
// keeps alive is not held: every process that captures lets go of it so, and
// the last to let go frees the name for a section of the frame's size.
bool grow_section(const char* export_name, const ConnectionRecord& connection, const DrawnFrame& drawn,
                  DisplayState::Section& section) {
    uint32_t needed = 0;
    if (!frame_section_size(export_name, drawn.width, drawn.height, needed)) return false;
    const DisplayState::Outcome made = connection.display->open(connection.instance_name, needed, true);
    section = connection.display->section();
    if (made.made != DisplayState::Made::section) {
        print_failure(VEXA_FAILURE_RESOURCES, stderr,
                      "%s: no frame section of %lu bytes for the %ldx%ld frame of %s, err: %lu\n",
                      export_name, static_cast<unsigned long>(needed), static_cast<long>(drawn.width),
                      static_cast<long>(drawn.height), connection.instance_name.c_str(), made.error);
        return false;
    }
    if (section.size < needed) {
        const uint32_t held = section.size;
        connection.display->release();
        section = connection.display->section();
        print_failure(VEXA_FAILURE_FRAME_TOO_LARGE, stderr,
                      "%s: another process holds the frame section of %s at %lu bytes, fewer than the %lu of "
                      "the %ldx%ld frame; it grows once that process lets go of it\n",
                      export_name, connection.instance_name.c_str(), static_cast<unsigned long>(held),
                      static_cast<unsigned long>(needed), static_cast<long>(drawn.width),
                      static_cast<long>(drawn.height));
        return false;
    }
    return true;
}

}  // namespace

int32_t capture_frame(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                      int64_t buffer_size, DrawnFrame& drawn, const FrameCopy& copy) {
    const CallDeadline deadline = deadline_of(*connection.limits);
    const CaptureTurn::Clock::time_point turn_wait = CaptureTurn::Clock::now() + kTurnWait;
    const bool timeout_first = deadline.timeout_ms != 0 && deadline.at < turn_wait;
    const CaptureTurn::Clock::time_point wait_until = timeout_first ? deadline.at : turn_wait;
    const long bound_ms =
        timeout_first ? static_cast<long>(deadline.timeout_ms) : static_cast<long>(kTurnWait.count());
    // Its lines go out once the turn is let go: a line callback may capture.
    LinesHeldBack lines;
    CaptureTurn& turn = *connection.capture_turn;
    const CaptureTurn::Attempt attempt = turn.acquire(wait_until);
    if (!attempt.taken) {
        print_turn_not_given(export_name, connection.instance_name, bound_ms, attempt.holder);
        return timeout_first ? RESULT_TIMED_OUT : RESULT_RPC_FAILED;
    }
    HeldTurn held(turn);
    DisplayState& display = *connection.display;
    DisplayState::Section section = display.section();
    if (attempt.abandoned_step && !settle(connection, section, attempt, wait_until)) {
        // Those who come after settle it in turn.
        turn.keep_step_open();
        print_failure(
            VEXA_FAILURE_SECTION_CHANGED, stderr,
            "%s: the renderer call of process %lu, which ended in its capture, may still draw into the frame "
            "section of %s: it did not settle within %ld ms; try again\n",
            export_name, static_cast<unsigned long>(attempt.holder.process_id),
            connection.instance_name.c_str(), bound_ms);
        return timeout_first ? RESULT_TIMED_OUT : RESULT_RPC_FAILED;
    }
    int32_t result = 0;
    // A handle of vexa_open follows the display: a frame that outgrew the
    // section is drawn once more into a section of its size.
    for (bool grown = false;; grown = true) {
        turn.begin_step(section_sum(section, kMarkStride));
        CaptureCall call{connection.renderer_binding, display_id,
                         static_cast<int32_t>(buffer_size == kSectionSize ? section.size : buffer_size),
                         connection.instance_name};
        LateCallEnd late;
        if (deadline.timeout_ms != 0)
            late = {connection.shared_from_this(), [turn = connection.capture_turn] { turn->release(); }};
        const auto call_start = CaptureTurn::Clock::now();
        CallEnd end = timed_remote_call(
            export_name, ExportErrorLine{export_name, kCaptureErrorFormat}, connection.limits, deadline,
            std::move(call),
            [&](const CaptureCall& done) {
                result = done.result;
                drawn.answered = true;
                drawn.width = done.width;
                drawn.height = done.height;
                drawn.rotation = done.rotation;
            },
            std::move(late));
        if (end == CallEnd::timed_out) held.hand_over();
        if (end == CallEnd::timed_out || end == CallEnd::not_made) return RESULT_TIMED_OUT;
        turn.end_step();
        if (end == CallEnd::failed) return RESULT_RPC_FAILED;
        turn.record_call(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(CaptureTurn::Clock::now() - call_start)
                .count()));
        // A display the renderer refused to draw tells nothing of its geometry.
        if (result != 0) display.note(display_id, Geometry{drawn.width, drawn.height, drawn.rotation});
        if (grown || !connection.opened || fits_section(drawn.width, drawn.height, section.size)) break;
        if (!grow_section(export_name, connection, drawn, section)) return RESULT_REJECTED;
    }
    if (result == 0) {
        print_to(stdout, "screencap fail\n");
        char refused[160];
        std::snprintf(
            refused, sizeof refused,
            "%s: the renderer refused to draw display %ld (a display it does not have, or cannot draw)",
            export_name, static_cast<long>(display_id));
        note_failure(VEXA_FAILURE_REFUSED, refused);
        return RESULT_REJECTED;
    }
    // A frame larger than the section cannot have been drawn whole.
    if (!fits_section(drawn.width, drawn.height, section.size)) {
        if (connection.opened)
            print_failure(
                VEXA_FAILURE_SECTION_CHANGED, stderr,
                "%s: the renderer drew a %ldx%ld frame, which does not fit the %lu-byte frame section "
                "made for the frame before; try again\n",
                export_name, static_cast<long>(drawn.width), static_cast<long>(drawn.height),
                static_cast<unsigned long>(section.size));
        else
            print_failure(
                VEXA_FAILURE_FRAME_TOO_LARGE, stderr,
                "%s: the renderer drew a %ldx%ld frame, which does not fit the %ldx%ld frame section "
                "made at connect; connect again\n",
                export_name, static_cast<long>(drawn.width), static_cast<long>(drawn.height),
                static_cast<long>(connection.display_width), static_cast<long>(connection.display_height));
        return RESULT_REJECTED;
    }
    if (copy.prepare) {
        const int32_t prepared = copy.prepare(copy.context, drawn.width, drawn.height);
        if (prepared != RESULT_OK) return prepared;
    }
    const uint64_t before = attempt.abandoned_step ? section_sum(section, kSumStride) : 0;
    int32_t copied = RESULT_OK;
    if (!copy_guarded(export_name, section, copy, copied, held)) return RESULT_RPC_FAILED;
    // After a process that ended in its capture: a renderer that still drew
    // while the frame was copied leaves no frame of its own with the caller.
    if (attempt.abandoned_step && section_sum(section, kSumStride) != before) {
        print_failure(
            VEXA_FAILURE_SECTION_CHANGED, stderr,
            "%s: the frame section of %s changed while it was copied, after process %lu ended in its "
            "capture; try again\n",
            export_name, connection.instance_name.c_str(),
            static_cast<unsigned long>(attempt.holder.process_id));
        return RESULT_RPC_FAILED;
    }
    return copied;
}

int32_t capture_display(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                        int32_t buffer_size, int32_t* width, int32_t* height, void* pixels) {
    // The renderer's size goes to width and height, and the copy to pixels: a
    // caller that hands none is refused before the call.
    if (!width || !height || (buffer_size > 0 && !pixels)) return RESULT_INVALID_ARGUMENT;
    struct Copy {
        void* pixels;
        uint32_t wanted;
    } plain{pixels, static_cast<uint32_t>(buffer_size > 0 ? buffer_size : 0)};
    DrawnFrame drawn;
    const FrameCopy copy{nullptr,
                         [](void* context, const uint8_t* frame, uint32_t section_size) {
                             const Copy& c = *static_cast<const Copy*>(context);
                             if (c.wanted > 0)
                                 std::memcpy(c.pixels, frame,
                                             c.wanted < section_size ? c.wanted : section_size);
                             return RESULT_OK;
                         },
                         &plain};
    int32_t result = capture_frame(export_name, connection, display_id, buffer_size, drawn, copy);
    if (drawn.answered) {
        *width = drawn.width;
        *height = drawn.height;
    }
    return result;
}

}  // namespace vesperline
