#include "client.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_checks.h"
#include "process_usage.h"
#include "soak_shared.h"
#include "vesperline_dll.h"

namespace soak {

namespace {

// vexa-sim's default package table, and one package it does not know.
struct App {
    const char* package;
    int32_t display;
};
constexpr App kApps[] = {{"com.android.launcher", 0},
                         {"com.example.app", 0},
                         {"com.example.second", 1},
                         {"com.example.missing", -1}};

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

int64_t now_us() {
    static const int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER ticks;
    QueryPerformanceCounter(&ticks);
    return static_cast<int64_t>(ticks.QuadPart / frequency * 1000000 +
                                ticks.QuadPart % frequency * 1000000 / frequency);
}

// When each handle of vexa_connect had its first disconnect begin and end, on
// one clock shared by every call: 0 while it has not.
class HandleBook {
public:
    HandleBook() : entries_(new Entry[kMostHandles]) {}

    uint64_t now() { return ++clock_; }
    bool known(int32_t handle) const { return handle >= 1 && handle < kMostHandles; }

    // False when the handle was given out for another instance before.
    bool claim(int32_t handle, int instance) {
        int expected = 0;
        Entry& entry = entries_[handle];
        return entry.instance.compare_exchange_strong(expected, instance + 1) || expected == instance + 1;
    }
    // Whether a connect gave the handle: the threads' handles of vexa_open are theirs alone.
    bool claimed(int32_t handle) const { return known(handle) && entries_[handle].instance.load() != 0; }
    uint64_t disconnect_began(int32_t handle) const { return entries_[handle].began.load(); }
    uint64_t disconnect_ended(int32_t handle) const { return entries_[handle].ended.load(); }

    // For a call that began at `before` and has just ended: whether the
    // handle may have been registered all along (no disconnect of it had
    // ended when the call began), and whether it may have been gone (one had
    // begun by now).
    bool may_be_live(int32_t handle, uint64_t before) const {
        uint64_t ended = disconnect_ended(handle);
        return ended == 0 || ended > before;
    }
    bool may_be_gone(int32_t handle) const { return disconnect_began(handle) != 0; }

    void disconnect(const vexa_tools::VesperlineDll& dll, int32_t handle) {
        if (!claimed(handle)) return;
        uint64_t expected = 0;
        entries_[handle].began.compare_exchange_strong(expected, now());
        dll.disconnect(handle);
        expected = 0;
        entries_[handle].ended.compare_exchange_strong(expected, now());
    }

    // The newest handle that a connect to the instance returned.
    int32_t latest(int instance) const { return latest_[instance].load(); }
    void saw(int instance, int32_t handle) {
        int32_t seen = latest_[instance].load();
        while (handle > seen && !latest_[instance].compare_exchange_weak(seen, handle)) {
        }
        int32_t most = highest_.load();
        while (handle > most && !highest_.compare_exchange_weak(most, handle)) {
        }
    }
    int32_t highest() const { return highest_.load(); }

private:
    struct Entry {
        std::atomic<int> instance{0};
        std::atomic<uint64_t> began{0};
        std::atomic<uint64_t> ended{0};
    };
    std::unique_ptr<Entry[]> entries_;
    std::atomic<uint64_t> clock_{0};
    std::atomic<int32_t> latest_[kInstances] = {};
    std::atomic<int32_t> highest_{0};
};

void raise_to(std::atomic<long>& most, long value) {
    long seen = most.load();
    while (value > seen && !most.compare_exchange_weak(seen, value)) {
    }
}

struct Tally {
    std::atomic<long> calls{0};
    std::atomic<long> wrong{0};
    std::atomic<long> by_kind[kInstances][kKinds] = {};
    std::atomic<long> failures[kReasons] = {};
    // The slowest call to a healthy instance, beyond its own time, and which.
    std::atomic<long> slowest_us{0};
    std::atomic<long> slowest_call{0};
    // The troubled instance's runs in which this client had an OK from it.
    std::atomic<long> last_answered_run{-1};
    std::atomic<long> runs_answered{0};
    // The times every handle of the troubled instance was let go at once.
    std::atomic<long> renewals{0};
};

// The steps of the threads on one instance, and the renewals of its
// connection, which wait until none of them runs and let none start meanwhile.
class Gate {
public:
    void enter() {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return !renewing_; });
        ++running_;
    }
    void leave() {
        std::lock_guard<std::mutex> hold(lock_);
        if (--running_ == 0) changed_.notify_all();
    }
    // False, once the renewal under way has ended, when another thread renews.
    bool begin_renewal() {
        std::unique_lock<std::mutex> hold(lock_);
        if (renewing_) {
            changed_.wait(hold, [&] { return !renewing_; });
            return false;
        }
        renewing_ = true;
        changed_.wait(hold, [&] { return running_ == 0; });
        return true;
    }
    void end_renewal() {
        std::lock_guard<std::mutex> hold(lock_);
        renewing_ = false;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int running_ = 0;
    bool renewing_ = false;
};

// A thread's own presses: a display, a finger (0: the single touch) and two
// keys that no other thread of any client uses.
struct Slot {
    int32_t display;
    int32_t finger;
    int32_t keys[2];
};
Slot slot_of(int lane, int thread) {
    const int n = lane * kInputThreads + thread;
    return Slot{n / 11, n % 11, {1000 + 2 * n, 1001 + 2 * n}};
}

// A point of the grid inside a display of width x height.
void grid_point(Random& random, int32_t width, int32_t height, int32_t& x, int32_t& y) {
    x = kGridX +
        kGrid * static_cast<int32_t>(random.below(static_cast<uint32_t>((width - kGridX - 1) / kGrid + 1)));
    y = kGridY +
        kGrid * static_cast<int32_t>(random.below(static_cast<uint32_t>((height - kGridY - 1) / kGrid + 1)));
}

class Client {
public:
    Client(const std::wstring& install, int lane, const std::wstring& board_name, double cycle_seconds);
    ~Client();

    int run(double seconds);

private:
    // A thread's handles of vexa_open: one per instance, and one more for
    // the presses that vexa_release_all of another handle must leave alone.
    struct Own {
        Slot slot;
        bool presses;
        int32_t handle[kInstances] = {};
        int32_t second[kInstances] = {};
    };

    void call_loop(int thread);
    void disconnect_loop();
    bool warm_up();
    void wrong(const char* what, int instance, int32_t handle, long answer);
    int failure_reason() const;
    void count(int instance, Kind kind, int64_t began_us, int64_t own_us, int reason);

    // Handles of vexa_connect, on the healthy instances.
    void connect(int instance);
    void call_on(int instance, int32_t handle, Random& random, std::vector<uint8_t>& pixels);
    template <class Call>
    void check(const char* what, Kind kind, int instance, int32_t handle, long live, long gone, Call call);

    // Handles of the thread's own, on every instance.
    uint32_t board() const { return board_ ? board_->state.load() : 0; }
    bool served(int instance, uint32_t before, uint32_t after) const;
    bool fits(int instance, uint32_t before, uint32_t after, int32_t width, int32_t height,
              const float* rotation) const;
    bool judge(const char* what, Kind kind, int instance, int32_t& handle, bool remote, uint32_t before,
               uint32_t after, int64_t began, int64_t own_us, long answer, int reason);
    bool open_own(int instance, int32_t& handle, Random& random);
    void let_go(int instance, int32_t& handle);
    void own_step(Own& own, Random& random, std::vector<uint8_t>& pixels);
    void renew(int instance);
    void own_capture(int instance, int32_t& handle, int32_t display, std::vector<uint8_t>& pixels);
    void own_region(int instance, int32_t& handle, int32_t display, Random& random, bool waits);
    bool own_geometry(int instance, int32_t& handle, int32_t display, Random& random, int32_t& width,
                      int32_t& height);
    void own_tap(Own& own, int instance, Random& random);
    void own_gesture(Own& own, int instance, Random& random);
    void own_release_all(Own& own, int instance, Random& random);

    const std::wstring install_;
    const int lane_;
    const ULONGLONG cycle_ms_;
    HANDLE board_section_ = nullptr;
    Board* board_ = nullptr;
    vexa_tools::VesperlineDll dll_;
    HandleBook book_;
    Tally tally_;
    std::atomic<bool> running_{true};
    // Each thread's handles of its own, which a renewal lets go of too.
    std::vector<Own> owns_;
    Gate gates_[kInstances];
    // Set by a call that found the instance's service gone.
    std::atomic<bool> stale_[kInstances] = {};
};

Client::Client(const std::wstring& install, int lane, const std::wstring& board_name, double cycle_seconds)
    : install_(install), lane_(lane), cycle_ms_(static_cast<ULONGLONG>(cycle_seconds * 1000)) {
    board_section_ = OpenFileMappingW(FILE_MAP_READ, FALSE, board_name.c_str());
    if (board_section_)
        board_ = static_cast<Board*>(MapViewOfFile(board_section_, FILE_MAP_READ, 0, 0, sizeof(Board)));
}

Client::~Client() {
    if (board_) UnmapViewOfFile(board_);
    if (board_section_) CloseHandle(board_section_);
}

void Client::wrong(const char* what, int instance, int32_t handle, long answer) {
    if (++tally_.wrong <= kShownWrong)
        say("%s%s on instance %d, handle %ld: answered %ld (run %lu, phase %lu of the troubled instance)\n",
            kWrong, what, instance, static_cast<long>(handle), answer,
            static_cast<unsigned long>(run_of(board())), static_cast<unsigned long>(phase_of(board())));
}

int Client::failure_reason() const {
    const int32_t reason = dll_.last_failure(nullptr, 0);
    return reason >= 0 && reason < kReasons - 1 ? reason : kReasons - 1;
}

// Counts a call that began at `began_us`, by its instance, kind and failure
// reason; one to a healthy instance that took more than kHealthyBoundUs
// beyond its own time is wrong.
void Client::count(int instance, Kind kind, int64_t began_us, int64_t own_us, int reason) {
    const int64_t beyond = now_us() - began_us - own_us;
    ++tally_.calls;
    ++tally_.by_kind[instance][kind];
    ++tally_.failures[reason];
    if (instance >= kHealthy) return;
    if (beyond > tally_.slowest_us.load()) {
        raise_to(tally_.slowest_us, static_cast<long>(beyond));
        tally_.slowest_call = instance * kKinds + kind;
    }
    if (beyond > kHealthyBoundUs) wrong(kKindNames[kind], instance, 0, static_cast<long>(beyond / 1000));
}

// Runs one call on a handle of vexa_connect and checks its answer: `live`
// when the handle was registered for the whole call, `gone` when it was
// removed before the call.
template <class Call>
void Client::check(const char* what, Kind kind, int instance, int32_t handle, long live, long gone,
                   Call call) {
    const uint64_t before = book_.now();
    const int64_t began = now_us();
    long answer = call();
    count(instance, kind, began, 0, failure_reason());
    if (answer == live && book_.may_be_live(handle, before)) return;
    if (answer == gone && book_.may_be_gone(handle)) return;
    wrong(what, instance, handle, answer);
}

void Client::connect(int instance) {
    int32_t latest = book_.latest(instance);
    uint64_t before = book_.now();
    const int64_t began = now_us();
    int32_t handle = dll_.connect(install_.c_str(), instance);
    count(instance, kConnectKind, began, 0, failure_reason());
    if (!book_.known(handle)) return wrong("connect gave no usable handle", instance, handle, handle);
    if (!book_.claim(handle, instance))
        return wrong("connect gave a handle of another instance", instance, handle, handle);
    // Noted once claimed, so that it is disconnected at the end.
    book_.saw(instance, handle);
    if (!book_.may_be_live(handle, before))
        return wrong("connect gave a handle disconnected before it began", instance, handle, handle);
    // An instance has one handle registered at a time, so one older than the
    // newest known was removed before the call began; and the newest, if no
    // disconnect of it has begun, was registered all along and must be found.
    if (handle < latest)
        return wrong("connect gave an older handle than the newest", instance, handle, latest);
    if (latest != 0 && handle != latest && !book_.may_be_gone(latest))
        return wrong("connect did not find the registered handle", instance, handle, latest);
}

void Client::call_on(int instance, int32_t h, Random& random, std::vector<uint8_t>& pixels) {
    const int32_t display = static_cast<int32_t>(random.below(2));
    const int32_t x = static_cast<int32_t>(random.below(kWidth));
    const int32_t y = static_cast<int32_t>(random.below(kHeight));
    const int32_t finger = static_cast<int32_t>(random.below(10)) + 1;
    const int32_t key = static_cast<int32_t>(random.below(300));
    const int32_t shared = kSharedDisplay;
    const vexa_tools::VesperlineDll& v = dll_;
    switch (random.below(18)) {
        case 0:
        case 1:
        case 2: {
            // A capture answers the simulator's size and a drawn frame; an
            // unknown handle leaves every output as it was.
            check("capture", kCaptureKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION, [&]() -> long {
                int32_t width = -1, height = -1;
                pixels[3] = 0;
                int32_t result = v.capture_display(h, display, static_cast<int32_t>(pixels.size()), &width,
                                                   &height, pixels.data());
                if (result == RESULT_NO_CONNECTION && (width != -1 || height != -1 || pixels[3] != 0))
                    return kUntouchedOutputsWritten;
                if (result != RESULT_OK) return result;
                if (width != kWidth || height != kHeight) return kWrongSize;
                return check_frame(pixels, width, height, display);
            });
            break;
        }
        case 3:
            check("touch down", kPressKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_touch_down(h, shared, x, y); });
            break;
        case 4:
            check("touch up", kPressKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_touch_up(h, shared); });
            break;
        case 5:
            check("finger down", kPressKind, instance, h, RESULT_OK, RESULT_INVALID_ARGUMENT,
                  [&] { return v.input_event_finger_touch_down(h, shared, finger, x, y); });
            break;
        case 6:
            check("finger up", kPressKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_finger_touch_up(h, shared, finger); });
            break;
        case 7:
            check("key down", kKeyKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_key_down(h, shared, key); });
            break;
        case 8:
            check("key up", kKeyKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_key_up(h, shared, key); });
            break;
        case 9: {
            static const char kText[] = "soak text \xc3\xa9";
            int32_t size = static_cast<int32_t>(random.below(sizeof kText));
            check("text", kTextKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_text(h, size, kText); });
            break;
        }
        case 10:
        case 11:
        case 12: {
            const App& app = kApps[random.below(4)];
            int32_t index = static_cast<int32_t>(random.below(3));
            check("display lookup", kLookupKind, instance, h, app.display, -1,
                  [&] { return v.get_display_id(h, app.package, index); });
            break;
        }
        case 14:
        case 15: {
            // A region capture: an unknown handle leaves every output as it was.
            bool marked = false;
            const vexa_region region = pick_region(random, marked);
            check("region capture", kRegionKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION, [&]() -> long {
                std::vector<uint8_t>& out = region_room(kRegionRoom);
                vexa_region_info info{};
                info.frame_width = -7;
                int32_t result = v.capture_region(h, display, &region, static_cast<int32_t>(out.size()),
                                                  out.data(), &info);
                if (result == RESULT_NO_CONNECTION && (info.frame_width != -7 || out[0] != 0xEE))
                    return kUntouchedOutputsWritten;
                if (result != RESULT_OK) return result;
                return check_region(region, info, out, display, marked, kWidth, kHeight);
            });
            break;
        }
        case 16: {
            bool marked = false;
            const vexa_region region = pick_region(random, marked);
            vexa_wait wait = pick_wait(random);
            check("region wait", kWaitKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION, [&]() -> long {
                std::vector<uint8_t>& out = region_room(kRegionRoom);
                vexa_region_info info{};
                int32_t result = v.wait_region(h, display, &region, &wait, static_cast<int32_t>(out.size()),
                                               out.data(), &info);
                if (result != RESULT_OK) return result;
                if (check_wait(wait, info, marked) != RESULT_OK) return kWrongWait;
                return check_region(region, info, out, display, marked, kWidth, kHeight);
            });
            break;
        }
        case 17:
            // A deadline for the handle's calls, or none: with one, every
            // call goes to a worker thread and back.
            check("call deadline", kDeadlineKind, instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.set_call_timeout(h, random.below(2) ? kDeadlineMs : 0); });
            break;
        default:
            // Refused before the registry is looked at, whatever the handle.
            check("finger 0", kRefusedKind, instance, h, RESULT_INVALID_ARGUMENT, RESULT_INVALID_ARGUMENT,
                  [&] { return v.input_event_finger_touch_down(h, display, 0, x, y); });
            check("finger 11", kRefusedKind, instance, h, RESULT_INVALID_ARGUMENT, RESULT_INVALID_ARGUMENT,
                  [&] { return v.input_event_finger_touch_up(h, display, 11); });
            check("lookup of no package", kRefusedKind, instance, h, 0, 0,
                  [&] { return v.get_display_id(h, nullptr, 0); });
            check("lookup of index -1", kRefusedKind, instance, h, 0, 0,
                  [&] { return v.get_display_id(h, "com.example.app", -1); });
            break;
    }
}

// Whether a run of the instance may have answered a call that began in
// state `before` and ended in state `after`: a healthy one always; the
// troubled one while it served (it hangs only after its threads stopped).
bool Client::served(int instance, uint32_t before, uint32_t after) const {
    return instance < kHealthy || phase_of(before) == kServing || run_of(after) > run_of(before);
}

// Whether a size (and rotation) that a call answered is that of a run that
// may have answered it.
bool Client::fits(int instance, uint32_t before, uint32_t after, int32_t width, int32_t height,
                  const float* rotation) const {
    auto matches = [&](const RunGeometry& g) {
        return g.width == width && g.height == height &&
               (!rotation || *rotation == static_cast<float>(g.rotation));
    };
    if (instance < kHealthy) return matches(kHealthyGeometry);
    for (uint32_t run = run_of(before) + (phase_of(before) == kServing ? 0 : 1); run <= run_of(after); ++run)
        if (matches(run_geometry(run))) return true;
    return false;
}

// Judges and counts what a call through a handle of the thread's own
// answered, once its outputs were checked (a wrong output stands in for its
// RESULT_OK): an OK from the troubled instance while no run of it served
// (for a call that goes to it, `remote`), or a failure from a healthy one,
// is wrong. A failure that says the connection is no use lets go of the
// handle, to be opened again. True for RESULT_OK.
bool Client::judge(const char* what, Kind kind, int instance, int32_t& handle, bool remote, uint32_t before,
                   uint32_t after, int64_t began, int64_t own_us, long answer, int reason) {
    count(instance, kind, began, own_us, reason);
    if (answer >= kWrongSize) {
        wrong(what, instance, handle, answer);
        return false;
    }
    if (answer == RESULT_OK) {
        if (remote && !served(instance, before, after)) {
            wrong(what, instance, handle, answer);
            return false;
        }
        if (instance == kTroubled && remote) {
            long seen = tally_.last_answered_run.load();
            const long run = static_cast<long>(run_of(after));
            while (run > seen && !tally_.last_answered_run.compare_exchange_weak(seen, run)) {
            }
            if (run > seen) ++tally_.runs_answered;
        }
        return true;
    }
    if (instance < kHealthy) {
        wrong(what, instance, handle, answer);
        return false;
    }
    if (reason == VEXA_FAILURE_GONE) stale_[instance] = true;
    if (reason == VEXA_FAILURE_GONE || reason == VEXA_FAILURE_SILENT || reason == VEXA_FAILURE_NOT_MADE ||
        reason == VEXA_FAILURE_NO_CONNECTION || reason == VEXA_FAILURE_FRAME_TOO_LARGE)
        let_go(instance, handle);
    return false;
}

// Opens a handle of the thread's own, with the deadline of half of them or none.
bool Client::open_own(int instance, int32_t& handle, Random& random) {
    int64_t began = now_us();
    const int32_t opened = dll_.open(install_.c_str(), instance);
    count(instance, kOpenKind, began, 0, failure_reason());
    if (opened == 0) {
        if (instance < kHealthy) wrong("open gave no handle", instance, 0, 0);
        return false;
    }
    handle = opened;
    const uint32_t before = board();
    began = now_us();
    const int32_t result = dll_.set_call_timeout(handle, random.below(2) ? kOwnDeadlineMs : 0);
    const int reason = failure_reason();
    return judge("call deadline", kDeadlineKind, instance, handle, false, before, board(), began, 0, result,
                 reason);
}

void Client::let_go(int instance, int32_t& handle) {
    if (handle == 0) return;
    const int64_t began = now_us();
    dll_.disconnect(handle);
    count(instance, kDisconnectKind, began, 0, failure_reason());
    handle = 0;
}

void Client::own_capture(int instance, int32_t& h, int32_t display, std::vector<uint8_t>& pixels) {
    const uint32_t before = board();
    const int64_t began = now_us();
    int32_t width = -1, height = -1;
    const int32_t result =
        dll_.capture_display(h, display, static_cast<int32_t>(pixels.size()), &width, &height, pixels.data());
    const int reason = failure_reason();
    const uint32_t after = board();
    long answer = result;
    if (result == RESULT_OK)
        answer = fits(instance, before, after, width, height, nullptr)
                     ? check_frame(pixels, width, height, display)
                     : kWrongSize;
    judge("capture", kCaptureKind, instance, h, true, before, after, began, 0, answer, reason);
}

// A region capture of the whole frame, or a wait for it to change or settle.
void Client::own_region(int instance, int32_t& h, int32_t display, Random& random, bool waits) {
    const vexa_region region = whole_frame_region(random);
    vexa_wait wait = pick_wait(random);
    std::vector<uint8_t>& out = region_room(kLargestFrame);
    vexa_region_info info{};
    const uint32_t before = board();
    const int64_t began = now_us();
    const int32_t size = static_cast<int32_t>(out.size());
    const int32_t result = waits ? dll_.wait_region(h, display, &region, &wait, size, out.data(), &info)
                                 : dll_.capture_region(h, display, &region, size, out.data(), &info);
    const int reason = failure_reason();
    const uint32_t after = board();
    long answer = result;
    if (result == RESULT_OK) {
        if (!fits(instance, before, after, info.frame_width, info.frame_height, nullptr))
            answer = kWrongSize;
        else if (waits && check_wait(wait, info, true) != RESULT_OK)
            answer = kWrongWait;
        else
            answer = check_region(region, info, out, display, true, info.frame_width, info.frame_height);
    }
    judge(waits ? "region wait" : "region capture", waits ? kWaitKind : kRegionKind, instance, h, true,
          before, after, began, waits ? static_cast<int64_t>(wait.timeout_ms + wait.interval_ms) * 1000 : 0,
          answer, reason);
}

// The display's geometry as the instance answers it now, asked by
// vexa_display_geometry or by a capture that copies nothing: the latest that
// the handle turns its presses by. False when the call failed.
bool Client::own_geometry(int instance, int32_t& h, int32_t display, Random& random, int32_t& width,
                          int32_t& height) {
    const bool asks = random.below(2) != 0;
    float rotation = -1;
    width = height = -1;
    const uint32_t before = board();
    const int64_t began = now_us();
    const int32_t result = asks ? dll_.display_geometry(h, display, &width, &height, &rotation)
                                : dll_.capture_display(h, display, 0, &width, &height, nullptr);
    const int reason = failure_reason();
    const uint32_t after = board();
    long answer = result;
    if (result == RESULT_OK && !fits(instance, before, after, width, height, asks ? &rotation : nullptr))
        answer = kWrongGeometry;
    return judge(asks ? "geometry" : "size query", asks ? kGeometryKind : kCaptureKind, instance, h, true,
                 before, after, began, 0, answer, reason);
}

// A tap of the thread's own finger at a point of the geometry just answered.
void Client::own_tap(Own& own, int instance, Random& random) {
    int32_t& h = own.handle[instance];
    const Slot& slot = own.slot;
    int32_t width = 0, height = 0, x = 0, y = 0;
    if (!own_geometry(instance, h, slot.display, random, width, height)) return;
    grid_point(random, width, height, x, y);
    uint32_t before = board();
    int64_t began = now_us();
    int32_t result = slot.finger ? dll_.input_event_finger_touch_down(h, slot.display, slot.finger, x, y)
                                 : dll_.input_event_touch_down(h, slot.display, x, y);
    int reason = failure_reason();
    if (!judge("press", kPressKind, instance, h, true, before, board(), began, 0, result, reason)) return;
    before = board();
    began = now_us();
    result = slot.finger ? dll_.input_event_finger_touch_up(h, slot.display, slot.finger)
                         : dll_.input_event_touch_up(h, slot.display);
    reason = failure_reason();
    judge("release", kPressKind, instance, h, true, before, board(), began, 0, result, reason);
}

// A swipe of the thread's own finger through points of the geometry just
// answered, a step every 8 ms, at times with its key held across it.
void Client::own_gesture(Own& own, int instance, Random& random) {
    int32_t& h = own.handle[instance];
    const Slot& slot = own.slot;
    int32_t width = 0, height = 0;
    if (!own_geometry(instance, h, slot.display, random, width, height)) return;
    std::vector<vexa_step> steps;
    const bool key = random.below(2) != 0;
    if (key) steps.push_back(vexa_step{0, VEXA_STEP_KEY_DOWN, slot.keys[0], 0, 0});
    int64_t at = 0;
    for (int move = 0, moves = 2 + static_cast<int>(random.below(6)); move < moves; ++move, at += 8000) {
        int32_t x = 0, y = 0;
        grid_point(random, width, height, x, y);
        steps.push_back(
            vexa_step{at, slot.finger ? VEXA_STEP_FINGER_DOWN : VEXA_STEP_TOUCH_DOWN, slot.finger, x, y});
    }
    steps.push_back(vexa_step{at, slot.finger ? VEXA_STEP_FINGER_UP : VEXA_STEP_TOUCH_UP, slot.finger, 0, 0});
    if (key) steps.push_back(vexa_step{at, VEXA_STEP_KEY_UP, slot.keys[0], 0, 0});
    const int32_t count = static_cast<int32_t>(steps.size());
    vexa_gesture_info info{};
    info.size = sizeof info;
    const uint32_t before = board();
    const int64_t began = now_us();
    const int32_t result = dll_.play_gesture(h, slot.display, steps.data(), count, nullptr, &info);
    const int reason = failure_reason();
    long answer = result;
    if (result == RESULT_OK &&
        (info.ended != VEXA_GESTURE_PLAYED || info.steps_sent != count || info.failed_step != -1))
        answer = kWrongGestureInfo;
    if (result != RESULT_OK &&
        (info.ended != VEXA_GESTURE_FAILED || info.failed_step < 0 || info.failed_step >= count))
        answer = kWrongGestureInfo;
    judge("gesture", kGestureKind, instance, h, true, before, board(), began, at, answer, reason);
}

// A key held down through one handle while another handle presses a key and
// releases all it holds: the first key is still down for its own release
// (vexa-sim's log says so on the healthy instances).
void Client::own_release_all(Own& own, int instance, Random& random) {
    int32_t& a = own.handle[instance];
    int32_t& b = own.second[instance];
    if (b == 0 && !open_own(instance, b, random)) return;
    const int32_t display = own.slot.display;
    auto key = [&](const char* what, int32_t& h, bool down, int32_t code) {
        const uint32_t before = board();
        const int64_t began = now_us();
        const int32_t result =
            down ? dll_.input_event_key_down(h, display, code) : dll_.input_event_key_up(h, display, code);
        const int reason = failure_reason();
        return judge(what, kKeyKind, instance, h, true, before, board(), began, 0, result, reason);
    };
    if (!key("key down", a, true, own.slot.keys[0])) return;
    if (key("key down", b, true, own.slot.keys[1])) {
        const uint32_t before = board();
        const int64_t began = now_us();
        const int32_t result = dll_.release_all(b);
        const int reason = failure_reason();
        judge("release all", kReleaseAllKind, instance, b, true, before, board(), began, 0, result, reason);
    }
    if (a != 0) key("key up", a, false, own.slot.keys[0]);
}

// Lets go of every handle of the process to an instance whose service was
// found gone, at once, so that the next open makes new bindings: under
// Wine, bindings made while any other binding of the process to the same
// endpoint is held share its association, which a restarted service may
// refuse for good (docs/c-api.md, "A second restart under Wine").
void Client::renew(int instance) {
    if (!gates_[instance].begin_renewal()) return;
    if (stale_[instance].exchange(false)) {
        for (Own& own : owns_) {
            let_go(instance, own.handle[instance]);
            let_go(instance, own.second[instance]);
        }
        ++tally_.renewals;
    }
    gates_[instance].end_renewal();
}

void Client::own_step(Own& own, Random& random, std::vector<uint8_t>& pixels) {
    const int instance = static_cast<int>(random.below(kInstances));
    if (stale_[instance]) renew(instance);
    gates_[instance].enter();
    struct Leave {
        Gate& gate;
        ~Leave() { gate.leave(); }
    } leave{gates_[instance]};
    int32_t& h = own.handle[instance];
    if (h == 0 && !open_own(instance, h, random)) return;
    const int32_t display = static_cast<int32_t>(random.below(2));
    switch (random.below(own.presses ? 20 : 8)) {
        case 0:
        case 1:
        case 2:
        case 3:
            own_capture(instance, h, display, pixels);
            break;
        case 4:
        case 5:
            own_region(instance, h, display, random, false);
            break;
        case 6:
            own_region(instance, h, display, random, true);
            break;
        case 7:
            // A bot that starts over.
            let_go(instance, h);
            let_go(instance, own.second[instance]);
            break;
        case 8:
        case 9:
        case 10:
        case 11:
        case 12:
            own_tap(own, instance, random);
            break;
        case 13:
        case 14:
        case 15:
        case 16:
            own_gesture(own, instance, random);
            break;
        default:
            own_release_all(own, instance, random);
            break;
    }
}

void Client::call_loop(int thread) {
    Random random{static_cast<uint32_t>(lane_ * kCallThreads + thread) * 2654435761u + 1u};
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    std::vector<uint8_t> frame(kLargestFrame);
    Own& own = owns_[static_cast<size_t>(thread)];
    while (running_) {
        if (random.below(2)) {
            own_step(own, random, frame);
            continue;
        }
        int instance = static_cast<int>(random.below(kHealthy));
        int32_t handle = book_.latest(instance);
        uint32_t pick = random.below(100);
        if (handle == 0 || pick < 6) {
            connect(instance);
        } else if (pick < 9) {
            const int64_t began = now_us();
            book_.disconnect(dll_, handle);
            count(instance, kDisconnectKind, began, 0, failure_reason());
        } else {
            call_on(instance, handle, random, pixels);
        }
    }
    for (int instance = 0; instance < kInstances; ++instance) {
        gates_[instance].enter();
        let_go(instance, own.handle[instance]);
        let_go(instance, own.second[instance]);
        gates_[instance].leave();
    }
}

// Disconnects a random handle of vexa_connect now and then: mostly an
// instance's newest, at times an older one.
void Client::disconnect_loop() {
    Random random{12345u + static_cast<uint32_t>(lane_)};
    while (running_) {
        Sleep(1 + random.below(8));
        const int instance = static_cast<int>(random.below(kHealthy));
        int32_t handle = book_.latest(instance);
        if (random.below(4) == 0 && book_.highest() > 0)
            handle = static_cast<int32_t>(random.below(static_cast<uint32_t>(book_.highest()))) + 1;
        if (!book_.claimed(handle)) continue;
        const int64_t began = now_us();
        book_.disconnect(dll_, handle);
        count(instance, kDisconnectKind, began, 0, failure_reason());
    }
}

// One connect, one call of each kind and a disconnect per healthy instance,
// so that the runtime has made what it keeps before the first reading.
bool Client::warm_up() {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int instance = 0; instance < kHealthy; ++instance) {
        int32_t handle = dll_.connect(install_.c_str(), instance);
        if (handle == 0) return false;
        book_.claim(handle, instance);
        int32_t width = 0, height = 0;
        dll_.capture_display(handle, 0, static_cast<int32_t>(pixels.size()), &width, &height, pixels.data());
        dll_.input_event_touch_down(handle, kSharedDisplay, 1, 1);
        dll_.input_event_touch_up(handle, kSharedDisplay);
        dll_.input_text(handle, 4, "warm");
        dll_.get_display_id(handle, "com.example.app", 0);
        book_.disconnect(dll_, handle);
    }
    return true;
}

struct Usage {
    ULONGLONG at;
    unsigned long threads;
    unsigned long handles;
    size_t memory;
};

// The most of each figure over the readings taken from `from` to `to`.
Usage most_over(const std::vector<Usage>& readings, ULONGLONG from, ULONGLONG to) {
    Usage most{from, 0, 0, 0};
    for (const Usage& u : readings) {
        if (u.at < from || u.at > to) continue;
        most.threads = std::max(most.threads, u.threads);
        most.handles = std::max(most.handles, u.handles);
        most.memory = std::max(most.memory, u.memory);
    }
    return most;
}

int Client::run(double seconds) {
    if (!dll_.loaded()) {
        std::fprintf(stderr, "soak: cannot load " VESPERLINE_DLL_NAME " or find its functions\n");
        return 1;
    }
    if (!board_) {
        std::fprintf(stderr, "soak: cannot read the troubled instance's board\n");
        return 1;
    }
    if (!warm_up()) {
        std::fprintf(stderr, "soak: cannot connect to the simulator\n");
        return 1;
    }
    for (int t = 0; t < kCallThreads; ++t) owns_.push_back(Own{slot_of(lane_, t), t < kInputThreads});
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallThreads; ++t) threads.emplace_back([this, t] { call_loop(t); });
    threads.emplace_back([this] { disconnect_loop(); });
    const ULONGLONG started = GetTickCount64();
    const ULONGLONG deadline = started + static_cast<ULONGLONG>(seconds * 1000);
    std::vector<Usage> readings;
    while (GetTickCount64() < deadline) {
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(1000, deadline - GetTickCount64())));
        readings.push_back(Usage{GetTickCount64(), testing_support::thread_count(),
                                 testing_support::handle_count(), testing_support::private_bytes()});
        say("%s%ld calls, %ld wrong\n", kProgress, tally_.calls.load(), tally_.wrong.load());
    }
    running_ = false;
    for (std::thread& thread : threads) thread.join();
    for (int32_t handle = 1; handle <= book_.highest(); ++handle) {
        if (book_.claimed(handle) && book_.disconnect_began(handle) == 0) book_.disconnect(dll_, handle);
    }

    // The first round of the troubled instance's geometries (at least a
    // minute) against the last, a third of a shorter run each: the most of
    // each figure in each, so that both see its hangs and its largest frames.
    const ULONGLONG window = std::min<ULONGLONG>(std::max<ULONGLONG>(60000, cycle_ms_ * kRunCount),
                                                 static_cast<ULONGLONG>(seconds * 1000 / 3));
    const Usage first = most_over(readings, started, started + window);
    const Usage last = most_over(readings, deadline - window, deadline);
    if (last.threads > first.threads + 8) wrong("the threads grew", -1, 0, static_cast<long>(last.threads));
    if (last.handles > first.handles + first.handles / 10 + 64)
        wrong("the handles grew", -1, 0, static_cast<long>(last.handles));
    if (last.memory > first.memory + first.memory / 4 + (64 << 20))
        wrong("the memory grew", -1, 0, static_cast<long>(last.memory / 1024));

    std::string figures;
    for (int instance = 0; instance < kInstances; ++instance)
        for (int kind = 0; kind < kKinds; ++kind)
            figures += std::to_string(tally_.by_kind[instance][kind].load()) + " ";
    for (int reason = 0; reason < kReasons; ++reason)
        figures += std::to_string(tally_.failures[reason].load()) + " ";
    figures += std::to_string(tally_.slowest_us.load()) + " " + std::to_string(tally_.slowest_call.load()) +
               " " + std::to_string(tally_.renewals.load()) + " " +
               std::to_string(tally_.runs_answered.load()) + " " + std::to_string(run_of(board()) + 1);
    say("%s%s\n", kFigures, figures.c_str());
    say("%s%ld calls, %ld wrong, threads %lu -> %lu, handles %lu -> %lu, memory %lu -> %lu KB\n", kDone,
        tally_.calls.load(), tally_.wrong.load(), first.threads, last.threads, first.handles, last.handles,
        static_cast<unsigned long>(first.memory / 1024), static_cast<unsigned long>(last.memory / 1024));
    return 0;
}

}  // namespace

int run_client(const std::wstring& install, int lane, const std::wstring& board_name, double cycle_seconds,
               double seconds) {
    return Client(install, lane, board_name, cycle_seconds).run(seconds);
}

}  // namespace soak
