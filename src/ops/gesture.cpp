#include "ops/gesture.h"

#include <algorithm>

namespace vesperline {

namespace {

constexpr int64_t kLongestUs = int64_t{VEXA_GESTURE_LONGEST_SECONDS} * 1000000;

bool is_finger_step(int32_t kind) { return kind == VEXA_STEP_FINGER_DOWN || kind == VEXA_STEP_FINGER_UP; }

// A press is let go of when the instance answered its release, refusing it
// or not, as the handle's own record does.
bool answered(int32_t result) { return result == RESULT_OK || result == RESULT_REJECTED; }
// A press that may have reached the instance.
bool may_have_pressed(int32_t result) { return result == RESULT_OK || result == RESULT_TIMED_OUT; }

}  // namespace

bool gesture_steps_valid(const vexa_step* steps, size_t count) {
    if (!steps || count < 1 || count > VEXA_GESTURE_MOST_STEPS) return false;
    int64_t before = 0;
    for (size_t i = 0; i < count; ++i) {
        const vexa_step& step = steps[i];
        if (step.kind < VEXA_STEP_TOUCH_DOWN || step.kind > VEXA_STEP_KEY_UP) return false;
        if (is_finger_step(step.kind) && (step.id < 1 || step.id > 10)) return false;
        if (step.at_us < before || step.at_us > kLongestUs) return false;
        before = step.at_us;
    }
    return true;
}

Press press_of(const vexa_step& step) {
    switch (step.kind) {
        case VEXA_STEP_TOUCH_DOWN:
        case VEXA_STEP_TOUCH_UP:
            return {PressKind::touch, 0, 0};
        case VEXA_STEP_FINGER_DOWN:
        case VEXA_STEP_FINGER_UP:
            return {PressKind::finger, 0, step.id};
        default:
            return {PressKind::key, 0, step.id};
    }
}

bool presses(const vexa_step& step) {
    return step.kind == VEXA_STEP_TOUCH_DOWN || step.kind == VEXA_STEP_FINGER_DOWN ||
           step.kind == VEXA_STEP_KEY_DOWN;
}

void GestureLedger::pressed(const Press& press) {
    if (std::find(held_.begin(), held_.end(), press) == held_.end()) held_.push_back(press);
}

void GestureLedger::released(const Press& press) {
    auto found = std::find(held_.begin(), held_.end(), press);
    if (found != held_.end()) held_.erase(found);
}

int32_t play_gesture(const vexa_step* steps, size_t count, GesturePorts& ports, vexa_gesture_info& info) {
    info.ended = VEXA_GESTURE_PLAYED;
    info.steps_sent = 0;
    info.failed_step = -1;
    info.releases = 0;
    info.release_result = RESULT_OK;
    info.latest_step = -1;
    info.elapsed_us = 0;
    info.latest_us = 0;
    if (!gesture_steps_valid(steps, count)) {
        info.ended = VEXA_GESTURE_REFUSED;
        return RESULT_INVALID_ARGUMENT;
    }
    GestureLedger ledger;
    const int64_t start = ports.now_us();
    int32_t result = RESULT_OK;
    for (size_t i = 0; i < count && info.ended == VEXA_GESTURE_PLAYED; ++i) {
        const vexa_step& step = steps[i];
        const int64_t due = start + step.at_us;
        for (;;) {
            if (ports.stopped()) {
                info.ended = VEXA_GESTURE_HALTED;
                break;
            }
            const int64_t now = ports.now_us();
            if (now >= due) {
                if (info.latest_step < 0 || now - due > info.latest_us) {
                    info.latest_step = static_cast<int32_t>(i);
                    info.latest_us = now - due;
                }
                break;
            }
            ports.wait_until(std::min(due, now + kGestureStopPollUs));
        }
        if (info.ended != VEXA_GESTURE_PLAYED) break;
        const int32_t sent = ports.send(step);
        ++info.steps_sent;
        if (presses(step) ? may_have_pressed(sent) : answered(sent)) {
            if (presses(step))
                ledger.pressed(press_of(step));
            else
                ledger.released(press_of(step));
        }
        if (sent != RESULT_OK) {
            info.ended = VEXA_GESTURE_FAILED;
            info.failed_step = static_cast<int32_t>(i);
            result = sent;
        }
    }
    if (info.ended != VEXA_GESTURE_PLAYED) {
        // Every release is tried; what the instance answered is let go of.
        for (const Press& press : ledger.held()) {
            const int32_t released = ports.release(press);
            ++info.releases;
            if (released != RESULT_OK && info.release_result == RESULT_OK) info.release_result = released;
        }
        if (info.ended == VEXA_GESTURE_HALTED) result = VEXA_GESTURE_STOPPED;
    }
    info.elapsed_us = ports.now_us() - start;
    return result;
}

}  // namespace vesperline
