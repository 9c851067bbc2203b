// vesperline/capture.hpp: Connection's captures into a Frame, its change reports and its
// waits for a change or for the picture to settle, with what they report.
#ifndef VESPERLINE_CAPTURE_HPP
#define VESPERLINE_CAPTURE_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "errors.hpp"
#include "frame.hpp"
#include "link.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {

// What a capture with a change report found: whether the frame's rectangle
// differs from what the last such capture of that rectangle through the
// library's handle saw, and the box of the pixels that differ, in the frame's
// pixels (Region{} when none do). `known` is false when there was nothing to
// compare with (VEXA_CHANGE_UNKNOWN: the first, or one the handle's memory
// no longer holds); `changed` is then false too.
struct Change {
    bool changed = false;
    Region box;
    bool known = true;
};

// How a wait ended.
enum class WaitOutcome : int32_t {
    changed = VEXA_WAITED_CHANGED,
    settled = VEXA_WAITED_SETTLED,
    timed_out = VEXA_WAITED_TIMED_OUT,  // the wait's own timeout, not the call deadline
};

// What a wait did: how it ended, how long it took from its start to its end,
// how many captures it made, and the last capture's change report against
// the one before it.
struct Waited {
    WaitOutcome outcome = WaitOutcome::timed_out;
    std::chrono::milliseconds elapsed{0};
    int32_t captures = 0;
    Change change;
};

// Waits capture at most this often unless told otherwise.
inline constexpr std::chrono::milliseconds kWaitInterval{20};

namespace detail {

// The captures and waits of a Connection (Self), which gives them its Link.
template <class Self>
class Captures {
public:
    // The current frame of `display` into `frame`, in the frame's shape. The
    // buffer is sized from the display: a capture into an empty frame first
    // asks for the size (a capture that copies nothing; for a region, a
    // capture that the library refuses for the buffer's size, telling the
    // size) and then captures into a buffer of that size; a frame larger
    // than the buffer is captured again into a larger one, never cut. A frame
    // of more bytes than one call can copy (2^31 - 1) is an Error, whatever
    // the bitness. After an Error the frame's bytes are unspecified and its
    // size is that of the last frame captured whole. The whole frame in BGRA
    // goes through vexa_capture_display, any other shape through
    // vexa_capture_region (a rectangle outside the frame, a scale outside 1
    // to 4 or a value that is no Format is Result::invalid_argument from it).
    void capture(Frame& frame, int32_t display = 0) const {
        if (!frame.whole_bgra()) {
            (void)capture_region(frame, display, false);
            return;
        }
        grow_and_capture(frame, "capture", [&](int32_t offered, uint8_t* pixels) -> size_t {
            int32_t width = 0, height = 0;
            link().call(&Functions::capture_display, "vexa_capture_display", display, offered, &width,
                        &height, pixels);
            if (width <= 0 || height <= 0)
                throw Error(Result::rejected, "capture", "the renderer gave an empty frame");
            const size_t needed = detail::frame_bytes(width, height);
            if (needed == 0)
                throw Error(Result::invalid_argument, "capture",
                            "a frame of " + std::to_string(width) + " x " + std::to_string(height) +
                                " is larger than one call can copy");
            if (needed > frame.pixels_.size()) return needed;
            frame.width_ = frame.frame_width_ = width;
            frame.height_ = frame.frame_height_ = height;
            return 0;
        });
    }
    [[nodiscard]] Frame capture(int32_t display = 0) const {
        Frame frame;
        capture(frame, display);
        return frame;
    }
    // The rectangle `region` of display `display`'s frame (Region{}: all of
    // it) in `format`, scaled down by `scale`.
    [[nodiscard]] Frame capture(int32_t display, Region region, Format format = Format::bgra,
                                int32_t scale = 1) const {
        Frame frame(region, format, scale);
        capture(frame, display);
        return frame;
    }
    // Captures into `frame` as capture does, always through
    // vexa_capture_region, and says whether the frame's rectangle changed
    // since the last capture with a change report of this rectangle through
    // this Connection's handle, and where. (Connections over vexa_connect, of
    // a library before vexa_open, share one handle and so one memory.)
    [[nodiscard]] Change capture_changes(Frame& frame, int32_t display = 0) const {
        return change_of(capture_region(frame, display, true));
    }

    // --- Waits ------------------------------------------------------------
    // A wait captures the frame's shape into `frame` again and again, a
    // capture at most every `interval`, until what it waits for happens or
    // `timeout` has passed, on the calling thread; the last capture stays in
    // `frame`. It ends with RESULT_OK whichever of the three happened (the
    // outcome says which); a capture that fails throws its Error, the
    // connection's call deadline (which holds for each capture) included.
    // The durations are whole milliseconds, 0 to 2^31 - 1; another is
    // Result::invalid_argument. A first wait into a frame too small for its
    // shape makes one capture that is refused for the buffer's size, and its
    // time counts in `elapsed`.

    // Until the frame's rectangle differs from the wait's first capture.
    [[nodiscard]] Waited wait_for_change(Frame& frame, std::chrono::milliseconds timeout, int32_t display = 0,
                                         std::chrono::milliseconds interval = kWaitInterval) const {
        return run_wait(frame, display, VEXA_WAIT_CHANGE, std::chrono::milliseconds(0), timeout, interval,
                        "wait_for_change");
    }
    // Until the frame's rectangle has stayed the same for `settle`.
    [[nodiscard]] Waited wait_until_settled(Frame& frame, std::chrono::milliseconds settle,
                                            std::chrono::milliseconds timeout, int32_t display = 0,
                                            std::chrono::milliseconds interval = kWaitInterval) const {
        return run_wait(frame, display, VEXA_WAIT_SETTLE, settle, timeout, interval, "wait_until_settled");
    }

private:
    // --- Region captures and waits into a Frame ---------------------------

    static vexa_region region_of(const Frame& frame, bool report_changes) {
        return vexa_region{frame.region_.x,
                           frame.region_.y,
                           frame.region_.width,
                           frame.region_.height,
                           static_cast<int32_t>(frame.format_),
                           frame.scale_,
                           0,
                           report_changes ? 1 : 0};
    }
    static Change change_of(const vexa_region_info& info) {
        return Change{info.changed == 1,
                      Region{info.change_x, info.change_y, info.change_width, info.change_height},
                      info.changed != VEXA_CHANGE_UNKNOWN};
    }

    // Runs attempt(offered, pixels), a capture into the frame's buffer of
    // `offered` bytes that returns 0 when the buffer held the picture or the
    // bytes the buffer must grow to, and captures again into the grown buffer;
    // the one step every capture into a Frame takes.
    template <class Attempt>
    static void grow_and_capture(Frame& frame, const char* function, Attempt attempt) {
        for (int tries = 0; tries < 3; ++tries) {
            const auto offered =
                static_cast<int32_t>((std::min)(frame.pixels_.size(), detail::kLargestCount));
            const size_t needed = attempt(offered, frame.pixels_.data());
            if (needed == 0) return;
            frame.pixels_.resize(needed);
        }
        throw Error(Result::rejected, function, "the frame grew at every capture");
    }

    // Runs call(buffer_size, pixels, info), a region capture or a wait into
    // the frame's buffer, growing the buffer to the bytes the library asks for
    // when it refuses the buffer as too small, and takes the picture's size
    // from the info.
    template <class Call>
    vexa_region_info into_frame(Frame& frame, const char* function, Call call) const {
        vexa_region_info info{};
        grow_and_capture(frame, function, [&](int32_t offered, uint8_t* pixels) -> size_t {
            info = vexa_region_info{};
            const int32_t result = call(offered, pixels, info);
            if (result == RESULT_INVALID_ARGUMENT && info.bytes > offered)
                return static_cast<size_t>(info.bytes);
            if (result == RESULT_INVALID_ARGUMENT)
                throw Error(Result::invalid_argument, function, link().region_refusal_text());
            link().check(result, function);
            const size_t held = detail::frame_bytes(info.width, info.height, bytes_per_pixel(frame.format_));
            if (held == 0 || held > frame.pixels_.size())
                throw Error(Result::rejected, function,
                            "the library told of " + std::to_string(info.width) + " x " +
                                std::to_string(info.height) + " pixels, which the buffer does not hold");
            frame.width_ = info.width;
            frame.height_ = info.height;
            frame.frame_width_ = info.frame_width;
            frame.frame_height_ = info.frame_height;
            return 0;
        });
        return info;
    }

    vexa_region_info capture_region(Frame& frame, int32_t display, bool report_changes) const {
        if (!link().functions().capture_region)
            throw Error(Result::invalid_argument, "capture", "the library has no vexa_capture_region");
        const vexa_region region = region_of(frame, report_changes);
        return into_frame(
            frame, "vexa_capture_region", [&](int32_t offered, void* pixels, vexa_region_info& info) {
                return link().functions().capture_region(link().live("vexa_capture_region"), display, &region,
                                                         offered, pixels, &info);
            });
    }

    Waited run_wait(Frame& frame, int32_t display, int32_t until, std::chrono::milliseconds settle,
                    std::chrono::milliseconds timeout, std::chrono::milliseconds interval,
                    const char* name) const {
        const int32_t settle_ms = milliseconds_of(settle, "settle time", name);
        const int32_t timeout_ms = milliseconds_of(timeout, "timeout", name);
        const int32_t interval_ms = milliseconds_of(interval, "interval", name);
        if (!link().functions().wait_region)
            throw Error(Result::invalid_argument, name, "the library has no vexa_wait_region");
        const vexa_region region = region_of(frame, true);
        vexa_wait request{};
        int64_t elapsed_ms = 0;
        const vexa_region_info info =
            into_frame(frame, "vexa_wait_region", [&](int32_t offered, void* pixels, vexa_region_info& out) {
                request = vexa_wait{until, settle_ms, interval_ms, timeout_ms, 0, 0, 0};
                const int32_t result = link().functions().wait_region(
                    link().live("vexa_wait_region"), display, &region, &request, offered, pixels, &out);
                elapsed_ms += request.elapsed_ms;
                return result;
            });
        if (request.outcome < VEXA_WAITED_CHANGED || request.outcome > VEXA_WAITED_TIMED_OUT)
            throw Error(Result::rejected, "vexa_wait_region",
                        "the wait ended with an unknown outcome " + std::to_string(request.outcome));
        return Waited{static_cast<WaitOutcome>(request.outcome), std::chrono::milliseconds(elapsed_ms),
                      request.captures, change_of(info)};
    }

    const Link& link() const noexcept { return static_cast<const Self&>(*this).link_; }
};

}  // namespace detail
}  // namespace v0_2
}  // namespace vesperline

#endif
