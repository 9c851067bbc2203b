// vesperline/gestures.hpp: Connection's gestures (tap, long press, swipe, drag, pinch, several
// fingers, steps of one's own): the steps each is made of, which the library plays.
#ifndef VESPERLINE_GESTURES_HPP
#define VESPERLINE_GESTURES_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "link.hpp"
#include "point.hpp"
#include "stop.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {

// One finger of a multi-finger gesture: its id (1 to 10) and the points it
// passes through, one per step.
struct FingerPath {
    int32_t finger = 1;
    std::vector<Point> points;
};

// The distance of each finger of a pinch from its centre, at the start and
// at the end: PinchRadii{50, 200} spreads the fingers (zoom in).
struct PinchRadii {
    int32_t from = 0;
    int32_t to = 0;
};

using Duration = std::chrono::steady_clock::duration;

// Gestures move in steps this far apart: a swipe or a pinch of 300 ms makes
// 15 moves after its press. (One longer than VEXA_GESTURE_MOST_STEPS steps
// of this would take, over 5 hours, moves in fewer, longer steps.)
inline constexpr std::chrono::milliseconds kStepInterval{20};
// The longest gesture; a longer duration is refused.
inline constexpr std::chrono::hours kLongestGesture{24};

namespace detail {

// The time of step i of a gesture of `points` steps over `duration`, in
// microseconds from its start: duration * i / (points - 1) (a single step at
// the start). Within kLongestGesture and VEXA_GESTURE_MOST_STEPS the product
// stays far inside 64 bits.
[[nodiscard]] inline int64_t step_time_us(Duration duration, uint64_t points, uint64_t i) noexcept {
    const int64_t total = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    if (points < 2) return 0;
    return total * static_cast<int64_t>(i) / static_cast<int64_t>(points - 1);
}

inline void check_duration(Duration duration, const char* function) {
    if (duration < Duration::zero()) throw Error(Result::invalid_argument, function, "a negative duration");
    if (duration > kLongestGesture)
        throw Error(Result::invalid_argument, function, "a duration longer than 24 hours");
}
// A gesture of `points` steps of `fingers` presses each, and a release
// of each at the end, within VEXA_GESTURE_MOST_STEPS.
inline void check_steps(size_t points, size_t fingers, const char* function) {
    const size_t most = VEXA_GESTURE_MOST_STEPS;
    if (fingers > most || points > most / fingers - 1)
        throw Error(Result::invalid_argument, function, "more than VEXA_GESTURE_MOST_STEPS steps");
}
// The moves of a swipe or pinch of `fingers`: one every kStepInterval, in
// fewer, longer steps when that would pass VEXA_GESTURE_MOST_STEPS.
inline int64_t step_count(Duration duration, int64_t fingers) {
    const auto steps = static_cast<int64_t>(duration / kStepInterval);
    const int64_t most = VEXA_GESTURE_MOST_STEPS / fingers - 2;
    return steps < 1 ? 1 : (std::min)(steps, most);
}
// Point i of `steps` on the line from a to b (i = 0 gives a, steps gives b).
inline Point between(Point a, Point b, int64_t i, int64_t steps) {
    auto along = [&](int32_t from, int32_t to) {
        return static_cast<int32_t>(from + (static_cast<int64_t>(to) - from) * i / steps);
    };
    return Point{along(a.x, b.x), along(a.y, b.y)};
}

inline vexa_step step(int64_t at_us, int32_t kind, int32_t id, Point at) {
    vexa_step s{};
    s.at_us = at_us;
    s.kind = kind;
    s.id = id;
    s.x = at.x;
    s.y = at.y;
    return s;
}
// The C function whose line a step of `kind` sends, which names its failure.
inline const char* function_of(int32_t kind) {
    switch (kind) {
        case VEXA_STEP_TOUCH_DOWN:
            return "vexa_input_event_touch_down";
        case VEXA_STEP_TOUCH_UP:
            return "vexa_input_event_touch_up";
        case VEXA_STEP_FINGER_DOWN:
            return "vexa_input_event_finger_touch_down";
        case VEXA_STEP_FINGER_UP:
            return "vexa_input_event_finger_touch_up";
        case VEXA_STEP_KEY_DOWN:
            return "vexa_input_event_key_down";
        default:
            return "vexa_input_event_key_up";
    }
}

// The single touch pressed at point_at(i) for each of `points` steps,
// evenly over `duration`, then released at its end.
template <class PointAt>
std::vector<vexa_step> touch_path(Duration duration, uint64_t points, PointAt point_at) {
    std::vector<vexa_step> steps;
    steps.reserve(static_cast<size_t>(points) + 1);
    for (uint64_t i = 0; i < points; ++i)
        steps.push_back(step(step_time_us(duration, points, i), VEXA_STEP_TOUCH_DOWN, 0, point_at(i)));
    steps.push_back(step(step_time_us(duration, 2, 1), VEXA_STEP_TOUCH_UP, 0, {}));
    return steps;
}

// Fingers finger_id(0) to finger_id(fingers - 1), each pressed at
// point_at(f, i) for each step, then each released at the end.
template <class FingerId, class PointAt>
std::vector<vexa_step> finger_paths(Duration duration, uint64_t points, size_t fingers, FingerId finger_id,
                                    PointAt point_at) {
    std::vector<vexa_step> steps;
    steps.reserve(static_cast<size_t>(points + 1) * fingers);
    for (uint64_t i = 0; i < points; ++i)
        for (size_t f = 0; f < fingers; ++f)
            steps.push_back(
                step(step_time_us(duration, points, i), VEXA_STEP_FINGER_DOWN, finger_id(f), point_at(f, i)));
    for (size_t f = 0; f < fingers; ++f)
        steps.push_back(step(step_time_us(duration, 2, 1), VEXA_STEP_FINGER_UP, finger_id(f), {}));
    return steps;
}

// Has the library play the steps (vexa_play_gesture, its releases within the
// handle's call deadline); a failure throws the Error of the step that
// failed, a stop Error(Result::stopped, name).
inline void play_steps(const Link& link, const char* name, const vexa_step* steps, size_t count,
                       int32_t display, const StopToken& stop) {
    if (!link.functions().play_gesture)
        throw Error(Result::invalid_argument, name, "the library has no vexa_play_gesture");
    vexa_gesture_info info{};
    info.size = static_cast<int32_t>(sizeof info);
    const int32_t result = link.functions().play_gesture(link.live("vexa_play_gesture"), display, steps,
                                                         static_cast<int32_t>(count), stop.flag(), &info);
    if (result == RESULT_OK) return;
    if (result == VEXA_GESTURE_STOPPED) throw Error(Result::stopped, name, "stopped by its StopToken");
    const bool named = info.ended == VEXA_GESTURE_FAILED && info.failed_step >= 0 &&
                       static_cast<size_t>(info.failed_step) < count;
    throw Error(static_cast<Result>(result),
                named ? function_of(steps[info.failed_step].kind) : "vexa_play_gesture");
}

// The gestures of a Connection (Self), which gives them its Link. Each is
// the steps built above, played by the library on the calling thread. One
// that fails part way, or that its StopToken stops (before a step or while
// it waits for the next), releases what it pressed and still holds (a press
// that timed out counts, one the instance refused does not), each release
// tried, and nothing another call of the connection pressed; then its Error
// leaves, from the C function of the step that failed, or
// Error(Result::stopped) from the gesture's name. A stop takes effect
// between calls: a call under way ends first (a deadline bounds it). A
// duration below 0 or above kLongestGesture, or a gesture of more than
// VEXA_GESTURE_MOST_STEPS steps, is refused before anything is sent.
template <class Self>
class Gestures {
public:
    // A press and a release at once; a press that timed out is followed by a
    // release before the Error leaves.
    void tap(Point at, int32_t display = 0) const {
        const vexa_step steps[] = {step(0, VEXA_STEP_TOUCH_DOWN, 0, at), step(0, VEXA_STEP_TOUCH_UP, 0, {})};
        play_steps(link(), "tap", steps, 2, display, {});
    }
    // A press held for `duration`, then released.
    void long_press(Point at, Duration duration, int32_t display = 0, const StopToken& stop = {}) const {
        constexpr const char* kName = "long_press";
        check_duration(duration, kName);
        play_named(kName, touch_path(duration, 1, [at](uint64_t) { return at; }), display, stop);
    }
    // A press at `from`, moves along the straight line every kStepInterval,
    // reaching `to` at `duration`, and the release there.
    void swipe(Point from, Point to, Duration duration, int32_t display = 0,
               const StopToken& stop = {}) const {
        constexpr const char* kName = "swipe";
        check_duration(duration, kName);
        const int64_t steps = step_count(duration, 1);
        play_named(kName,
                   touch_path(duration, static_cast<uint64_t>(steps) + 1,
                              [&](uint64_t i) { return between(from, to, static_cast<int64_t>(i), steps); }),
                   display, stop);
    }
    // A press at the path's first point, then each further point in turn,
    // evenly timed so the last is reached at `duration`, and the release
    // there. A path of one point is held for `duration`.
    void drag(const std::vector<Point>& path, Duration duration, int32_t display = 0,
              const StopToken& stop = {}) const {
        constexpr const char* kName = "drag";
        if (path.empty()) throw Error(Result::invalid_argument, kName, "an empty path");
        check_duration(duration, kName);
        check_steps(path.size(), 1, kName);
        play_named(
            kName,
            touch_path(duration, path.size(), [&](uint64_t i) { return path[static_cast<size_t>(i)]; }),
            display, stop);
    }
    // Several fingers at once: at each step every finger moves to its next
    // point (all paths have as many points), evenly timed over `duration`;
    // then all are released. Fingers are pressed and moved in the order
    // given.
    void move_fingers(const std::vector<FingerPath>& fingers, Duration duration, int32_t display = 0,
                      const StopToken& stop = {}) const {
        constexpr const char* kName = "move_fingers";
        if (fingers.empty() || fingers.front().points.empty())
            throw Error(Result::invalid_argument, kName, "no finger or an empty path");
        for (const FingerPath& finger : fingers)
            if (finger.points.size() != fingers.front().points.size())
                throw Error(Result::invalid_argument, kName, "paths of different lengths");
        check_duration(duration, kName);
        check_steps(fingers.front().points.size(), fingers.size(), kName);
        play_named(kName,
                   finger_paths(
                       duration, fingers.front().points.size(), fingers.size(),
                       [&](size_t f) { return fingers[f].finger; },
                       [&](size_t f, uint64_t i) { return fingers[f].points[static_cast<size_t>(i)]; }),
                   display, stop);
    }
    // Two fingers on a horizontal line through `centre`, always mirrored
    // about it: their distance from the centre goes from `radii.from` to
    // `radii.to` over `duration`, a move every kStepInterval (apart: zoom
    // in; together: zoom out); then both are released, the second also when
    // the first's release fails.
    void pinch(Point centre, PinchRadii radii, Duration duration, int32_t display = 0,
               std::pair<int32_t, int32_t> finger_ids = {1, 2}, const StopToken& stop = {}) const {
        constexpr const char* kName = "pinch";
        check_duration(duration, kName);
        const int64_t steps = step_count(duration, 2);
        const int32_t ids[2] = {finger_ids.first, finger_ids.second};
        play_named(
            kName,
            finger_paths(
                duration, static_cast<uint64_t>(steps) + 1, 2, [&](size_t f) { return ids[f]; },
                [&](size_t f, uint64_t i) {
                    const int64_t radius =
                        between(Point{radii.from, 0}, Point{radii.to, 0}, static_cast<int64_t>(i), steps).x;
                    return Point{static_cast<int32_t>(f == 0 ? centre.x - radius : centre.x + radius),
                                 centre.y};
                }),
            display, stop);
    }

    // Steps of the caller's own (each a vexa_step: its kind, finger or key,
    // point and time from the start), played as the gestures above are. A
    // press that the steps do not release stays down, for release_all.
    void play(const std::vector<vexa_step>& steps, int32_t display = 0, const StopToken& stop = {}) const {
        if (steps.empty()) throw Error(Result::invalid_argument, "play", "no steps");
        if (steps.size() > VEXA_GESTURE_MOST_STEPS)
            throw Error(Result::invalid_argument, "play", "more than VEXA_GESTURE_MOST_STEPS steps");
        play_steps(link(), "play", steps.data(), steps.size(), display, stop);
    }

private:
    void play_named(const char* name, const std::vector<vexa_step>& steps, int32_t display,
                    const StopToken& stop) const {
        play_steps(link(), name, steps.data(), steps.size(), display, stop);
    }
    const Link& link() const noexcept { return static_cast<const Self&>(*this).link_; }
};

}  // namespace detail
}  // namespace v0_2
}  // namespace vesperline

#endif
