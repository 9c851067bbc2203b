// vesperline for C++17: a connection that disconnects itself, frames whose
// buffer is sized once and reused, and gestures built from touch events with
// their timing. Header-only, over the eleven C functions of vesperline.h.
//
// Errors: every failure throws vesperline::Error, which carries the result
// code (RESULT_RPC_FAILED, RESULT_NO_CONNECTION, RESULT_INVALID_ARGUMENT or
// RESULT_REJECTED) and the name of the C function that reported it. A failed
// connect is RESULT_NO_CONNECTION from "vexa_connect"; a request that this
// header refuses before calling (a negative duration, a text too long for
// one call) is RESULT_INVALID_ARGUMENT. Nothing else is signalled: a function
// that returns has done its work. The one answer that is not an error, an
// app shown on no display, is an empty std::optional from display_id.
//
// Threads: a Connection may be used from any thread, exactly as the C
// functions may; it adds no lock and no state of its own besides its handle.
// Moving or destroying a Connection while another thread uses it is the
// caller's affair, as it is for any object. Frames are not shared: a Frame
// belongs to the thread that captures into it.
//
// Timing: a gesture runs on the calling thread. It takes a steady-clock
// start and sleeps until each step's deadline, so a 300 ms swipe takes
// 300 ms however long each call takes (a call that overruns its step delays
// that step only; later steps keep their deadlines).
#ifndef VESPERLINE_HPP
#define VESPERLINE_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vesperline.h"

// The exported functions in ordinal order, by their names without the "vexa_" prefix.
#define VESPERLINE_FUNCTIONS(X)      \
    X(capture_display)               \
    X(connect)                       \
    X(disconnect)                    \
    X(get_display_id)                \
    X(input_event_finger_touch_down) \
    X(input_event_finger_touch_up)   \
    X(input_event_key_down)          \
    X(input_event_key_up)            \
    X(input_event_touch_down)        \
    X(input_event_touch_up)          \
    X(input_text)                    \
    X(set_call_timeout)

namespace vesperline {

// The C functions a Connection calls: those of the import library by
// default, or a table filled from a DLL loaded at run time.
struct Functions {
#define VESPERLINE_MEMBER(name) decltype(&::vexa_##name) name = nullptr;
    VESPERLINE_FUNCTIONS(VESPERLINE_MEMBER)
#undef VESPERLINE_MEMBER

    static const Functions& linked() {
#define VESPERLINE_ADDRESS(name) &::vexa_##name,
        static const Functions functions = {VESPERLINE_FUNCTIONS(VESPERLINE_ADDRESS)};
#undef VESPERLINE_ADDRESS
        return functions;
    }
};

// The name of a result code, "RESULT_OK" to "RESULT_TIMED_OUT".
inline const char* result_name(int32_t code) {
    switch (code) {
        case RESULT_OK:
            return "RESULT_OK";
        case RESULT_RPC_FAILED:
            return "RESULT_RPC_FAILED";
        case RESULT_NO_CONNECTION:
            return "RESULT_NO_CONNECTION";
        case RESULT_INVALID_ARGUMENT:
            return "RESULT_INVALID_ARGUMENT";
        case RESULT_REJECTED:
            return "RESULT_REJECTED";
        case RESULT_TIMED_OUT:
            return "RESULT_TIMED_OUT";
        default:
            return "an unknown result";
    }
}

class Error : public std::runtime_error {
public:
    Error(int32_t code, const char* function, const std::string& detail = std::string())
        : std::runtime_error(std::string(function) + ": " + result_name(code) +
                             (detail.empty() ? std::string() : " (" + detail + ")")),
          code_(code),
          function_(function) {}

    // RESULT_RPC_FAILED, RESULT_NO_CONNECTION, RESULT_INVALID_ARGUMENT or
    // RESULT_REJECTED.
    int32_t code() const noexcept { return code_; }
    // The C function that reported it, such as "vexa_input_event_touch_down".
    const char* function() const noexcept { return function_; }

private:
    int32_t code_;
    const char* function_;
};

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};
inline bool operator==(Point a, Point b) { return a.x == b.x && a.y == b.y; }
inline bool operator!=(Point a, Point b) { return !(a == b); }

// One finger of a multi-finger gesture: its id (1 to 10) and the points it
// passes through, one per step.
struct FingerPath {
    int32_t finger = 1;
    std::vector<Point> points;
};

using Duration = std::chrono::steady_clock::duration;

// Gestures move in steps this far apart: a swipe or a pinch of 300 ms makes
// 15 moves after its press.
constexpr std::chrono::milliseconds kStepInterval{20};

// A captured frame: width x height pixels of 4 bytes, blue, green, red,
// alpha, top row first (the renderer's order). Its buffer grows to the
// largest frame captured into it and is reused, so capturing frames of one
// size again and again allocates nothing after the first.
class Frame {
public:
    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    size_t stride() const { return static_cast<size_t>(width_) * 4; }
    // width x height x 4 bytes.
    size_t size() const { return stride() * static_cast<size_t>(height_); }
    const uint8_t* data() const { return pixels_.data(); }
    uint8_t* data() { return pixels_.data(); }
    // Row y, 0 at the top; y must be below height().
    const uint8_t* row(int32_t y) const { return pixels_.data() + stride() * static_cast<size_t>(y); }
    uint8_t* row(int32_t y) { return pixels_.data() + stride() * static_cast<size_t>(y); }
    // The bytes the buffer holds, at least size().
    size_t capacity() const { return pixels_.size(); }
    // Grows the buffer to `bytes`, so that a first capture of a frame that
    // fits needs no question for its size.
    void reserve(size_t bytes) {
        if (bytes > pixels_.size()) pixels_.resize(bytes);
    }

private:
    friend class Connection;
    std::vector<uint8_t> pixels_;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

class Connection {
public:
    // Connects to instance `instance_index` of the emulator installed at
    // `install_path`; throws Error(RESULT_NO_CONNECTION, "vexa_connect") when
    // the library gives no handle. The library gives a connected instance's
    // handle again, so a second Connection to one instance shares the first
    // one's handle, and whichever is destroyed first disconnects both.
    Connection(const std::wstring& install_path, int32_t instance_index,
               const Functions& functions = Functions::linked())
        : functions_(&functions), handle_(functions.connect(install_path.c_str(), instance_index)) {
        if (handle_ == 0) throw Error(RESULT_NO_CONNECTION, "vexa_connect", "the instance was not connected");
    }
    ~Connection() {
        if (handle_ != 0) functions_->disconnect(handle_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept
        : functions_(other.functions_), handle_(std::exchange(other.handle_, 0)) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            if (handle_ != 0) functions_->disconnect(handle_);
            functions_ = other.functions_;
            handle_ = std::exchange(other.handle_, 0);
        }
        return *this;
    }

    // The library's handle; 0 once moved from.
    int32_t handle() const { return handle_; }

    // --- Frames -----------------------------------------------------------

    // The current frame of `display` into `frame`. The buffer is sized from
    // the display: a capture into an empty frame first asks for the frame's
    // size (a capture that copies nothing) and then captures into a buffer of
    // that size; a frame larger than the buffer is captured again into a
    // larger one, never cut. After an Error the frame's bytes are unspecified
    // and its size is that of the last frame captured whole.
    void capture(Frame& frame, int32_t display = 0) const {
        constexpr const char* kName = "vexa_capture_display";
        constexpr size_t kLargest = static_cast<size_t>((std::numeric_limits<int32_t>::max)());
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto offered = static_cast<int32_t>((std::min)(frame.pixels_.size(), kLargest));
            int32_t width = 0, height = 0;
            check(
                functions_->capture_display(handle_, display, offered, &width, &height, frame.pixels_.data()),
                kName);
            if (width <= 0 || height <= 0)
                throw Error(RESULT_REJECTED, kName, "the renderer gave an empty frame");
            const size_t needed = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
            if (needed <= frame.pixels_.size()) {
                frame.width_ = width;
                frame.height_ = height;
                return;
            }
            if (needed > kLargest)
                throw Error(RESULT_INVALID_ARGUMENT, kName, "the frame is larger than one call can copy");
            frame.pixels_.resize(needed);
        }
        throw Error(RESULT_REJECTED, kName, "the frame grew at every capture");
    }
    Frame capture(int32_t display = 0) const {
        Frame frame;
        capture(frame, display);
        return frame;
    }

    // --- Display lookup ---------------------------------------------------

    // The display that shows app `index` of `package`, or an empty optional
    // when the instance answers that the app is on no display (a negative
    // id). The library answers -1 both for that and for a failed call, so on
    // a negative answer the connection is asked whether its services still
    // answer, with a capture of display 0 that copies nothing; when they do
    // not, this throws the failure.
    std::optional<int32_t> display_id(const std::string& package, int32_t index = 0) const {
        constexpr const char* kName = "vexa_get_display_id";
        if (index < 0) throw Error(RESULT_INVALID_ARGUMENT, kName, "a negative app index");
        int32_t display = functions_->get_display_id(handle_, package.c_str(), index);
        if (display >= 0) return display;
        int32_t width = 0, height = 0;
        int32_t probe = functions_->capture_display(handle_, 0, 0, &width, &height, nullptr);
        if (probe == RESULT_RPC_FAILED || probe == RESULT_NO_CONNECTION) throw Error(probe, kName);
        return std::nullopt;
    }

    // --- Single events ----------------------------------------------------

    void touch_down(Point at, int32_t display = 0) const {
        check(functions_->input_event_touch_down(handle_, display, at.x, at.y),
              "vexa_input_event_touch_down");
    }
    void touch_up(int32_t display = 0) const {
        check(functions_->input_event_touch_up(handle_, display), "vexa_input_event_touch_up");
    }
    // Fingers 1 to 10.
    void finger_down(int32_t finger, Point at, int32_t display = 0) const {
        check(functions_->input_event_finger_touch_down(handle_, display, finger, at.x, at.y),
              "vexa_input_event_finger_touch_down");
    }
    void finger_up(int32_t finger, int32_t display = 0) const {
        check(functions_->input_event_finger_touch_up(handle_, display, finger),
              "vexa_input_event_finger_touch_up");
    }
    void key_down(int32_t key_code, int32_t display = 0) const {
        check(functions_->input_event_key_down(handle_, display, key_code), "vexa_input_event_key_down");
    }
    void key_up(int32_t key_code, int32_t display = 0) const {
        check(functions_->input_event_key_up(handle_, display, key_code), "vexa_input_event_key_up");
    }
    void key_press(int32_t key_code, int32_t display = 0) const {
        key_down(key_code, display);
        key_up(key_code, display);
    }
    // UTF-8 text, sent as its bytes.
    void text(std::string_view utf8) const {
        constexpr const char* kName = "vexa_input_text";
        if (utf8.size() > static_cast<size_t>((std::numeric_limits<int32_t>::max)()))
            throw Error(RESULT_INVALID_ARGUMENT, kName, "the text is longer than one call can send");
        check(functions_->input_text(handle_, static_cast<int32_t>(utf8.size()), utf8.data()), kName);
    }

    // --- Gestures ---------------------------------------------------------
    // A gesture that fails part way releases what it pressed (as far as the
    // instance still answers) before the Error leaves it.

    // A press and a release at once.
    void tap(Point at, int32_t display = 0) const {
        touch_down(at, display);
        touch_up(display);
    }
    // A press held for `duration`, then released.
    void long_press(Point at, Duration duration, int32_t display = 0) const { drag({at}, duration, display); }
    // A press at `from`, moves along the straight line every kStepInterval,
    // reaching `to` at `duration`, and the release there.
    void swipe(Point from, Point to, Duration duration, int32_t display = 0) const {
        const int64_t steps = step_count(duration);
        std::vector<Point> path;
        path.reserve(static_cast<size_t>(steps) + 1);
        for (int64_t i = 0; i <= steps; ++i) path.push_back(between(from, to, i, steps));
        drag(path, duration, display);
    }
    // A press at the path's first point, then each further point in turn,
    // evenly timed so the last is reached at `duration`, and the release
    // there. A path of one point is held for `duration`.
    void drag(const std::vector<Point>& path, Duration duration, int32_t display = 0) const {
        constexpr const char* kName = "vexa_input_event_touch_down";
        if (path.empty()) throw Error(RESULT_INVALID_ARGUMENT, kName, "an empty path");
        check_duration(duration, kName);
        Schedule schedule(duration, path.size());
        try {
            for (size_t i = 0; i < path.size(); ++i) {
                schedule.wait_for_step(i);
                touch_down(path[i], display);
            }
            schedule.wait_for_end();
        } catch (...) {
            functions_->input_event_touch_up(handle_, display);
            throw;
        }
        touch_up(display);
    }
    // Several fingers at once: at each step every finger moves to its next
    // point (all paths have as many points), evenly timed over `duration`;
    // then all are released. Fingers are pressed and moved in the order
    // given.
    void move_fingers(const std::vector<FingerPath>& fingers, Duration duration, int32_t display = 0) const {
        constexpr const char* kName = "vexa_input_event_finger_touch_down";
        if (fingers.empty() || fingers.front().points.empty())
            throw Error(RESULT_INVALID_ARGUMENT, kName, "no finger or an empty path");
        for (const FingerPath& finger : fingers)
            if (finger.points.size() != fingers.front().points.size())
                throw Error(RESULT_INVALID_ARGUMENT, kName, "paths of different lengths");
        check_duration(duration, kName);
        const size_t points = fingers.front().points.size();
        Schedule schedule(duration, points);
        // Fingers are down from their first press on; a failure on the way
        // releases those only.
        size_t pressed = 0;
        try {
            for (size_t i = 0; i < points; ++i) {
                schedule.wait_for_step(i);
                for (const FingerPath& finger : fingers) {
                    finger_down(finger.finger, finger.points[i], display);
                    if (i == 0) ++pressed;
                }
            }
            schedule.wait_for_end();
        } catch (...) {
            for (size_t f = 0; f < pressed; ++f)
                functions_->input_event_finger_touch_up(handle_, display, fingers[f].finger);
            throw;
        }
        for (const FingerPath& finger : fingers) finger_up(finger.finger, display);
    }
    // Two fingers on a horizontal line through `centre`, always mirrored
    // about it: their distance from the centre goes from `from_radius` to
    // `to_radius` over `duration` (apart: zoom in; together: zoom out).
    void pinch(Point centre, int32_t from_radius, int32_t to_radius, Duration duration, int32_t display = 0,
               std::pair<int32_t, int32_t> finger_ids = {1, 2}) const {
        const int64_t steps = step_count(duration);
        FingerPath left{finger_ids.first, {}}, right{finger_ids.second, {}};
        for (int64_t i = 0; i <= steps; ++i) {
            int32_t radius = between(Point{from_radius, 0}, Point{to_radius, 0}, i, steps).x;
            left.points.push_back(Point{centre.x - radius, centre.y});
            right.points.push_back(Point{centre.x + radius, centre.y});
        }
        move_fingers({left, right}, duration, display);
    }

private:
    static void check(int32_t result, const char* function) {
        if (result != RESULT_OK) throw Error(result, function);
    }
    static void check_duration(Duration duration, const char* function) {
        if (duration < Duration::zero())
            throw Error(RESULT_INVALID_ARGUMENT, function, "a negative duration");
    }
    static int64_t step_count(Duration duration) {
        int64_t steps = static_cast<int64_t>(duration / kStepInterval);
        return steps < 1 ? 1 : steps;
    }
    // Point i of `steps` on the line from a to b (i = 0 gives a, steps gives b).
    static Point between(Point a, Point b, int64_t i, int64_t steps) {
        auto along = [&](int32_t from, int32_t to) {
            return static_cast<int32_t>(from + (static_cast<int64_t>(to) - from) * i / steps);
        };
        return Point{along(a.x, b.x), along(a.y, b.y)};
    }

    // Deadlines of a gesture: step i of `points` at start + duration * i /
    // (points - 1), and the end at start + duration. The product is formed
    // from the quotient and the remainder of duration / (points - 1), so it
    // cannot overflow for any duration (the remainder's part stays below
    // (points - 1) squared).
    class Schedule {
    public:
        Schedule(Duration duration, size_t points)
            : start_(std::chrono::steady_clock::now()),
              duration_(duration),
              intervals_(static_cast<int64_t>(points > 1 ? points - 1 : 1)) {}
        void wait_for_step(size_t i) const {
            if (i == 0) return;
            const auto step = static_cast<int64_t>(i);
            const Duration whole = duration_ / intervals_ * step;
            const Duration part = duration_ % intervals_ * step / intervals_;
            std::this_thread::sleep_until(start_ + whole + part);
        }
        void wait_for_end() const { std::this_thread::sleep_until(start_ + duration_); }

    private:
        std::chrono::steady_clock::time_point start_;
        Duration duration_;
        int64_t intervals_;
    };

    const Functions* functions_;
    int32_t handle_;
};

}  // namespace vesperline

#endif
