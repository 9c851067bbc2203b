#include "call_guard.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <shared_mutex>
#include <tuple>

#include "exit_codes.h"

namespace vexa_cli {

namespace {

// A call still running after this long says so, once a run.
constexpr ULONGLONG kSlowAfterMs = 2000;
constexpr DWORD kSlowCheckMs = 100;
// Without a deadline, how long Ctrl-C waits for an input call under way
// before it ends the run without releasing.
constexpr DWORD kReleaseWaitMs = 5000;

vesperline::Functions real;
vesperline::Functions guarded;
GuardSetup setup;

std::atomic<bool> interrupted_flag{false};

// The steps that Ctrl-C lets finish: each holds it shared, so that steps on
// other threads (vexa serve's, on other instances) run side by side; once
// Ctrl-C has it alone, it keeps it, so no further input goes out.
std::shared_timed_mutex step;

// What the run has pressed and not released: by handle and display, finger 0
// for the single touch; keys by handle, display and code. A press counts from
// before its call, since one that timed out may still arrive.
using Pressed = std::set<std::tuple<int32_t, int32_t, int32_t>>;
std::mutex pressed_lock;
Pressed fingers_down;
Pressed keys_down;

// The call under way (on any thread, the latest begun): when it began
// (GetTickCount64, 0 for none) and its function.
std::atomic<ULONGLONG> call_began{0};
std::atomic<const char*> call_function{nullptr};
std::atomic<bool> said_slow{false};

std::mutex timed_out_lock;
std::optional<std::string> timed_out;

void note_timed_out(const char* function) {
    std::lock_guard<std::mutex> hold(timed_out_lock);
    timed_out = function;
}

// Marks a call under way for the slow-call watch, and tells afterwards
// whether it took the whole deadline.
class Under {
public:
    explicit Under(const char* function) : function_(function), began_(GetTickCount64()) {
        call_function = function;
        call_began = began_;
    }
    ~Under() { call_began = 0; }
    bool took_deadline() const {
        return setup.timeout_ms > 0 &&
               GetTickCount64() - began_ + 50 >= static_cast<ULONGLONG>(setup.timeout_ms);
    }
    int32_t result(int32_t code) const {
        if (code == RESULT_TIMED_OUT) note_timed_out(function_);
        return code;
    }

private:
    const char* function_;
    ULONGLONG began_;
};

// An input call: a whole step, and what it presses remembered.
template <typename Call>
int32_t input(const char* function, Call call) {
    std::shared_lock<std::shared_timed_mutex> whole(step);
    Under under(function);
    return under.result(call());
}

void press(Pressed& set, int32_t handle, int32_t display, int32_t what) {
    std::lock_guard<std::mutex> hold(pressed_lock);
    set.insert({handle, display, what});
}
void release(Pressed& set, int32_t handle, int32_t display, int32_t what, int32_t result) {
    if (result != RESULT_OK) return;
    std::lock_guard<std::mutex> hold(pressed_lock);
    set.erase({handle, display, what});
}

int32_t __cdecl capture_display(int32_t handle, int32_t display, int32_t size, int32_t* width,
                                int32_t* height, void* pixels) {
    Under under("vexa_capture_display");
    return under.result(real.capture_display(handle, display, size, width, height, pixels));
}

int32_t __cdecl connect(const wchar_t* install, int32_t index) {
    Under under("vexa_connect");
    const int32_t handle = real.connect(install, index);
    if (handle == 0 && under.took_deadline()) note_timed_out("vexa_connect");
    return handle;
}

int32_t __cdecl get_display_id(int32_t handle, const char* package, int32_t index) {
    Under under("vexa_get_display_id");
    const int32_t display = real.get_display_id(handle, package, index);
    if (display < 0 && under.took_deadline()) note_timed_out("vexa_get_display_id");
    return display;
}

int32_t __cdecl finger_down(int32_t handle, int32_t display, int32_t finger, int32_t x, int32_t y) {
    press(fingers_down, handle, display, finger);
    return input("vexa_input_event_finger_touch_down",
                 [&] { return real.input_event_finger_touch_down(handle, display, finger, x, y); });
}

int32_t __cdecl finger_up(int32_t handle, int32_t display, int32_t finger) {
    const int32_t result = input("vexa_input_event_finger_touch_up",
                                 [&] { return real.input_event_finger_touch_up(handle, display, finger); });
    release(fingers_down, handle, display, finger, result);
    return result;
}

int32_t __cdecl key_down(int32_t handle, int32_t display, int32_t code) {
    press(keys_down, handle, display, code);
    return input("vexa_input_event_key_down",
                 [&] { return real.input_event_key_down(handle, display, code); });
}

int32_t __cdecl key_up(int32_t handle, int32_t display, int32_t code) {
    const int32_t result =
        input("vexa_input_event_key_up", [&] { return real.input_event_key_up(handle, display, code); });
    release(keys_down, handle, display, code, result);
    return result;
}

int32_t __cdecl touch_down(int32_t handle, int32_t display, int32_t x, int32_t y) {
    press(fingers_down, handle, display, 0);
    return input("vexa_input_event_touch_down",
                 [&] { return real.input_event_touch_down(handle, display, x, y); });
}

int32_t __cdecl touch_up(int32_t handle, int32_t display) {
    const int32_t result =
        input("vexa_input_event_touch_up", [&] { return real.input_event_touch_up(handle, display); });
    release(fingers_down, handle, display, 0, result);
    return result;
}

int32_t __cdecl text(int32_t handle, int32_t size, const char* bytes) {
    return input("vexa_input_text", [&] { return real.input_text(handle, size, bytes); });
}

int32_t __cdecl capture_region(int32_t handle, int32_t display, const vexa_region* region, int32_t size,
                               void* pixels, vexa_region_info* info) {
    Under under("vexa_capture_region");
    return under.result(real.capture_region(handle, display, region, size, pixels, info));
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

// Releases what the run pressed, on every handle, through the library
// itself; says what.
std::string release_pressed() {
    Pressed fingers, keys;
    {
        std::lock_guard<std::mutex> hold(pressed_lock);
        fingers = fingers_down;
        keys = keys_down;
    }
    std::string released, failed;
    auto add = [](std::string& list, const std::string& item) { list += (list.empty() ? "" : ", ") + item; };
    for (const auto& [handle, display, finger] : fingers) {
        const std::string what = finger == 0 ? "the touch" : "finger " + std::to_string(finger);
        const int32_t result = finger == 0 ? real.input_event_touch_up(handle, display)
                                           : real.input_event_finger_touch_up(handle, display, finger);
        add(result == RESULT_OK ? released : failed, what);
    }
    for (const auto& [handle, display, code] : keys)
        add(real.input_event_key_up(handle, display, code) == RESULT_OK ? released : failed,
            "key " + std::to_string(code));
    std::string said;
    if (!released.empty()) said += "; released " + released;
    if (!failed.empty()) said += "; could not release " + failed + " (the instance did not answer)";
    return said;
}

void stop_now() {
    const DWORD wait = setup.timeout_ms > 0 ? static_cast<DWORD>(setup.timeout_ms) + 1000 : kReleaseWaitMs;
    std::string said;
    if (step.try_lock_for(std::chrono::milliseconds(wait))) {
        said = release_pressed();
    } else {
        std::lock_guard<std::mutex> hold(pressed_lock);
        if (!fingers_down.empty() || !keys_down.empty())
            said = "; what it pressed may stay pressed (its input call did not come back)";
    }
    end_run(kInterrupted, "vexa: stopped by Ctrl-C: " + setup.command + said + "\n");
}

BOOL WINAPI on_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (interrupted_flag.exchange(true))
        end_run(kInterruptedAgain, "vexa: ended at once by a second Ctrl-C\n");
    if (!setup.stops_in_order) {
        stop_now();
        return TRUE;
    }
    std::fputs("\nvexa: stopping once the frame under way is in (Ctrl-C again to end at once)\n", stderr);
    std::fflush(stderr);
    return TRUE;
}

DWORD WINAPI watch_slow_calls(void*) {
    // A deadline about as short ends the call before the line would help.
    if (setup.timeout_ms > 0 && static_cast<ULONGLONG>(setup.timeout_ms) < kSlowAfterMs + 500) return 0;
    for (;;) {
        Sleep(kSlowCheckMs);
        const ULONGLONG began = call_began;
        const char* function = call_function;
        if (began == 0 || !function || GetTickCount64() - began < kSlowAfterMs) continue;
        if (said_slow.exchange(true)) return 0;
        std::string bound =
            setup.timeout_ms > 0
                ? "gives up after " + std::to_string(setup.timeout_ms / 1000) + " s, Ctrl-C to stop"
                : "Ctrl-C to stop";
        std::fprintf(stderr, "vexa: waiting for %s of instance %d (%s) ... (%s)\n",
                     answerer_of(function).c_str(), setup.instance, function, bound.c_str());
        std::fflush(stderr);
        return 0;
    }
}

}  // namespace

const vesperline::Functions& guard_calls(const vesperline::Functions& functions, const GuardSetup& how) {
    real = functions;
    setup = how;
    guarded = real;
    guarded.capture_display = capture_display;
    guarded.connect = connect;
    guarded.get_display_id = get_display_id;
    guarded.input_event_finger_touch_down = finger_down;
    guarded.input_event_finger_touch_up = finger_up;
    guarded.input_event_key_down = key_down;
    guarded.input_event_key_up = key_up;
    guarded.input_event_touch_down = touch_down;
    guarded.input_event_touch_up = touch_up;
    guarded.input_text = text;
    guarded.capture_region = capture_region;
    guarded.wait_region = wait_region;
    SetConsoleCtrlHandler(on_control, TRUE);
    // Never joined: it ends with the process.
    HANDLE watcher = CreateThread(nullptr, 0, watch_slow_calls, nullptr, 0, nullptr);
    if (watcher) CloseHandle(watcher);
    return guarded;
}

bool interrupted() { return interrupted_flag; }

std::optional<std::string> timed_out_call() {
    std::lock_guard<std::mutex> hold(timed_out_lock);
    return timed_out;
}

std::string answerer_of(const std::string& function) {
    if (function == "vexa_connect") return "the services";
    if (function == "vexa_get_display_id") return "the app lookup";
    if (function.rfind("vexa_input_", 0) == 0) return "the input service";
    return "the renderer";
}

WholeStep::WholeStep() { step.lock_shared(); }
WholeStep::~WholeStep() { step.unlock_shared(); }

}  // namespace vexa_cli
