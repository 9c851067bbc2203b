#include <chrono>
#include <cstddef>
#include <vector>

#include "connection/timed_call.h"

#include "ops/gesture.h"
#include "ops/operations.h"
#include "platform/exception_frame.h"
#include "platform/precise_wait.h"

namespace vesperline {

namespace {

// The gesture's ports in the library: the performance counter and its
// precise wait, the caller's stop flag, and the input calls of the handle,
// each noted in the handle's record of what it pressed.
class LibraryPorts final : public GesturePorts {
public:
    LibraryPorts(const char* export_name, const ConnectionRecord& connection, int32_t display,
                 const volatile int32_t* stop, int32_t release_ms)
        : export_name_(export_name),
          connection_(connection),
          display_(display),
          stop_(stop),
          release_ms_(release_ms) {}

    int64_t now_us() override { return wait_.now_us(); }
    void wait_until(int64_t until_us) override { wait_.wait_until(until_us); }

    // A flag that cannot be read counts as set; its fault reaches the
    // caller once the gesture has released what it held.
    bool stopped() override {
        if (!stop_ || faulted_) return faulted_;
        struct Read {
            const volatile int32_t* flag;
            int32_t value;
        } read{stop_, 0};
        TakenException taken;
        const long code = run_guarded(
            [](void* context) {
                Read& r = *static_cast<Read*>(context);
                r.value = *r.flag;
            },
            &read, GuardActions{is_caller_fault, nullptr, nullptr, &taken});
        if (code != 0) {
            hold_caller_fault(taken);
            faulted_ = true;
            return true;
        }
        return read.value != 0;
    }

    int32_t send(const vexa_step& step) override {
        const Press press = on_display(press_of(step));
        switch (step.kind) {
            case VEXA_STEP_TOUCH_DOWN:
                return noting_press(export_name_, connection_, press,
                                    touch_down(export_name_, connection_, display_, step.x, step.y));
            case VEXA_STEP_TOUCH_UP:
                return noting_release(connection_, press, touch_up(export_name_, connection_, display_));
            case VEXA_STEP_FINGER_DOWN:
                return noting_press(
                    export_name_, connection_, press,
                    finger_down(export_name_, connection_, display_, step.id, step.x, step.y));
            case VEXA_STEP_FINGER_UP:
                return noting_release(connection_, press,
                                      finger_up(export_name_, connection_, display_, step.id));
            case VEXA_STEP_KEY_DOWN:
                return noting_press(export_name_, connection_, press,
                                    key_down(export_name_, connection_, display_, step.id));
            default:
                return noting_release(connection_, press,
                                      key_up(export_name_, connection_, display_, step.id));
        }
    }

    int32_t release(const Press& press) override {
        const Press held = on_display(press);
        if (release_ms_ == 0) {
            vexa_step step{};
            step.kind = press.kind == PressKind::touch    ? VEXA_STEP_TOUCH_UP
                        : press.kind == PressKind::finger ? VEXA_STEP_FINGER_UP
                                                          : VEXA_STEP_KEY_UP;
            step.id = press.code;
            return send(step);
        }
        const CallDeadline deadline{release_ms_,
                                    WorkerPool::Clock::now() + std::chrono::milliseconds(release_ms_)};
        return noting_release(connection_, held, release_within(export_name_, connection_, held, deadline));
    }

    bool faulted() const { return faulted_; }

private:
    Press on_display(Press press) const {
        press.display = display_;
        return press;
    }

    const char* export_name_;
    const ConnectionRecord& connection_;
    int32_t display_;
    const volatile int32_t* stop_;
    int32_t release_ms_;
    bool faulted_ = false;
    PreciseWait wait_;
};

// The fields of `from` that fit in the caller's `size` bytes.
void write_info(const vexa_gesture_info& from, vexa_gesture_info* to, int32_t size) {
    const auto fits = [&](const auto& field) {
        return reinterpret_cast<const char*>(&field + 1) - reinterpret_cast<const char*>(&from) <= size;
    };
    if (fits(from.ended)) to->ended = from.ended;
    if (fits(from.steps_sent)) to->steps_sent = from.steps_sent;
    if (fits(from.failed_step)) to->failed_step = from.failed_step;
    if (fits(from.releases)) to->releases = from.releases;
    if (fits(from.release_result)) to->release_result = from.release_result;
    if (fits(from.latest_step)) to->latest_step = from.latest_step;
    if (fits(from.elapsed_us)) to->elapsed_us = from.elapsed_us;
    if (fits(from.latest_us)) to->latest_us = from.latest_us;
}

}  // namespace

int32_t play_gesture(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                     const vexa_step* steps, int32_t count, const volatile int32_t* stop,
                     vexa_gesture_info* info, int32_t info_size) {
    vexa_gesture_info outcome{};
    // The caller's steps, copied once checked for size: what is played is
    // what was checked, whatever the caller writes meanwhile.
    std::vector<vexa_step> copied;
    if (steps && count >= 1 && count <= VEXA_GESTURE_MOST_STEPS) copied.assign(steps, steps + count);
    const int32_t release_ms =
        info && info_size >= static_cast<int32_t>(offsetof(vexa_gesture_info, release_ms) + sizeof(int32_t))
            ? info->release_ms
            : 0;
    LibraryPorts ports(export_name, connection, display_id, stop, release_ms);
    int32_t result = play_gesture(copied.empty() ? nullptr : copied.data(), copied.size(), ports, outcome);
    if (ports.faulted()) result = RESULT_INVALID_ARGUMENT;
    if (info) write_info(outcome, info, info_size);
    return result;
}

}  // namespace vesperline
