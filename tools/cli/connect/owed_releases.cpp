#include "owed_releases.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "call_guard.h"

namespace vexa_cli {

namespace {

// Where each handle of the run was connected; a release sent again is given
// kSendAgainMs.
struct Place {
    std::wstring install;
    int32_t index = 0;
};
// A command presses a touch, a key or ten fingers at most; vexa serve more,
// across instances. Beyond this many, a press is not owed (its release is
// still vexa_release_all's).
constexpr size_t kMostOwed = 64;
constexpr int32_t kSendAgainMs = 250;

std::mutex owed_lock;
std::map<int32_t, Place> places;
std::vector<Owed> owed;
std::atomic<bool> resent{false};

// The releases that did not come back, for the last line: each named once,
// kMostNamed at most, and a count of the others.
constexpr size_t kMostNamed = 8;
std::mutex unreleased_lock;
std::vector<std::string> unreleased_named;
size_t unreleased_others = 0;

}  // namespace

bool releases_sent_again() { return resent; }

void list_unreleased(const std::string& what) {
    std::lock_guard<std::mutex> hold(unreleased_lock);
    if (std::find(unreleased_named.begin(), unreleased_named.end(), what) != unreleased_named.end()) return;
    if (unreleased_named.size() < kMostNamed)
        unreleased_named.push_back(what);
    else
        ++unreleased_others;
}

std::string unreleased() {
    std::lock_guard<std::mutex> hold(unreleased_lock);
    std::string list;
    for (const std::string& what : unreleased_named) list += (list.empty() ? "" : ", ") + what;
    if (unreleased_others) list += " and " + std::to_string(unreleased_others) + " more";
    return list;
}

void remember_place(int32_t handle, const std::wstring& install, int32_t index) {
    std::lock_guard<std::mutex> hold(owed_lock);
    places[handle] = Place{install, index};
}

int32_t instance_of(int32_t handle, int32_t otherwise) {
    std::lock_guard<std::mutex> hold(owed_lock);
    const auto found = places.find(handle);
    return found != places.end() ? found->second.index : otherwise;
}

void forget_handle(int32_t handle) {
    take_owed([handle](const Owed& up) { return up.handle == handle; });
    std::lock_guard<std::mutex> hold(owed_lock);
    places.erase(handle);
}

void owe(const Owed& up) {
    std::lock_guard<std::mutex> hold(owed_lock);
    if (owed.size() < kMostOwed && std::find(owed.begin(), owed.end(), up) == owed.end()) owed.push_back(up);
}

std::vector<Owed> take_owed(const WhichOwed& which) {
    std::lock_guard<std::mutex> hold(owed_lock);
    std::vector<Owed> taken;
    for (const Owed& up : owed)
        if (which(up)) taken.push_back(up);
    owed.erase(std::remove_if(owed.begin(), owed.end(), which), owed.end());
    return taken;
}

bool send_again(const vesperline::Functions& real, int32_t handle, const std::vector<Owed>& ups) {
    if (ups.empty()) return true;
    Place place;
    {
        std::lock_guard<std::mutex> hold(owed_lock);
        const auto found = places.find(handle);
        if (found == places.end() || !real.open) return false;
        place = found->second;
    }
    const int32_t own = real.open(place.install.c_str(), place.index);
    if (own == 0) return false;
    resent = true;
    real.set_call_timeout(own, kSendAgainMs);
    bool answered = true;
    for (const Owed& up : ups) {
        int32_t result = RESULT_OK;
        if (up.kind == Up::touch) result = real.input_event_touch_up(own, up.display);
        if (up.kind == Up::finger) result = real.input_event_finger_touch_up(own, up.display, up.code);
        if (up.kind == Up::key) result = real.input_event_key_up(own, up.display, up.code);
        answered = answered && (result == RESULT_OK || result == RESULT_REJECTED);
    }
    real.disconnect(own);
    return answered;
}

bool settle_release(const vesperline::Functions& real, int32_t handle, int32_t result,
                    const WhichOwed& which) {
    const std::vector<Owed> ups = take_owed(which);
    if (result != RESULT_TIMED_OUT) return true;
    return send_again(real, handle, ups);
}

std::vector<Owed> held_by(int32_t handle, int32_t display, const vexa_step* steps, int32_t through) {
    std::vector<Owed> held;
    for (int32_t i = 0; i <= through; ++i) {
        const vexa_step& step = steps[i];
        const bool down = step.kind == VEXA_STEP_TOUCH_DOWN || step.kind == VEXA_STEP_FINGER_DOWN ||
                          step.kind == VEXA_STEP_KEY_DOWN;
        const Up kind = step.kind <= VEXA_STEP_TOUCH_UP    ? Up::touch
                        : step.kind <= VEXA_STEP_FINGER_UP ? Up::finger
                                                           : Up::key;
        const Owed up{handle, kind, display, kind == Up::touch ? 0 : step.id};
        const auto found = std::find(held.begin(), held.end(), up);
        if (down && found == held.end()) held.push_back(up);
        if (!down && found != held.end()) held.erase(found);
    }
    return held;
}

std::string name_of(const Owed& up) {
    if (up.kind == Up::touch) return "the touch";
    return (up.kind == Up::finger ? "finger " : "key ") + std::to_string(up.code);
}

}  // namespace vexa_cli
