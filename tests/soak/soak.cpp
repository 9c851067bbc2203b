// make soak: vexa-sim serving 4 instances in a process of its own, and two
// client processes at once that load the DLL by name and each run 8 threads
// over them (captures of both displays, region captures with and without
// change reports, waits, every input kind, display lookups, call deadlines
// set and taken away, connect and disconnect) plus one thread that
// disconnects handles at random. Every result is checked against what the
// simulator must answer, given which handles had been disconnected when the
// call began and ended; every frame by the marks that vexa-sim puts at the
// right end of each of its rows, which must all be of one drawing of the
// display asked for (a region reaches the right edge, in a format that keeps
// the mark's bytes, so that each of its rows carries the mark).
//
//   soak [SECONDS]                 starts the simulator and the client, and
//                                  prints the tally as its last line
//   soak --client DIR SECONDS      the client itself
//
// A client that dies (an exception or a fault that escaped a call) or hangs
// counts as one crashed call; a new client then runs out the time left. The
// tally's handles and memory are the first client's.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_mark.h"
#include "vesperline_dll.h"
#include "process_usage.h"
#include "support.h"

namespace {

using testing_support::ChildProcess;

constexpr int kInstances = 4;
constexpr int kCallThreads = 8;
constexpr int kClients = 2;
constexpr int32_t kWidth = 540;
constexpr int32_t kHeight = 960;
constexpr wchar_t kSize[] = L"540x960";
constexpr int kShownWrong = 20;
// Handles are issued one by one; a run issues far fewer than this.
constexpr int32_t kMostHandles = 1 << 20;
// What a capture's check reports in place of RESULT_OK when the outputs are
// not what the simulator drew.
constexpr long kWrongSize = 1000;
constexpr long kUndrawnFrame = 1001;
constexpr long kUntouchedOutputsWritten = 1002;
constexpr long kTornOrForeignFrame = 1003;
constexpr long kWrongRegionInfo = 1004;
constexpr long kWrittenPastRegion = 1005;
constexpr long kWrongWait = 1006;
// A deadline no call of a healthy simulator comes near, even on a loaded machine.
constexpr int32_t kDeadlineMs = 20000;
// Room for any region the soak asks for: the whole frame at the widest stride.
constexpr size_t kRegionRoom = (static_cast<size_t>(kWidth) * 4 + 32) * kHeight;

// vexa-sim's default package table, and one package it does not know.
struct App {
    const char* package;
    int32_t display;
};
constexpr App kApps[] = {{"com.android.launcher", 0},
                         {"com.example.app", 0},
                         {"com.example.second", 1},
                         {"com.example.missing", -1}};

// The lines that the client writes for the parent, which finds them in the
// client's standard output among the DLL's own lines.
constexpr char kProgress[] = "soak-client progress: ";
constexpr char kDone[] = "soak-client done: ";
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

// --- the client ---

// When each handle's first disconnect began and first ended, on one clock
// shared by every call: 0 while it has not.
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
        if (!known(handle)) return;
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

struct Tally {
    std::atomic<long> calls{0};
    std::atomic<long> wrong{0};
};

class Client {
public:
    Client(const std::wstring& install) : install_(install) {}

    int run(double seconds);

private:
    void call_loop(int thread);
    void disconnect_loop();
    void connect(int instance);
    void call_on(int instance, int32_t handle, Random& random, std::vector<uint8_t>& pixels);
    void wrong(const char* what, int instance, int32_t handle, long answer);
    template <class Call>
    void check(const char* what, int instance, int32_t handle, long live, long gone, Call call);
    bool warm_up();

    const std::wstring install_;
    vexa_tools::VesperlineDll dll_;
    HandleBook book_;
    Tally tally_;
    std::atomic<bool> running_{true};
};

void Client::wrong(const char* what, int instance, int32_t handle, long answer) {
    if (++tally_.wrong <= kShownWrong)
        say("%s%s on instance %d, handle %ld: answered %ld\n", kWrong, what, instance,
            static_cast<long>(handle), answer);
}

// Runs one call on a handle and checks its answer: `live` when the handle was
// registered for the whole call, `gone` when it was removed before the call.
template <class Call>
void Client::check(const char* what, int instance, int32_t handle, long live, long gone, Call call) {
    const uint64_t before = book_.now();
    long answer = call();
    ++tally_.calls;
    if (answer == live && book_.may_be_live(handle, before)) return;
    if (answer == gone && book_.may_be_gone(handle)) return;
    wrong(what, instance, handle, answer);
}

void Client::connect(int instance) {
    int32_t latest = book_.latest(instance);
    uint64_t before = book_.now();
    int32_t handle = dll_.connect(install_.c_str(), instance);
    ++tally_.calls;
    if (!book_.known(handle)) return wrong("connect gave no usable handle", instance, handle, handle);
    // Noted before any check, so that it is disconnected at the end.
    book_.saw(instance, handle);
    if (!book_.claim(handle, instance))
        return wrong("connect gave a handle of another instance", instance, handle, handle);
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

// This thread's buffer for region captures, filled with 0xEE.
std::vector<uint8_t>& region_room() {
    static thread_local std::vector<uint8_t> room(kRegionRoom);
    std::fill(room.begin(), room.end(), 0xEE);
    return room;
}

// The checks of a region capture that succeeded: the sizes the region asks
// for, nothing written past its bytes, a change box inside the rectangle,
// and one mark of the display in every row (for a region that carries it).
long check_region(const vexa_region& region, const vexa_region_info& info, const std::vector<uint8_t>& out,
                  int32_t display, bool marked) {
    const int32_t size = region.format == VEXA_FORMAT_GREY ? 1 : region.format >= VEXA_FORMAT_BGR ? 3 : 4;
    const int32_t width = (region.width ? region.width : kWidth) / region.scale;
    const int32_t height = (region.height ? region.height : kHeight) / region.scale;
    const int32_t stride = region.stride ? region.stride : width * size;
    if (info.frame_width != kWidth || info.frame_height != kHeight || info.width != width ||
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
    for (size_t i = static_cast<size_t>(info.bytes); i < out.size(); ++i)
        if (out[i] != 0xEE) return kWrittenPastRegion;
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

// A region to capture: one that reaches the right edge at scale 1 in a format
// that keeps the mark (`marked`), or any rectangle, format and scale.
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

void Client::call_on(int instance, int32_t h, Random& random, std::vector<uint8_t>& pixels) {
    const int32_t display = static_cast<int32_t>(random.below(2));
    const int32_t x = static_cast<int32_t>(random.below(kWidth));
    const int32_t y = static_cast<int32_t>(random.below(kHeight));
    const int32_t finger = static_cast<int32_t>(random.below(10)) + 1;
    const int32_t key = static_cast<int32_t>(random.below(300));
    const vexa_tools::VesperlineDll& v = dll_;
    switch (random.below(18)) {
        case 0:
        case 1:
        case 2: {
            // A capture answers the simulator's size and a drawn frame; an
            // unknown handle leaves every output as it was.
            check("capture", instance, h, RESULT_OK, RESULT_NO_CONNECTION, [&]() -> long {
                int32_t width = -1, height = -1;
                pixels[3] = 0;
                int32_t result = v.capture_display(h, display, static_cast<int32_t>(pixels.size()), &width,
                                                   &height, pixels.data());
                if (result == RESULT_NO_CONNECTION && (width != -1 || height != -1 || pixels[3] != 0))
                    return kUntouchedOutputsWritten;
                if (result != RESULT_OK) return result;
                if (width != kWidth || height != kHeight) return kWrongSize;
                for (size_t i = 3; i < pixels.size(); i += 4) {
                    if (pixels[i] != 255) return kUndrawnFrame;
                }
                std::optional<vexa_sim::FrameMark> mark =
                    vexa_sim::whole_frame_mark(pixels.data(), width, height);
                if (!mark || mark->display != display) return kTornOrForeignFrame;
                return result;
            });
            break;
        }
        case 3:
            check("touch down", instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_touch_down(h, display, x, y); });
            break;
        case 4:
            check("touch up", instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_touch_up(h, display); });
            break;
        case 5:
            check("finger down", instance, h, RESULT_OK, RESULT_INVALID_ARGUMENT,
                  [&] { return v.input_event_finger_touch_down(h, display, finger, x, y); });
            break;
        case 6:
            check("finger up", instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_finger_touch_up(h, display, finger); });
            break;
        case 7:
            check("key down", instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_key_down(h, display, key); });
            break;
        case 8:
            check("key up", instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_event_key_up(h, display, key); });
            break;
        case 9: {
            static const char kText[] = "soak text \xc3\xa9";
            int32_t size = static_cast<int32_t>(random.below(sizeof kText));
            check("text", instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.input_text(h, size, kText); });
            break;
        }
        case 10:
        case 11:
        case 12: {
            const App& app = kApps[random.below(4)];
            int32_t index = static_cast<int32_t>(random.below(3));
            check("display lookup", instance, h, app.display, -1,
                  [&] { return v.get_display_id(h, app.package, index); });
            break;
        }
        case 14:
        case 15: {
            // A region capture: an unknown handle leaves every output as it was.
            bool marked = false;
            const vexa_region region = pick_region(random, marked);
            check("region capture", instance, h, RESULT_OK, RESULT_NO_CONNECTION, [&]() -> long {
                std::vector<uint8_t>& out = region_room();
                vexa_region_info info{};
                info.frame_width = -7;
                int32_t result = v.capture_region(h, display, &region, static_cast<int32_t>(out.size()),
                                                  out.data(), &info);
                if (result == RESULT_NO_CONNECTION && (info.frame_width != -7 || out[0] != 0xEE))
                    return kUntouchedOutputsWritten;
                if (result != RESULT_OK) return result;
                return check_region(region, info, out, display, marked);
            });
            break;
        }
        case 16: {
            // A short wait: for a change (the mark changes at every frame, so
            // a marked region changes at its second capture) or to settle.
            bool marked = false;
            const vexa_region region = pick_region(random, marked);
            vexa_wait wait{static_cast<int32_t>(random.below(2)),
                           static_cast<int32_t>(random.below(2)) * 20,
                           static_cast<int32_t>(random.below(10)),
                           10 + static_cast<int32_t>(random.below(40)),
                           0,
                           0,
                           0};
            check("region wait", instance, h, RESULT_OK, RESULT_NO_CONNECTION, [&]() -> long {
                std::vector<uint8_t>& out = region_room();
                vexa_region_info info{};
                int32_t result = v.wait_region(h, display, &region, &wait, static_cast<int32_t>(out.size()),
                                               out.data(), &info);
                if (result != RESULT_OK) return result;
                if (wait.outcome < VEXA_WAITED_CHANGED || wait.outcome > VEXA_WAITED_TIMED_OUT ||
                    wait.captures < 1 ||
                    (wait.outcome == VEXA_WAITED_CHANGED) !=
                        (wait.until == VEXA_WAIT_CHANGE && info.changed == 1) ||
                    (wait.outcome == VEXA_WAITED_SETTLED && wait.until != VEXA_WAIT_SETTLE) ||
                    (wait.captures == 1 && info.changed != VEXA_CHANGE_UNKNOWN) ||
                    (marked && wait.until == VEXA_WAIT_SETTLE && wait.settle_ms > 0 &&
                     wait.outcome == VEXA_WAITED_SETTLED && wait.captures > 1))
                    return kWrongWait;
                return check_region(region, info, out, display, marked);
            });
            break;
        }
        case 17:
            // A deadline for the handle's calls, or none: with one, every
            // call goes to a worker thread and back.
            check("call deadline", instance, h, RESULT_OK, RESULT_NO_CONNECTION,
                  [&] { return v.set_call_timeout(h, random.below(2) ? kDeadlineMs : 0); });
            break;
        default:
            // Refused before the registry is looked at, whatever the handle.
            check("finger 0", instance, h, RESULT_INVALID_ARGUMENT, RESULT_INVALID_ARGUMENT,
                  [&] { return v.input_event_finger_touch_down(h, display, 0, x, y); });
            check("finger 11", instance, h, RESULT_INVALID_ARGUMENT, RESULT_INVALID_ARGUMENT,
                  [&] { return v.input_event_finger_touch_up(h, display, 11); });
            check("lookup of no package", instance, h, 0, 0, [&] { return v.get_display_id(h, nullptr, 0); });
            check("lookup of index -1", instance, h, 0, 0,
                  [&] { return v.get_display_id(h, "com.example.app", -1); });
            break;
    }
}

void Client::call_loop(int thread) {
    Random random{static_cast<uint32_t>(thread) * 2654435761u + 1u};
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    while (running_) {
        int instance = static_cast<int>(random.below(kInstances));
        int32_t handle = book_.latest(instance);
        uint32_t pick = random.below(100);
        if (handle == 0 || pick < 6) {
            connect(instance);
        } else if (pick < 9) {
            book_.disconnect(dll_, handle);
            ++tally_.calls;
        } else {
            call_on(instance, handle, random, pixels);
        }
    }
}

// Disconnects a random handle now and then: mostly an instance's newest, at
// times an older one.
void Client::disconnect_loop() {
    Random random{12345u};
    while (running_) {
        Sleep(1 + random.below(8));
        int32_t handle = book_.latest(static_cast<int>(random.below(kInstances)));
        if (random.below(4) == 0 && book_.highest() > 0)
            handle = static_cast<int32_t>(random.below(static_cast<uint32_t>(book_.highest()))) + 1;
        if (handle == 0) continue;
        book_.disconnect(dll_, handle);
        ++tally_.calls;
    }
}

// One connect, one call of each kind and a disconnect per instance, so that
// the runtime has made what it keeps before the first reading.
bool Client::warm_up() {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int instance = 0; instance < kInstances; ++instance) {
        int32_t handle = dll_.connect(install_.c_str(), instance);
        if (handle == 0) return false;
        int32_t width = 0, height = 0;
        dll_.capture_display(handle, 0, static_cast<int32_t>(pixels.size()), &width, &height, pixels.data());
        dll_.input_event_touch_down(handle, 0, 1, 1);
        dll_.input_event_touch_up(handle, 0);
        dll_.input_text(handle, 4, "warm");
        dll_.get_display_id(handle, "com.example.app", 0);
        book_.disconnect(dll_, handle);
    }
    return true;
}

int Client::run(double seconds) {
    if (!dll_.loaded()) {
        std::fprintf(stderr, "soak: cannot load " VESPERLINE_DLL_NAME " or find its functions\n");
        return 1;
    }
    if (!warm_up()) {
        std::fprintf(stderr, "soak: cannot connect to the simulator\n");
        return 1;
    }
    const unsigned long handles_before = testing_support::handle_count();
    const size_t memory_before = testing_support::private_bytes();

    std::vector<std::thread> threads;
    for (int t = 0; t < kCallThreads; ++t) threads.emplace_back([this, t] { call_loop(t); });
    threads.emplace_back([this] { disconnect_loop(); });
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    while (GetTickCount64() < deadline) {
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(1000, deadline - GetTickCount64())));
        say("%s%ld calls, %ld wrong\n", kProgress, tally_.calls.load(), tally_.wrong.load());
    }
    running_ = false;
    for (std::thread& thread : threads) thread.join();
    for (int32_t handle = 1; handle <= book_.highest(); ++handle) {
        if (book_.disconnect_began(handle) == 0) book_.disconnect(dll_, handle);
    }

    say("%s%ld calls, %ld wrong, handles %lu -> %lu, memory %lu -> %lu KB\n", kDone, tally_.calls.load(),
        tally_.wrong.load(), handles_before, testing_support::handle_count(),
        static_cast<unsigned long>(memory_before / 1024),
        static_cast<unsigned long>(testing_support::private_bytes() / 1024));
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

int parent(double seconds) {
    const std::wstring self = own_path();
    const std::wstring bin = self.substr(0, self.find_last_of(L"\\/") + 1);
    testing_support::InstallDir dir;
    const std::wstring& install = dir.path();
    const std::wstring sim_out = install + L"\\sim.out";
    long calls = 0, wrong = 0, crashed = 0;
    std::string usage = "handles 0 -> 0, memory 0 -> 0 KB";
    {
        ChildProcess sim(
            bin + L"vexa-sim.exe",
            {L"--install", install, L"--instances", std::to_wstring(kInstances), L"--size", kSize}, sim_out,
            install + L"\\sim.err");
        if (!wait_for_text(sim_out, "vexa-sim: serving", 30000)) {
            std::fprintf(stderr, "soak: vexa-sim did not start:\n%s%s\n",
                         testing_support::read_file_bytes(sim_out).c_str(),
                         testing_support::read_file_bytes(install + L"\\sim.err").c_str());
            return 1;
        }
        std::printf("soak: vexa-sim serves %d instances of %ls; %d clients of %d threads for %.0f s\n",
                    kInstances, kSize, kClients, kCallThreads, seconds);
        std::fflush(stdout);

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
                    ChildProcess client(self, {L"--client", install, text}, base + L".out", base + L".err");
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
                if (code == 0 && !done.empty()) {
                    if (lane == 0) usage = done.substr(done.find("handles"));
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
        testing_support::run_process(bin + L"vexa-sim.exe", {L"--stop", L"--install", install}, 20000);
        sim.wait(20000);
    }
    std::printf("soak: %ld calls, %ld wrong, %ld crashed, %s\n", calls, wrong, crashed, usage.c_str());
    return wrong == 0 && crashed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--client") == 0)
        return Client(testing_support::widen(argv[2])).run(std::atof(argv[3]));
    double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    if (argc > 2 || seconds <= 0) {
        std::fprintf(stderr, "usage: soak [SECONDS]\n");
        return 2;
    }
    return parent(seconds);
}
