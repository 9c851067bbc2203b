#include "call_guard.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <map>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "exit_codes.h"
#include "owed_releases.h"
#include "slow_calls.h"

namespace vexa_cli {

namespace {

// Without a deadline, how long Ctrl-C waits for an input call under way
// before it ends the run without releasing.
constexpr DWORD kReleaseWaitMs = 5000;

vesperline::Functions real;
vesperline::Functions guarded;
GuardSetup setup;

std::atomic<bool> interrupted_flag{false};
// Set by Ctrl-C: the library's gesture under way (given no flag of its own)
// releases what it pressed and ends within milliseconds.
std::atomic<int32_t> gesture_stop{0};

// The steps that Ctrl-C lets finish: each holds it shared, so that steps on
// other threads (vexa serve's, on other instances) run side by side; once
// Ctrl-C has it alone, it keeps it, so no further input goes out.
std::shared_timed_mutex step;

// The handles the run has sent a press on; the library keeps what is still
// down on each.
std::mutex pressed_lock;
std::set<int32_t> pressed_handles;

std::mutex timed_out_lock;
std::optional<std::string> timed_out;
std::optional<std::string> turn_line;

// Each line of the library: shown as the library would show it, unless
// quiet; one that says a capture was not given its turn is kept.
void hear_line(vesperline::Stream stream, std::string_view line) {
    const size_t turn = line.find(": the capture turn of ");
    if (turn != std::string_view::npos) {
        std::lock_guard<std::mutex> hold(timed_out_lock);
        turn_line = std::string(line.substr(turn + 2));
    }
    if (setup.quiet) return;
    FILE* out = stream == vesperline::Stream::error || setup.lines_to_standard_error ? stderr : stdout;
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
}

void note_timed_out(const char* function) {
    std::lock_guard<std::mutex> hold(timed_out_lock);
    if (!timed_out) timed_out = function;
}

// The command's budget (GuardSetup::budget_beyond_ms): when it ends
// (GetTickCount64), 0 until the connect has given a handle, or with no budget.
std::atomic<ULONGLONG> budget_end{0};

// Gives the handle's next call the deadline the budget leaves it: false when
// none is left, so the call is not made. A release gets at least
// kReleaseTryMs, whatever the call deadline.
bool keep_to_budget(int32_t handle, bool release) {
    const ULONGLONG end = budget_end;
    if (end == 0) return true;
    const ULONGLONG now = GetTickCount64();
    int64_t left = now < end ? static_cast<int64_t>(end - now) : 0;
    if (left > setup.timeout_ms) left = setup.timeout_ms;
    if (release && left < kReleaseTryMs) left = kReleaseTryMs;
    if (left <= 0) return false;
    real.set_call_timeout(handle, static_cast<int32_t>(left));
    return true;
}

// The RPC status of the first call that failed, which the library leaves as
// the thread's last error.
std::mutex failed_lock;
std::optional<unsigned long> failed;

void note_failed(unsigned long status) {
    std::lock_guard<std::mutex> hold(failed_lock);
    if (!failed) failed = status;
}

// Marks a call under way for the slow-call watch, and tells afterwards
// whether it took the whole deadline and how it failed.
// A call that takes `planned_ms` by design (a gesture) counts from when that ends.
class Under {
public:
    explicit Under(const char* function, uint64_t planned_ms = 0)
        : function_(function), watched_(function, planned_ms) {}
    bool took_deadline() const {
        return setup.timeout_ms > 0 &&
               GetTickCount64() - watched_.began() + 50 >= static_cast<ULONGLONG>(setup.timeout_ms);
    }
    // Called at once after the call, before anything can change the last error.
    int32_t result(int32_t code) const {
        if (code == RESULT_RPC_FAILED) note_failed(GetLastError());
        if (code == RESULT_TIMED_OUT) note_timed_out(function_);
        return code;
    }

private:
    const char* function_;
    WatchedCall watched_;
};

// A call of the command, within its budget; one for which none is left is
// not made and counts as timed out.
template <typename Call>
int32_t budgeted(const char* function, int32_t handle, bool release, Call call) {
    if (!keep_to_budget(handle, release)) {
        note_timed_out(function);
        return RESULT_TIMED_OUT;
    }
    Under under(function);
    return under.result(call());
}

// An input call: a whole step.
template <typename Call>
int32_t input(const char* function, int32_t handle, bool release, Call call) {
    std::shared_lock<std::shared_timed_mutex> whole(step);
    return budgeted(function, handle, release, call);
}

// A release of `what` through `handle` that did not come back. A run whose
// calls each have --timeout (serve, view, play, watch, wait) has no last
// line for it: it says each at once, with the handle's instance.
void note_unreleased(int32_t handle, const std::string& what) {
    list_unreleased(what);
    if (setup.budget_beyond_ms >= 0 || setup.timeout_ms <= 0) return;
    const int32_t index = instance_of(handle, setup.instance);
    std::fprintf(
        stderr,
        "vexa: the release of %s on instance %d did not come back within %d s, so it may stay pressed\n",
        what.c_str(), static_cast<int>(index), static_cast<int>(setup.timeout_ms / 1000));
    std::fflush(stderr);
}

// A release of `what` (the owed releases `which` picks). One that times out
// is sent again (owed_releases.h); one that times out after another call did, and was
// not answered when sent again, is listed for the last line (its "either");
// when it is the first to time out, the line names it as the call that hung
// and lists it no more.
template <typename Call, typename Which>
int32_t releasing(const char* function, int32_t handle, const std::string& what, Which which, Call call) {
    const bool after_a_timeout = timed_out_call().has_value();
    const int32_t result = input(function, handle, true, call);
    if (!settle_release(real, handle, result, which) && after_a_timeout) {
        note_unreleased(handle, what);
    }
    return result;
}

// A release of one touch, finger or key.
template <typename Call>
int32_t releasing_one(const char* function, const Owed& up, const std::string& what, Call call) {
    return releasing(
        function, up.handle, what, [&](const Owed& o) { return o == up; }, call);
}

// A press goes out: from then on Ctrl-C has something to release, and so
// does a release sent again.
template <typename Call>
int32_t press(const char* function, const Owed& up, Call call) {
    {
        std::lock_guard<std::mutex> hold(pressed_lock);
        pressed_handles.insert(up.handle);
    }
    const int32_t result = input(function, up.handle, false, call);
    if (result == RESULT_OK || result == RESULT_TIMED_OUT) owe(up);
    return result;
}

int32_t __cdecl capture_display(int32_t handle, int32_t display, int32_t size, int32_t* width,
                                int32_t* height, void* pixels) {
    return budgeted("vexa_capture_display", handle, false,
                    [&] { return real.capture_display(handle, display, size, width, height, pixels); });
}

// A connect or an open: the start of the command's budget.
template <typename Call>
int32_t connecting(const char* function, const wchar_t* install, int32_t index, Call call) {
    Under under(function);
    const int32_t handle = call();
    if (handle == 0 && under.took_deadline()) note_timed_out(function);
    if (handle != 0 && install) remember_place(handle, install, index);
    if (handle != 0 && setup.timeout_ms > 0 && setup.budget_beyond_ms >= 0)
        budget_end = GetTickCount64() + static_cast<ULONGLONG>(setup.timeout_ms) +
                     static_cast<ULONGLONG>(setup.budget_beyond_ms);
    return handle;
}

int32_t __cdecl connect(const wchar_t* install, int32_t index) {
    return connecting("vexa_connect", install, index, [&] { return real.connect(install, index); });
}

int32_t __cdecl open_instance(const wchar_t* install, int32_t index) {
    return connecting("vexa_open", install, index, [&] { return real.open(install, index); });
}

// A handle let go has nothing left for Ctrl-C to release.
void __cdecl disconnect(int32_t handle) {
    {
        std::lock_guard<std::mutex> hold(pressed_lock);
        pressed_handles.erase(handle);
    }
    forget_handle(handle);
    real.disconnect(handle);
}

int32_t __cdecl find_display(int32_t handle, const char* package, int32_t index, int32_t* display) {
    return budgeted("vexa_find_display", handle, false,
                    [&] { return real.find_display(handle, package, index, display); });
}

int32_t __cdecl finger_down(int32_t handle, int32_t display, int32_t finger, int32_t x, int32_t y) {
    return press("vexa_input_event_finger_touch_down", {handle, Up::finger, display, finger},
                 [&] { return real.input_event_finger_touch_down(handle, display, finger, x, y); });
}

int32_t __cdecl finger_up(int32_t handle, int32_t display, int32_t finger) {
    return releasing_one("vexa_input_event_finger_touch_up", {handle, Up::finger, display, finger},
                         "finger " + std::to_string(finger),
                         [&] { return real.input_event_finger_touch_up(handle, display, finger); });
}

int32_t __cdecl key_down(int32_t handle, int32_t display, int32_t code) {
    return press("vexa_input_event_key_down", {handle, Up::key, display, code},
                 [&] { return real.input_event_key_down(handle, display, code); });
}

int32_t __cdecl key_up(int32_t handle, int32_t display, int32_t code) {
    return releasing_one("vexa_input_event_key_up", {handle, Up::key, display, code},
                         "key " + std::to_string(code),
                         [&] { return real.input_event_key_up(handle, display, code); });
}

int32_t __cdecl touch_down(int32_t handle, int32_t display, int32_t x, int32_t y) {
    return press("vexa_input_event_touch_down", {handle, Up::touch, display, 0},
                 [&] { return real.input_event_touch_down(handle, display, x, y); });
}

int32_t __cdecl touch_up(int32_t handle, int32_t display) {
    return releasing_one("vexa_input_event_touch_up", {handle, Up::touch, display, 0}, "the touch",
                         [&] { return real.input_event_touch_up(handle, display); });
}

// A gesture is long by design: it is watched for slowness only once its
// last step's time has passed; each of its calls keeps to the deadline, and
// the library releases what it pressed when it fails or Ctrl-C stops it. The
// Error of its failed step names the call that timed out.
int32_t __cdecl play_gesture(int32_t handle, int32_t display, const vexa_step* steps, int32_t count,
                             const volatile int32_t* stop, vexa_gesture_info* info) {
    {
        std::lock_guard<std::mutex> hold(pressed_lock);
        pressed_handles.insert(handle);
    }
    std::shared_lock<std::shared_timed_mutex> whole(step);
    if (!keep_to_budget(handle, false)) {
        note_timed_out("vexa_play_gesture");
        return RESULT_TIMED_OUT;
    }
    static_assert(sizeof gesture_stop == sizeof(int32_t), "the flag is one int32_t");
    // The header's info is whole; a call without one is given the guard's own.
    vexa_gesture_info own{};
    own.size = sizeof own;
    vexa_gesture_info* told = info && info->size >= static_cast<int32_t>(sizeof own) ? info : &own;
    // Its releases after a failure get their own try, as every release does.
    if (budget_end != 0) told->release_ms = kReleaseTryMs;
    const ULONGLONG planned_ms = steps && count > 0 && steps[count - 1].at_us > 0
                                     ? static_cast<ULONGLONG>(steps[count - 1].at_us / 1000)
                                     : 0;
    Under under("vexa_play_gesture", planned_ms);
    const int32_t result =
        real.play_gesture(handle, display, steps, count,
                          stop ? stop : reinterpret_cast<const volatile int32_t*>(&gesture_stop), told);
    if (result == RESULT_RPC_FAILED) note_failed(GetLastError());
    // Its releases wait behind the press that hung, as a single release does:
    // each is sent again apart from it.
    if (told->release_result == RESULT_TIMED_OUT && told->failed_step >= 0)
        for (const Owed& up : held_by(handle, display, steps, std::min(told->failed_step, count - 1)))
            if (!send_again(real, handle, {up})) note_unreleased(handle, name_of(up));
    return result;
}

int32_t __cdecl release_all(int32_t handle) {
    return releasing(
        "vexa_release_all", handle, "what it held pressed",
        [handle](const Owed& up) { return up.handle == handle; }, [&] { return real.release_all(handle); });
}

int32_t __cdecl text(int32_t handle, int32_t size, const char* bytes) {
    return input("vexa_input_text", handle, false, [&] { return real.input_text(handle, size, bytes); });
}

int32_t __cdecl capture_region(int32_t handle, int32_t display, const vexa_region* region, int32_t size,
                               void* pixels, vexa_region_info* info) {
    return budgeted("vexa_capture_region", handle, false,
                    [&] { return real.capture_region(handle, display, region, size, pixels, info); });
}

// A wait is long by design: it is not watched for slowness; each of its
// captures keeps to the deadline.
int32_t __cdecl wait_region(int32_t handle, int32_t display, const vexa_region* region, vexa_wait* wait,
                            int32_t size, void* pixels, vexa_region_info* info) {
    const int32_t result = real.wait_region(handle, display, region, wait, size, pixels, info);
    if (result == RESULT_TIMED_OUT) note_timed_out("vexa_wait_region");
    return result;
}

void end_run(int code, const std::string& line) {
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // Not ExitProcess: the library's unloading could wait for a call still
    // under way. A file being written goes with its handle.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
}

// Releases what the run pressed on every handle, through the library, which
// keeps it; says how that went.
std::string release_pressed() {
    std::set<int32_t> handles;
    {
        std::lock_guard<std::mutex> hold(pressed_lock);
        handles = pressed_handles;
    }
    if (handles.empty()) return std::string();
    int32_t first_failure = RESULT_OK;
    for (int32_t handle : handles) {
        // Releases get their own try, whatever is left of the command's budget.
        if (budget_end != 0) real.set_call_timeout(handle, kReleaseTryMs);
        int32_t result = real.release_all(handle);
        if (!settle_release(real, handle, result, [handle](const Owed& up) { return up.handle == handle; }))
            result = RESULT_TIMED_OUT;
        else if (result == RESULT_TIMED_OUT)
            result = RESULT_OK;  // sent again, and answered
        if (first_failure == RESULT_OK) first_failure = result;
    }
    if (first_failure == RESULT_OK) return "; released what it held pressed";
    return std::string("; could not release all it pressed (") + real.result_name(first_failure) +
           ": the instance did not answer)";
}

void stop_now() {
    const DWORD wait = setup.timeout_ms > 0 ? static_cast<DWORD>(setup.timeout_ms) + 1000 : kReleaseWaitMs;
    std::string said;
    if (step.try_lock_for(std::chrono::milliseconds(wait))) {
        said = release_pressed();
    } else if (std::lock_guard<std::mutex> hold(pressed_lock); !pressed_handles.empty()) {
        said = "; what it pressed may stay pressed (its input call did not come back)";
    }
    end_run(kInterrupted, "vexa: stopped by Ctrl-C: " + setup.command + said + "\n");
}

BOOL WINAPI on_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interrupted_flag.exchange(true))
        end_run(kInterruptedAgain, "vexa: ended at once by a second Ctrl-C\n");
    gesture_stop = 1;
    if (!setup.stops_in_order) {
        stop_now();
        return TRUE;
    }
    std::fputs("\nvexa: stopping once the frame under way is in (Ctrl-C again to end at once)\n", stderr);
    std::fflush(stderr);
    return TRUE;
}

}  // namespace

const vesperline::Functions& guard_calls(const vesperline::Functions& functions, const GuardSetup& how) {
    real = functions;
    setup = how;
    guarded = real;
    guarded.capture_display = capture_display;
    guarded.connect = connect;
    guarded.open = open_instance;
    guarded.disconnect = disconnect;
    guarded.find_display = find_display;
    guarded.release_all = release_all;
    guarded.input_event_finger_touch_down = finger_down;
    guarded.input_event_finger_touch_up = finger_up;
    guarded.input_event_key_down = key_down;
    guarded.input_event_key_up = key_up;
    guarded.input_event_touch_down = touch_down;
    guarded.input_event_touch_up = touch_up;
    guarded.input_text = text;
    guarded.capture_region = capture_region;
    guarded.wait_region = wait_region;
    if (real.play_gesture) guarded.play_gesture = play_gesture;
    try {
        vesperline::route_lines(real, hear_line);
    } catch (const vesperline::Error&) {
        // A library without vexa_route_lines: its lines go where it puts them.
    }
    SetConsoleCtrlHandler(on_control, TRUE);
    watch_slow_calls(setup.instance, setup.timeout_ms);
    return guarded;
}

bool interrupted() { return interrupted_flag; }

std::optional<std::string> timed_out_call() {
    std::lock_guard<std::mutex> hold(timed_out_lock);
    return timed_out;
}

std::optional<std::string> turn_not_given() {
    std::lock_guard<std::mutex> hold(timed_out_lock);
    return turn_line;
}

std::optional<unsigned long> failed_status() {
    std::lock_guard<std::mutex> hold(failed_lock);
    return failed;
}

bool unreadable_reply(unsigned long status) {
    return status == RPC_S_INVALID_BOUND || status == RPC_X_BAD_STUB_DATA;
}

std::string answerer_of(const std::string& function) {
    if (function == "vexa_connect" || function == "vexa_open") return "the services";
    if (function == "vexa_find_display") return "the app lookup";
    if (function.rfind("vexa_input_", 0) == 0 || function == "vexa_release_all" ||
        function == "vexa_play_gesture")
        return "the input service";
    return "the renderer";
}

WholeStep::WholeStep() { step.lock_shared(); }
WholeStep::~WholeStep() { step.unlock_shared(); }

}  // namespace vexa_cli
