// make soak: vexa-sim serving instances 0 to 2 in a process of its own and
// instance 3, the troubled one, in another, which the soak makes hang (every
// thread of it stopped, so that no service answers), kills, and serves again
// at another size and rotation, one cycle after another; and three client
// processes at once that load the DLL by name and each run 8 threads over the
// four instances. Each thread works in two ways:
//  - through handles of vexa_connect, on the three healthy instances:
//    captures of both displays, region captures with and without change
//    reports, waits, every input kind (on display 2), display lookups, call
//    deadlines set and taken away, connect and disconnect, while one more
//    thread disconnects handles at random; every result is checked against
//    what the simulator must answer, given which handles had been
//    disconnected when the call began and ended;
//  - through handles of its own (vexa_open), on all four: captures, region
//    captures and waits of the whole frame, taps and gestures (vexa_play_gesture)
//    at points of the geometry the instance answered just before, and presses
//    released by vexa_release_all of another handle; a failed call lets go of
//    the handle and opens it again, as a bot does.
// Every frame is checked by the marks that vexa-sim puts at the right end of
// each of its rows, which must all be of one drawing of the display asked
// for, and by its size, which must be that of a run of the instance that
// served during the call. What was wrong:
//  - an answer other than the simulator's; an OK from the troubled instance
//    while no run of it served; a failure from a healthy instance;
//  - a call to a healthy instance that took more than 2 s beyond its own time;
//  - a press that landed off the grid of points the threads press (each
//    thread presses at x = 16i + 3, y = 16j + 7 inside the geometry it was
//    answered, on a display and with a finger and keys of its own), as a
//    press turned by a stale rotation or size does: vexa-sim's log of each
//    run says where every press landed;
//  - a release on a healthy instance of something that was not down (a
//    release of another caller's press leaves the owner's own release so);
//  - threads, handles or memory of a client that grew from its first minute
//    to its last.
//
//   soak [SECONDS] [--cycle SECONDS]   starts the simulators and the clients,
//                                      and prints the figures and, last, the
//                                      tally line (SECONDS 60, cycle 30 s)
//   soak --client DIR SECONDS LANE BOARD CYCLE   one client
//
// A client that dies (an exception or a fault that escaped a call) or hangs
// counts as one crashed call; a new client then runs out the time left.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame_mark.h"
#include "process_usage.h"
#include "support.h"
#include "vesperline_dll.h"

namespace {

using testing_support::ChildProcess;

constexpr int kInstances = 4;
// Instances 0 to kHealthy - 1 are served all along; the last one is the troubled one.
constexpr int kHealthy = 3;
constexpr int kTroubled = 3;
constexpr int kCallThreads = 8;
// Threads 0 to 6 of a client press on displays 0 and 1, each with a finger
// and keys of its own; thread 7 only captures.
constexpr int kInputThreads = 7;
constexpr int kClients = 3;
constexpr int32_t kWidth = 540;
constexpr int32_t kHeight = 960;
constexpr wchar_t kSize[] = L"540x960";
// Displays 0 and 1 carry the threads' own presses; display 2 the shared ones
// of the handles of vexa_connect.
constexpr int32_t kDisplays = 3;
constexpr int32_t kSharedDisplay = 2;
constexpr int kShownWrong = 20;
// Handles are issued one by one; a run issues far fewer than this.
constexpr int32_t kMostHandles = 1 << 20;
// What a check reports in place of RESULT_OK when the outputs are not what
// the simulator drew.
constexpr long kWrongSize = 1000;
constexpr long kUndrawnFrame = 1001;
constexpr long kUntouchedOutputsWritten = 1002;
constexpr long kTornOrForeignFrame = 1003;
constexpr long kWrongRegionInfo = 1004;
constexpr long kWrittenPastRegion = 1005;
constexpr long kWrongWait = 1006;
constexpr long kWrongGeometry = 1007;
constexpr long kWrongGestureInfo = 1008;
// A deadline no call of a healthy simulator comes near, even on a loaded machine.
constexpr int32_t kDeadlineMs = 20000;
// The deadline of half the handles of the threads' own: the troubled
// instance's hangs outlast it.
constexpr int32_t kOwnDeadlineMs = 1500;
// A call to a healthy instance that takes longer than this beyond its own
// time (a wait's, a gesture's) is wrong.
constexpr int64_t kHealthyBoundUs = 2000000;
// Room for any region the handles of vexa_connect ask for: the whole frame at the widest stride.
constexpr size_t kRegionRoom = (static_cast<size_t>(kWidth) * 4 + 32) * kHeight;

// The troubled instance's geometry in its runs, one after another: each
// turns the display and changes its size from the run before, and the frame
// grows twice in a round.
struct RunGeometry {
    int32_t width, height, rotation;
};
constexpr RunGeometry kRuns[] = {{540, 960, 0}, {1280, 720, 90}, {720, 1280, 0}, {1920, 1080, 270}};
constexpr int kRunCount = sizeof kRuns / sizeof kRuns[0];
constexpr size_t kLargestFrame = static_cast<size_t>(1920) * 1080 * 4;
constexpr RunGeometry kHealthyGeometry = {kWidth, kHeight, 0};

// Every point a thread presses on displays 0 and 1: x = 16i + 3 and
// y = 16j + 7. A press turned by the rotation or size of another run than
// the one it reaches lands off this grid (the runs' sizes are chosen so) or
// off the display.
constexpr int32_t kGrid = 16;
constexpr int32_t kGridX = 3;
constexpr int32_t kGridY = 7;

// The troubled instance's state, in a section that the parent writes and the
// clients read: its run and phase in one word, run * 4 + phase.
enum Phase : uint32_t { kServing = 0, kHung = 1, kDead = 2 };
struct Board {
    std::atomic<uint32_t> state;
};
constexpr uint32_t board_state(uint32_t run, Phase phase) { return run * 4 + phase; }
constexpr uint32_t run_of(uint32_t state) { return state / 4; }
constexpr uint32_t phase_of(uint32_t state) { return state % 4; }
const RunGeometry& run_geometry(uint32_t run) { return kRuns[run % kRunCount]; }

// vexa-sim's default package table, and one package it does not know.
struct App {
    const char* package;
    int32_t display;
};
constexpr App kApps[] = {{"com.android.launcher", 0},
                         {"com.example.app", 0},
                         {"com.example.second", 1},
                         {"com.example.missing", -1}};

// What the tally counts calls by.
enum Kind {
    kCaptureKind,
    kRegionKind,
    kWaitKind,
    kGeometryKind,
    kPressKind,
    kGestureKind,
    kReleaseAllKind,
    kKeyKind,
    kTextKind,
    kLookupKind,
    kDeadlineKind,
    kConnectKind,
    kOpenKind,
    kDisconnectKind,
    kRefusedKind,
    kKinds
};
constexpr const char* kKindNames[kKinds] = {"capture",  "region",      "wait", "geometry",   "press",
                                            "gesture",  "release all", "key",  "text",       "lookup",
                                            "deadline", "connect",     "open", "disconnect", "refused"};
// vexa_last_failure's reasons, VEXA_FAILURE_NONE to VEXA_FAILURE_RESOURCES;
// one more counts any other.
constexpr int kReasons = VEXA_FAILURE_RESOURCES + 2;
constexpr const char* kReasonNames[kReasons] = {
    "none", "arguments",       "no connection",   "gone",    "silent",    "not made",
    "turn", "section changed", "frame too large", "refused", "resources", "unknown"};

// The lines that the client writes for the parent, which finds them in the
// client's standard output among the DLL's own lines.
constexpr char kProgress[] = "soak-client progress: ";
constexpr char kDone[] = "soak-client done: ";
constexpr char kFigures[] = "soak-client figures: ";
constexpr char kWrong[] = "soak-client wrong: ";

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

std::wstring own_path() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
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

// --- the client ---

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

struct Random {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t below(uint32_t n) { return next() % n; }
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

// The mark of an output row of a region that ends at the frame's right edge,
// in a format that keeps the mark's bytes: its last two pixels, turned back
// into blue, green, red, alpha.
std::optional<vexa_sim::FrameMark> region_row_mark(const uint8_t* row, int32_t width, int32_t format) {
    const int32_t size = format == VEXA_FORMAT_BGR || format == VEXA_FORMAT_RGB ? 3 : 4;
    const bool red_first = format == VEXA_FORMAT_RGBA || format == VEXA_FORMAT_RGB;
    uint8_t bgra[8];
    for (int p = 0; p < 2; ++p) {
        const uint8_t* in = row + static_cast<size_t>(width - 2 + p) * size;
        bgra[p * 4] = red_first ? in[2] : in[0];
        bgra[p * 4 + 1] = in[1];
        bgra[p * 4 + 2] = red_first ? in[0] : in[2];
        bgra[p * 4 + 3] = size == 4 ? in[3] : 255;
    }
    return vexa_sim::row_mark(bgra, 2);
}

// A thread's buffer for region captures, of `bytes`, filled with 0xEE.
std::vector<uint8_t>& region_room(size_t bytes) {
    static thread_local std::vector<uint8_t> room;
    room.resize(bytes);
    std::fill(room.begin(), room.end(), 0xEE);
    return room;
}

// The checks of a region capture that succeeded on a frame of frame_width x
// frame_height: the sizes the region asks for, nothing written past its
// bytes, a change box inside the rectangle, and one mark of the display in
// every row (for a region that carries it).
long check_region(const vexa_region& region, const vexa_region_info& info, const std::vector<uint8_t>& out,
                  int32_t display, bool marked, int32_t frame_width, int32_t frame_height) {
    const int32_t size = region.format == VEXA_FORMAT_GREY ? 1 : region.format >= VEXA_FORMAT_BGR ? 3 : 4;
    const int32_t width = (region.width ? region.width : frame_width) / region.scale;
    const int32_t height = (region.height ? region.height : frame_height) / region.scale;
    const int32_t stride = region.stride ? region.stride : width * size;
    if (info.frame_width != frame_width || info.frame_height != frame_height || info.width != width ||
        info.height != height || info.bytes != stride * (height - 1) + width * size)
        return kWrongRegionInfo;
    if (info.changed < -1 || info.changed > 1) return kWrongRegionInfo;
    if (info.changed == 1 &&
        (info.change_x < region.x || info.change_y < region.y || info.change_width < 1 ||
         info.change_height < 1 || info.change_x + info.change_width > region.x + width * region.scale ||
         info.change_y + info.change_height > region.y + height * region.scale))
        return kWrongRegionInfo;
    if (info.changed != 1 && (info.change_x | info.change_y | info.change_width | info.change_height) != 0)
        return kWrongRegionInfo;
    if (std::find_if(out.begin() + info.bytes, out.end(), [](uint8_t b) { return b != 0xEE; }) != out.end())
        return kWrittenPastRegion;
    if (!marked) return RESULT_OK;
    std::optional<vexa_sim::FrameMark> first;
    for (int32_t y = 0; y < height; ++y) {
        std::optional<vexa_sim::FrameMark> mark =
            region_row_mark(out.data() + static_cast<size_t>(y) * stride, width, region.format);
        if (!mark || mark->display != display || (first && !(*mark == *first))) return kTornOrForeignFrame;
        first = mark;
    }
    return RESULT_OK;
}

// The checks of a wait that answered RESULT_OK, before those of its last capture.
long check_wait(const vexa_wait& wait, const vexa_region_info& info, bool marked) {
    if (wait.outcome < VEXA_WAITED_CHANGED || wait.outcome > VEXA_WAITED_TIMED_OUT || wait.captures < 1 ||
        (wait.outcome == VEXA_WAITED_CHANGED) != (wait.until == VEXA_WAIT_CHANGE && info.changed == 1) ||
        (wait.outcome == VEXA_WAITED_SETTLED && wait.until != VEXA_WAIT_SETTLE) ||
        (wait.captures == 1 && info.changed != VEXA_CHANGE_UNKNOWN) ||
        (marked && wait.until == VEXA_WAIT_SETTLE && wait.settle_ms > 0 &&
         wait.outcome == VEXA_WAITED_SETTLED && wait.captures > 1))
        return kWrongWait;
    return RESULT_OK;
}

// A short wait: for a change (the mark changes at every frame, so a marked
// region changes at its second capture) or to settle.
vexa_wait pick_wait(Random& random) {
    return vexa_wait{static_cast<int32_t>(random.below(2)),
                     static_cast<int32_t>(random.below(2)) * 20,
                     static_cast<int32_t>(random.below(10)),
                     10 + static_cast<int32_t>(random.below(40)),
                     0,
                     0,
                     0};
}

// A region of the 540x960 frame to capture: one that reaches the right edge
// at scale 1 in a format that keeps the mark (`marked`), or any rectangle,
// format and scale.
vexa_region pick_region(Random& random, bool& marked) {
    vexa_region region{};
    marked = random.below(3) != 0;
    region.scale = marked ? 1 : static_cast<int32_t>(random.below(4)) + 1;
    region.format = static_cast<int32_t>(random.below(marked ? 4 : 5));
    if (random.below(5) == 0) {
        region.x = region.y = region.width = region.height = 0;
    } else {
        region.x = static_cast<int32_t>(random.below(kWidth - 8));
        region.y = static_cast<int32_t>(random.below(kHeight - 8));
        region.width =
            marked ? kWidth - region.x
                   : 8 + static_cast<int32_t>(random.below(static_cast<uint32_t>(kWidth - region.x - 7)));
        region.height = 8 + static_cast<int32_t>(
                                random.below(static_cast<uint32_t>(std::min(kHeight - region.y - 7, 200))));
    }
    const int32_t size = region.format == VEXA_FORMAT_GREY ? 1 : region.format >= VEXA_FORMAT_BGR ? 3 : 4;
    const int32_t row = (region.width ? region.width : kWidth) / region.scale * size;
    region.stride = random.below(2) ? 0 : row + static_cast<int32_t>(random.below(32));
    region.report_changes = static_cast<int32_t>(random.below(2));
    return region;
}

// The whole frame, whatever its size, in a format that keeps the mark.
vexa_region whole_frame_region(Random& random) {
    vexa_region region{};
    region.scale = 1;
    region.format = static_cast<int32_t>(random.below(4));
    region.report_changes = static_cast<int32_t>(random.below(2));
    return region;
}

// The checks of a whole frame that a capture answered: drawn (alpha 255)
// and of one drawing of the display asked for.
long check_frame(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, int32_t display) {
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    for (size_t i = 3; i < bytes; i += 4) {
        if (pixels[i] != 255) return kUndrawnFrame;
    }
    std::optional<vexa_sim::FrameMark> mark = vexa_sim::whole_frame_mark(pixels.data(), width, height);
    if (!mark || mark->display != display) return kTornOrForeignFrame;
    return RESULT_OK;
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

// --- the parent ---

// The last line of `text` that begins with `prefix`, without the prefix.
std::string last_line(const std::string& text, const char* prefix) {
    std::string found;
    size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            size_t end = text.find('\n', at);
            found = text.substr(at + std::strlen(prefix),
                                end == std::string::npos ? end : end - at - std::strlen(prefix));
        }
        at += 1;
    }
    return found;
}

bool wait_for_text(const std::wstring& path, const char* text, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 100) {
        if (testing_support::read_file_bytes(path).find(text) != std::string::npos) return true;
        Sleep(100);
    }
    return false;
}

// Sleeps until `until`, or until `stop` is set; false when it was.
bool sleep_until(ULONGLONG until, const std::atomic<bool>& stop) {
    while (!stop && GetTickCount64() < until)
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(100, until - GetTickCount64())));
    return !stop;
}

// The troubled instance's vexa-sim, run after run: from its start each
// serves for three fifths of a cycle, then hangs (every thread of it
// stopped) for a fifth, is killed and stays dead for the last fifth, and the
// next comes up at the next run's geometry.
// It tells the clients on the board before each step that they may see.
class Troubled {
public:
    Troubled(const std::wstring& bin, const std::wstring& install, Board& board, double cycle_seconds)
        : bin_(bin),
          install_(install),
          board_(board),
          cycle_ms_(static_cast<ULONGLONG>(cycle_seconds * 1000)) {}

    // Serves run `run`; false, with its log, when it did not come up.
    bool start(uint32_t run) {
        board_.state = board_state(run, kServing);
        const RunGeometry& g = run_geometry(run);
        logs_.push_back(install_ + L"\\troubled-" + std::to_wstring(run) + L".out");
        geometries_.push_back(g);
        sim_ = std::make_unique<ChildProcess>(
            bin_ + L"vexa-sim.exe",
            std::vector<std::wstring>{L"--install", install_, L"--instance", std::to_wstring(kTroubled),
                                      L"--displays", std::to_wstring(kDisplays), L"--size",
                                      std::to_wstring(g.width) + L"x" + std::to_wstring(g.height),
                                      L"--rotation", std::to_wstring(g.rotation)},
            logs_.back(), install_ + L"\\troubled-" + std::to_wstring(run) + L".err");
        if (wait_for_text(logs_.back(), "vexa-sim: serving", 30000)) return true;
        std::fprintf(
            stderr, "soak: the troubled instance's run %lu did not start:\n%s%s\n",
            static_cast<unsigned long>(run), testing_support::read_file_bytes(logs_.back()).c_str(),
            testing_support::read_file_bytes(install_ + L"\\troubled-" + std::to_wstring(run) + L".err")
                .c_str());
        failed_ = true;
        return false;
    }

    // Cycles until `stop` is set, from run 0 (already started).
    void cycle(const std::atomic<bool>& stop) {
        ULONGLONG began = GetTickCount64();
        for (uint32_t run = 0;; ++run) {
            if (run > 0) {
                began = GetTickCount64();
                if (!start(run)) break;
            }
            if (!sleep_until(began + cycle_ms_ * 3 / 5, stop)) break;
            ++served_;
            if (!sim_->suspend()) {
                std::fprintf(stderr, "soak: cannot stop the troubled instance's threads\n");
                failed_ = true;
                break;
            }
            // Once its threads have stopped, no call is answered.
            Sleep(200);
            board_.state = board_state(run, kHung);
            if (!sleep_until(began + cycle_ms_ * 4 / 5, stop)) break;
            board_.state = board_state(run, kDead);
            sim_->kill();
            if (!sleep_until(began + cycle_ms_, stop)) break;
            ++cycles_;
        }
        board_.state = board_state(run_of(board_.state.load()), kDead);
        if (sim_) sim_->kill();
    }

    int cycles() const { return cycles_; }
    int served() const { return served_; }
    bool failed() const { return failed_; }
    const std::vector<std::wstring>& logs() const { return logs_; }
    const std::vector<RunGeometry>& geometries() const { return geometries_; }
    ULONGLONG cycle_ms() const { return cycle_ms_; }

private:
    const std::wstring bin_;
    const std::wstring install_;
    Board& board_;
    const ULONGLONG cycle_ms_;
    std::unique_ptr<ChildProcess> sim_;
    std::vector<std::wstring> logs_;
    std::vector<RunGeometry> geometries_;
    int cycles_ = 0;  // runs hung, killed and followed by another
    int served_ = 0;  // runs that served their whole time
    bool failed_ = false;
};

// What vexa-sim's logs say of the threads' presses (displays 0 and 1).
struct PressCheck {
    long presses = 0;
    long off_grid = 0;
    long not_down = 0;
    std::vector<std::string> shown;
};

// Every press and move on displays 0 and 1 in one run's log lands on the
// grid inside that run's geometry; on a healthy instance no release there
// finds its press gone.
void check_presses(const std::string& log, const RunGeometry& g, bool healthy, PressCheck& check) {
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const size_t on = line.find(" on display ");
        if (on == std::string::npos) continue;
        const int display = std::atoi(line.c_str() + on + 12);
        if (display != 0 && display != 1) continue;
        size_t press = line.find(" down at ");
        if (press == std::string::npos) press = line.find(" move to ");
        bool bad = false;
        if (press != std::string::npos && press < on) {
            int x = -1, y = -1;
            std::sscanf(line.c_str() + press + 9, "%d,%d", &x, &y);
            ++check.presses;
            bad =
                x < 0 || y < 0 || x >= g.width || y >= g.height || x % kGrid != kGridX || y % kGrid != kGridY;
            check.off_grid += bad;
        } else if (healthy && line.find(", which was not down") != std::string::npos) {
            bad = true;
            ++check.not_down;
        }
        if (bad && check.shown.size() < kShownWrong) check.shown.push_back(line);
    }
}

// What the clients' figures lines add up to.
struct Figures {
    long by_kind[kInstances][kKinds] = {};
    long failures[kReasons] = {};
    long slowest_us = 0;
    long slowest_call = 0;
    long renewals = 0;
    void add(const std::string& line) {
        std::istringstream in(line);
        for (auto& row : by_kind)
            for (long& n : row) {
                long v = 0;
                in >> v;
                n += v;
            }
        for (long& n : failures) {
            long v = 0;
            in >> v;
            n += v;
        }
        long slowest = 0, which = 0;
        long renewed = 0;
        in >> slowest >> which >> renewed;
        renewals += renewed;
        if (slowest > slowest_us) {
            slowest_us = slowest;
            slowest_call = which;
        }
    }
};

int parent(double seconds, double cycle_seconds) {
    const std::wstring self = own_path();
    const std::wstring bin = self.substr(0, self.find_last_of(L"\\/") + 1);
    testing_support::InstallDir dir;
    const std::wstring& install = dir.path();
    const std::wstring sim_out = install + L"\\sim.out";
    const std::wstring board_name = L"soak-board-" + std::to_wstring(GetCurrentProcessId());
    HANDLE board_section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Board),
                                              board_name.c_str());
    Board* board =
        board_section ? static_cast<Board*>(MapViewOfFile(board_section, FILE_MAP_WRITE, 0, 0, sizeof(Board)))
                      : nullptr;
    if (!board) {
        std::fprintf(stderr, "soak: cannot make the board, err: %lu\n", GetLastError());
        return 1;
    }
    long calls = 0, wrong = 0, crashed = 0, unanswered_runs = 0;
    Figures figures;
    std::vector<std::string> usage(kClients, "threads 0 -> 0, handles 0 -> 0, memory 0 -> 0 KB");
    std::vector<std::string> answered(kClients);
    Troubled troubled(bin, install, *board, cycle_seconds);
    {
        ChildProcess sim(bin + L"vexa-sim.exe",
                         {L"--install", install, L"--instances", std::to_wstring(kHealthy), L"--displays",
                          std::to_wstring(kDisplays), L"--size", kSize},
                         sim_out, install + L"\\sim.err");
        if (!wait_for_text(sim_out, "vexa-sim: serving", 30000)) {
            std::fprintf(stderr, "soak: vexa-sim did not start:\n%s%s\n",
                         testing_support::read_file_bytes(sim_out).c_str(),
                         testing_support::read_file_bytes(install + L"\\sim.err").c_str());
            return 1;
        }
        if (!troubled.start(0)) return 1;
        std::printf(
            "soak: vexa-sim serves instances 0 to %d at %ls, and instance %d in a process of its own that "
            "hangs, "
            "dies and comes back at another size and rotation every %.0f s; %d clients of %d threads for "
            "%.0f s\n",
            kHealthy - 1, kSize, kTroubled, cycle_seconds, kClients, kCallThreads, seconds);
        std::fflush(stdout);
        std::atomic<bool> stop{false};
        std::thread cycling([&] { troubled.cycle(stop); });

        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
        std::mutex tally_lock;
        // One client process after another until the time is out: a new one
        // when the last died or hung.
        auto run_clients = [&](int lane) {
            for (int run = 0;; ++run) {
                double left = static_cast<double>(deadline - std::min(deadline, GetTickCount64())) / 1000;
                if (run > 0 && left < 1) break;
                const std::wstring base =
                    install + L"\\client-" + std::to_wstring(lane) + L"-" + std::to_wstring(run);
                unsigned long code;
                {
                    wchar_t text[32];
                    std::swprintf(text, 32, L"%.1f", std::max(left, 1.0));
                    ChildProcess client(self,
                                        {L"--client", install, text, std::to_wstring(lane), board_name,
                                         std::to_wstring(cycle_seconds)},
                                        base + L".out", base + L".err");
                    // A client that outlives its time by a minute hangs; it is killed.
                    code = client.wait(static_cast<unsigned long>(left * 1000) + 60000);
                }
                std::string log = testing_support::read_file_bytes(base + L".out");
                std::string done = last_line(log, kDone);
                long run_calls = 0, run_wrong = 0;
                std::sscanf(done.empty() ? last_line(log, kProgress).c_str() : done.c_str(),
                            "%ld calls, %ld wrong", &run_calls, &run_wrong);
                std::lock_guard<std::mutex> hold(tally_lock);
                for (size_t at = log.find(kWrong); at != std::string::npos; at = log.find(kWrong, at + 1)) {
                    size_t end = log.find('\n', at);
                    std::printf("%s\n", log.substr(at, end - at).c_str());
                }
                calls += run_calls;
                wrong += run_wrong;
                const std::string counted = last_line(log, kFigures);
                if (!counted.empty()) figures.add(counted);
                if (code == 0 && !done.empty()) {
                    usage[lane] = done.substr(done.find("threads"));
                    // The runs that answered it, of those that served while it ran.
                    std::istringstream tail(counted);
                    std::vector<long> numbers;
                    for (long n = 0; tail >> n;) numbers.push_back(n);
                    if (run == 0 && numbers.size() >= 2) {
                        const long runs_answered = numbers[numbers.size() - 2];
                        answered[lane] =
                            std::to_string(runs_answered) + " of " + std::to_string(numbers.back());
                        // Every run that served its whole time must answer.
                        if (runs_answered < troubled.served()) {
                            unanswered_runs += troubled.served() - runs_answered;
                            std::printf(
                                "soak: client %d had no answer from %ld runs of the troubled instance\n",
                                lane, troubled.served() - runs_answered);
                        }
                    }
                    break;
                }
                ++crashed;
                std::printf("soak: a client ended with code 0x%08lx after %ld calls\n", code, run_calls);
                std::fflush(stdout);
            }
        };
        std::vector<std::thread> lanes;
        for (int lane = 0; lane < kClients; ++lane) lanes.emplace_back(run_clients, lane);
        for (std::thread& lane : lanes) lane.join();
        stop = true;
        cycling.join();
        testing_support::run_process(bin + L"vexa-sim.exe", {L"--stop", L"--install", install}, 20000);
        sim.wait(20000);
    }
    UnmapViewOfFile(board);
    CloseHandle(board_section);

    PressCheck presses;
    check_presses(testing_support::read_file_bytes(sim_out), kHealthyGeometry, true, presses);
    for (size_t run = 0; run < troubled.logs().size(); ++run)
        check_presses(testing_support::read_file_bytes(troubled.logs()[run]), troubled.geometries()[run],
                      false, presses);
    for (const std::string& line : presses.shown) std::printf("soak: vexa-sim logged %s\n", line.c_str());
    wrong += presses.off_grid + presses.not_down + unanswered_runs + (troubled.failed() ? 1 : 0);

    for (int instance = 0; instance < kInstances; ++instance) {
        std::string line;
        for (int kind = 0; kind < kKinds; ++kind)
            if (figures.by_kind[instance][kind])
                line += std::string(line.empty() ? "" : ", ") + kKindNames[kind] + " " +
                        std::to_string(figures.by_kind[instance][kind]);
        std::printf("soak: calls to instance %d%s: %s\n", instance,
                    instance == kTroubled ? " (troubled)" : "", line.c_str());
    }
    std::string reasons;
    for (int reason = 1; reason < kReasons; ++reason)
        if (figures.failures[reason])
            reasons += std::string(reasons.empty() ? "" : ", ") + kReasonNames[reason] + " " +
                       std::to_string(figures.failures[reason]);
    std::printf("soak: failures by vexa_last_failure: %s\n", reasons.empty() ? "none" : reasons.c_str());
    std::printf(
        "soak: slowest call to a healthy instance: %ld ms beyond its own time (%s on instance %ld; "
        "more than %ld ms is wrong)\n",
        figures.slowest_us / 1000, kKindNames[figures.slowest_call % kKinds], figures.slowest_call / kKinds,
        static_cast<long>(kHealthyBoundUs / 1000));
    for (int lane = 0; lane < kClients; ++lane)
        std::printf(
            "soak: client %d: %s (the most in the first round of the troubled instance's runs -> in the "
            "last); the troubled instance "
            "answered it in %s runs\n",
            lane, usage[lane].c_str(), answered[lane].empty() ? "?" : answered[lane].c_str());
    std::string runs;
    for (size_t run = 0; run < troubled.geometries().size() && run < kRunCount; ++run)
        runs += std::string(run ? ", " : "") + std::to_string(troubled.geometries()[run].width) + "x" +
                std::to_string(troubled.geometries()[run].height) + " rotation " +
                std::to_string(troubled.geometries()[run].rotation);
    std::printf(
        "soak: troubled instance: %d cycles of %.0f s (serving three fifths, hung a fifth, dead a fifth), "
        "its runs "
        "at %s, ...; the clients let go of all their handles to it at once %ld times\n",
        troubled.cycles(), cycle_seconds, runs.c_str(), figures.renewals);
    std::printf(
        "soak: presses in vexa-sim's logs: %ld, off the grid %ld; releases on a healthy instance of what "
        "was not down: %ld\n",
        presses.presses, presses.off_grid, presses.not_down);
    std::printf(
        "soak: %ld calls, %ld wrong, %ld crashed, %d troubled cycles, slowest healthy call %ld ms, client 0 "
        "%s\n",
        calls, wrong, crashed, troubled.cycles(), figures.slowest_us / 1000, usage[0].c_str());
    return wrong == 0 && crashed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--client") == 0)
        return Client(testing_support::widen(argv[2]), std::atoi(argv[4]), testing_support::widen(argv[5]),
                      std::atof(argv[6]))
            .run(std::atof(argv[3]));
    double seconds = 60, cycle = 30;
    bool usable = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cycle") == 0 && i + 1 < argc)
            cycle = std::atof(argv[++i]);
        else if (i == 1)
            seconds = std::atof(argv[i]);
        else
            usable = false;
    }
    if (!usable || seconds <= 0 || cycle < 5) {
        std::fprintf(stderr, "usage: soak [SECONDS] [--cycle SECONDS (5 or more)]\n");
        return 2;
    }
    return parent(seconds, cycle);
}
