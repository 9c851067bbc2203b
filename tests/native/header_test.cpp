// The C++ header's own logic over a fake table of the C functions, in
// milliseconds: frame sizing and its resize-and-retry, sizes that do not fit,
// release on failure, on a timeout and on a stop, refusals and their names,
// durations and deadlines, the call deadline, region frames sized from the
// library's refusal, their formats, change reports and waits, and the
// connection's ownership of its table. Built natively under AddressSanitizer
// and UBSan, and again for each bitness of the Windows build (the 32-bit one
// is where a frame's size would wrap); the Wine tests keep the end-to-end
// cases. The library's internal connection header is included too: the two
// share a namespace and must not collide.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "connection/connection.h"
#include "vesperline.hpp"

namespace {

using vesperline::Change;
using vesperline::Connection;
using vesperline::Duration;
using vesperline::Error;
using vesperline::FingerPath;
using vesperline::Format;
using vesperline::Frame;
using vesperline::Point;
using vesperline::Region;
using vesperline::Result;
using vesperline::StopSource;
using vesperline::WaitOutcome;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the fake library was asked, one line a call, with when.
struct Call {
    // The name of the fake function without its prefix, then its arguments, separated by blanks.
    // The tests compare these lines literally, so a change in how a fake builds its line has to be
    // made in their expectations too.
    std::string line;
    // Taken on entry to the fake, before during_input runs. A call made slow by that hook keeps
    // its early time, and the delay shows in the calls after it.
    Clock::time_point at;
};

// A frame the renderer answers with: its result and size.
struct Answer {
    // The defaults describe a frame of 4 by 3 pixels, which is 48 bytes in BGRA.
    int32_t result = RESULT_OK;
    int32_t width = 4;
    int32_t height = 3;
};

// The fake library's state: one at a time, set up by the fixture.
struct FakeLibrary {
    int32_t handle = 7;
    std::vector<Answer> answers;  // one per capture; the last repeats
    size_t captures = 0;
    std::vector<int32_t> offered;  // the buffer size of each capture
    int32_t display_answer = 2;
    int32_t find_result = RESULT_OK;  // of the display lookup and the image search
    int32_t matches_told = 2;         // the search's count: 2 for what it wrote, else this
    int32_t probe_result = RESULT_OK;
    int32_t timeout_result = RESULT_OK;
    // Input call n (from 1) answers `fail_result`; 0 fails none.
    size_t fail_call = 0;
    int32_t fail_result = RESULT_REJECTED;
    size_t input_calls = 0;
    std::function<void()> during_input;
    std::vector<Call> calls;
    std::wstring connected_path;
    // The frame that region captures and waits take from and their result
    // once the region is planned; and a library that misreports: one that
    // tells of a wider picture than it planned, or refuses every buffer as one
    // byte short.
    Answer region_frame{RESULT_OK, 8, 6};
    int32_t region_result = RESULT_OK;
    int32_t region_changed = 1;  // what a change report says: 1, 0 or VEXA_CHANGE_UNKNOWN
    int32_t told_width = 0;
    bool always_short = false;
    // What a wait answers; elapsed_ms is answered for a refused one too.
    vexa_wait wait_answer{0, 0, 0, 0, VEXA_WAITED_CHANGED, 40, 3};
    // What vexa_play_gesture answers (a set stop flag answers
    // VEXA_GESTURE_STOPPED), the step it tells of as failed, and the time of
    // each step it was given.
    int32_t gesture_result = RESULT_OK;
    int32_t failed_step = -1;
    std::vector<int64_t> step_times;
    bool had_flag = false;
};

// The C functions in the table carry no context pointer, so the fakes reach their state through
// this global. The fixture sets it for the length of one test, and no fake may run outside that
// time.
FakeLibrary* fake = nullptr;

void record(const std::string& line) { fake->calls.push_back({line, Clock::now()}); }

// The order matters: the call is recorded even when it fails, then the hook runs, and the count
// comes last. A test can thus see the failed call in the list and can act during a call chosen by
// its number.
int32_t input(const std::string& line) {
    record(line);
    if (fake->during_input) fake->during_input();
    // The count is raised before the comparison, so it is at least 1 here and a fail_call of 0
    // matches nothing. Because the comparison is for equality, one call fails and the release_all
    // that follows it succeeds.
    return ++fake->input_calls == fake->fail_call ? fake->fail_result : RESULT_OK;
}

// The byte a fake frame holds at offset i.
uint8_t frame_byte(size_t i) { return static_cast<uint8_t>(i * 7 + 1); }

int32_t __cdecl fake_capture(int32_t handle, int32_t display, int32_t buffer_size, int32_t* width,
                             int32_t* height, void* pixels) {
    record("capture " + std::to_string(handle) + " " + std::to_string(display) + " " +
           std::to_string(buffer_size));
    fake->offered.push_back(buffer_size);
    // Must come before the next line: with no answers, size() - 1 would wrap to a huge index and
    // the list would be read out of bounds.
    if (fake->answers.empty()) return fake->probe_result;
    const Answer& answer = fake->answers[std::min(fake->captures++, fake->answers.size() - 1)];
    // A failed capture leaves width and height as the caller set them, so the sizes in a failing
    // Answer have no effect.
    if (answer.result != RESULT_OK) return answer.result;
    *width = answer.width;
    *height = answer.height;
    const size_t bytes = vesperline::detail::frame_bytes(answer.width, answer.height);
    // Copies no more than the caller's buffer holds, and still reports success and the full size.
    // With a buffer of 0 bytes this is the size query. With a buffer that is too small the caller
    // gets part of a picture and has to notice that from the size. For sizes too large for one
    // call frame_bytes gives 0, so nothing is written.
    const size_t copied = std::min(bytes, static_cast<size_t>(buffer_size > 0 ? buffer_size : 0));
    auto* out = static_cast<uint8_t*>(pixels);
    for (size_t i = 0; i < copied; ++i) out[i] = frame_byte(i);
    return RESULT_OK;
}

int32_t __cdecl fake_connect(const wchar_t* path, int32_t index) {
    fake->connected_path = path;
    record("connect " + std::to_string(index));
    return fake->handle;
}

void __cdecl fake_disconnect(int32_t handle) { record("disconnect " + std::to_string(handle)); }

int32_t __cdecl fake_get_display_id(int32_t, const char* package, int32_t index) {
    record("get_display_id " + std::string(package) + " " + std::to_string(index));
    return fake->display_answer;
}

int32_t __cdecl fake_find_display(int32_t, const char* package, int32_t index, int32_t* display) {
    record("find_display " + std::string(package) + " " + std::to_string(index));
    // The display is written on success alone, so a header that used it after a refusal would read
    // its own initial value.
    if (fake->find_result == RESULT_OK) *display = fake->display_answer;
    return fake->find_result;
}

int32_t __cdecl fake_set_call_timeout(int32_t handle, int32_t milliseconds) {
    record("set_call_timeout " + std::to_string(handle) + " " + std::to_string(milliseconds));
    return fake->timeout_result;
}

std::string at(int32_t x, int32_t y) { return std::to_string(x) + "," + std::to_string(y); }

int32_t __cdecl fake_finger_down(int32_t, int32_t display, int32_t finger, int32_t x, int32_t y) {
    return input("finger_down " + std::to_string(display) + " " + std::to_string(finger) + " " + at(x, y));
}
int32_t __cdecl fake_finger_up(int32_t, int32_t display, int32_t finger) {
    return input("finger_up " + std::to_string(display) + " " + std::to_string(finger));
}
int32_t __cdecl fake_key_down(int32_t, int32_t display, int32_t key) {
    return input("key_down " + std::to_string(display) + " " + std::to_string(key));
}
int32_t __cdecl fake_key_up(int32_t, int32_t display, int32_t key) {
    return input("key_up " + std::to_string(display) + " " + std::to_string(key));
}
int32_t __cdecl fake_touch_down(int32_t, int32_t display, int32_t x, int32_t y) {
    return input("touch_down " + std::to_string(display) + " " + at(x, y));
}
int32_t __cdecl fake_touch_up(int32_t, int32_t display) {
    return input("touch_up " + std::to_string(display));
}
int32_t __cdecl fake_input_text(int32_t, int32_t size, const char* text) {
    // The text is taken by its size and not up to a zero byte, as the call passes both.
    return input("text " + std::string(text, static_cast<size_t>(size)));
}

// The library keeps what a handle pressed; the header only asks it to release.
int32_t __cdecl fake_release_all(int32_t) { return input("release_all"); }

// Puts a whole region request into one line. "capture_region 3 2,1 5x4 f3 s2 stride0 r0 12" is
// display 3, a rectangle of 5 by 4 at (2, 1), format 3, scale 2, stride 0, no change report and a
// buffer of 12 bytes.
std::string region_line(const char* name, int32_t display, const vexa_region& r, int32_t buffer_size) {
    return std::string(name) + " " + std::to_string(display) + " " + at(r.x, r.y) + " " +
           std::to_string(r.width) + "x" + std::to_string(r.height) + " f" + std::to_string(r.format) + " s" +
           std::to_string(r.scale) + " stride" + std::to_string(r.stride) + " r" +
           std::to_string(r.report_changes) + " " + std::to_string(buffer_size);
}

// The library's plan, simply: the rectangle inside the frame (all zero: all
// of it), a format and a scale that exist, packed rows; a short buffer tells
// the sizes. Fills the bytes with frame_byte(i).
int32_t region_answer(const vexa_region& r, int32_t buffer_size, void* pixels, vexa_region_info* info) {
    const Answer& frame = fake->region_frame;
    *info = vexa_region_info{};
    // The frame's size is filled in before anything is checked, so a refused request tells it too.
    info->frame_width = frame.width;
    info->frame_height = frame.height;
    info->changed = -1;
    Region rect{r.x, r.y, r.width, r.height};
    // The replacement affects this local copy alone. The recorded line still shows the zeros that
    // the header sent.
    if (rect == Region{}) rect = Region{0, 0, frame.width, frame.height};
    const int32_t pixel_bytes = vesperline::bytes_per_pixel(static_cast<Format>(r.format));
    // This refusal leaves info->bytes at 0, while the one for a short buffer below sets it. That
    // is how a caller can tell a request that can't succeed from one worth repeating with more
    // room. The scale is checked here because the next lines divide by it.
    if (pixel_bytes == 0 || r.scale < 1 || r.scale > 4 || rect.x < 0 || rect.y < 0 || rect.width <= 0 ||
        rect.height <= 0 || rect.x + rect.width > frame.width || rect.y + rect.height > frame.height)
        return RESULT_INVALID_ARGUMENT;
    // The division drops the remainder. A rectangle of 5 by 4 at scale 2 gives 2 by 2 pixels,
    // which in a format of 3 bytes is 12 bytes.
    info->width = rect.width / r.scale;
    info->height = rect.height / r.scale;
    // always_short asks for one byte more than was offered, whatever was offered: 0 bytes get the
    // answer 1, then 1 gets 2, and so on without end.
    const int32_t bytes = fake->always_short ? buffer_size + 1 : info->width * info->height * pixel_bytes;
    info->bytes = bytes;
    if (buffer_size < bytes) return RESULT_INVALID_ARGUMENT;
    // Changes the reported width after the bytes were computed, so the two no longer agree. With 9
    // told for a grey frame of 8 by 6, the sizes speak of 54 bytes while 48 are given.
    if (fake->told_width > 0) info->width = fake->told_width;
    if (fake->region_result != RESULT_OK) return fake->region_result;
    auto* out = static_cast<uint8_t*>(pixels);
    for (int32_t i = 0; i < bytes; ++i) out[i] = frame_byte(static_cast<size_t>(i));
    if (r.report_changes) info->changed = fake->region_changed;
    // The reported box is 2 by 1 pixels, one to the right of the rectangle's corner. For the whole
    // frame that is (1, 0). Without a report, or with another answer than 1, the box stays zero.
    if (r.report_changes && info->changed == 1) {
        info->change_x = rect.x + 1;
        info->change_y = rect.y;
        info->change_width = 2;
        info->change_height = 1;
    }
    return RESULT_OK;
}

int32_t __cdecl fake_capture_region(int32_t, int32_t display, const vexa_region* region, int32_t buffer_size,
                                    void* pixels, vexa_region_info* info) {
    record(region_line("capture_region", display, *region, buffer_size));
    return region_answer(*region, buffer_size, pixels, info);
}

int32_t __cdecl fake_wait_region(int32_t, int32_t display, const vexa_region* region, vexa_wait* wait,
                                 int32_t buffer_size, void* pixels, vexa_region_info* info) {
    record(region_line("wait_region", display, *region, buffer_size) + " until" +
           std::to_string(wait->until) + " settle" + std::to_string(wait->settle_ms) + " interval" +
           std::to_string(wait->interval_ms) + " timeout" + std::to_string(wait->timeout_ms));
    const vexa_wait& answer = fake->wait_answer;
    // Written before the region is checked, so a wait refused for its buffer has used time as
    // well. The header has to add it to the time of the repeated wait.
    wait->elapsed_ms = answer.elapsed_ms;
    const int32_t result = region_answer(*region, buffer_size, pixels, info);
    if (result != RESULT_OK) return result;
    // The outcome and the number of captures are set for a successful wait only. After a refusal
    // they hold what the header passed in.
    wait->outcome = answer.outcome;
    wait->captures = answer.captures;
    return RESULT_OK;
}

// Records each step as the line of the C function it stands for; plays nothing.
int32_t __cdecl fake_play_gesture(int32_t, int32_t display, const vexa_step* steps, int32_t count,
                                  const volatile int32_t* stop, vexa_gesture_info* info) {
    const std::string on = std::to_string(display);
    for (int32_t i = 0; i < count; ++i) {
        const vexa_step& s = steps[i];
        const std::string id = std::to_string(s.id);
        const char* names[] = {"",           "touch_down ", "touch_up ", "finger_down ",
                               "finger_up ", "key_down ",   "key_up "};
        std::string line = names[s.kind] + on;
        if (s.kind >= VEXA_STEP_FINGER_DOWN) line += " " + id;
        if (s.kind == VEXA_STEP_TOUCH_DOWN || s.kind == VEXA_STEP_FINGER_DOWN) line += " " + at(s.x, s.y);
        record(line);
        fake->step_times.push_back(s.at_us);
    }
    fake->had_flag = stop != nullptr;
    EXPECT_EQ(info->size, static_cast<int32_t>(sizeof *info));
    if (stop && *stop) return VEXA_GESTURE_STOPPED;
    info->ended = fake->gesture_result == RESULT_OK ? VEXA_GESTURE_PLAYED : VEXA_GESTURE_FAILED;
    info->failed_step = fake->failed_step;
    return fake->gesture_result;
}

// A search: its line, and an answer of two matches (the best, then another).
int32_t __cdecl fake_find_image(int32_t handle, int32_t display, const vexa_search* search,
                                vexa_found* found) {
    const vexa_image& image = search->image;
    record("find_image " + std::to_string(handle) + " " + std::to_string(display) + " size" +
           std::to_string(search->size) + " " + std::to_string(search->region.x) + "," +
           std::to_string(search->region.y) + " " + std::to_string(search->region.width) + "x" +
           std::to_string(search->region.height) + " s" + std::to_string(search->region.scale) + " image " +
           std::to_string(image.width) + "x" + std::to_string(image.height) + " f" +
           std::to_string(image.format) + " stride" + std::to_string(image.stride) + " mask" +
           std::to_string(image.mask != nullptr) + " alpha" + std::to_string(image.alpha_mask) + " t" +
           std::to_string(search->threshold) + " capacity" + std::to_string(search->capacity));
    if (fake->find_result != RESULT_OK) return fake->find_result;
    *found = vexa_found{};
    found->best = vexa_match{10, 20, 4, 2, 0.95};
    found->found = search->threshold <= 0.95;
    const vexa_match matches[] = {found->best, vexa_match{30, 0, 4, 2, 0.91}};
    const int32_t written = std::min(search->capacity, 2);
    for (int32_t i = 0; i < written; ++i) search->matches[i] = matches[i];
    found->count = fake->matches_told == 2 ? written : fake->matches_told;
    return RESULT_OK;
}

vesperline::Functions fake_table() {
    vesperline::Functions table;
    table.capture_display = fake_capture;
    table.connect = fake_connect;
    table.disconnect = fake_disconnect;
    table.get_display_id = fake_get_display_id;
    table.input_event_finger_touch_down = fake_finger_down;
    table.input_event_finger_touch_up = fake_finger_up;
    table.input_event_key_down = fake_key_down;
    table.input_event_key_up = fake_key_up;
    table.input_event_touch_down = fake_touch_down;
    table.input_event_touch_up = fake_touch_up;
    table.input_text = fake_input_text;
    table.set_call_timeout = fake_set_call_timeout;
    table.find_display = fake_find_display;
    table.capture_region = fake_capture_region;
    table.wait_region = fake_wait_region;
    table.release_all = fake_release_all;
    table.play_gesture = fake_play_gesture;
    table.find_image = fake_find_image;
    return table;
}

class Header : public ::testing::Test {
protected:
    // The fakes need their state before a Connection is built, since its constructor already calls
    // connect. Connections are locals of the test body and are destroyed before the fixture, so
    // their disconnect still finds the library.
    Header() { fake = &library; }
    ~Header() override { fake = nullptr; }

    // A connection to the fake library; its connect is forgotten.
    Connection connect() {
        Connection connection(L"C:\\emulator", 0, fake_table());
        // Drops the "connect 0" line, so the expectations list what the test itself caused. Tests
        // that check the connect or its order build the Connection directly.
        library.calls.clear();
        return connection;
    }
    // The lines asked since the connect (or the last take).
    std::vector<std::string> take_lines() {
        // Taking the lines also empties the list, so each expectation covers the calls since the
        // one before it. That is why one connection can go through many cases in a row.
        std::vector<std::string> lines;
        for (const Call& call : library.calls) lines.push_back(call.line);
        library.calls.clear();
        return lines;
    }
    // Runs `call`, which must throw an Error of `result` named `function`.
    template <class Body>
    void expect_error(Body call, Result result, const std::string& function, const std::string& what = "") {
        // Three things fail the test here: no exception, an Error with another result or function
        // name, and an exception of another type, which isn't caught and leaves the test. The full
        // text is compared only if the caller gives one.
        try {
            call();
            ADD_FAILURE() << function << " did not throw";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), result) << error.what();
            EXPECT_EQ(error.function(), function) << error.what();
            if (!what.empty()) {
                EXPECT_EQ(std::string(error.what()), what);
            }
        }
    }

    // A member, so each test starts with the defaults: the framework builds a new fixture for
    // every test.
    FakeLibrary library;
};

// --- the two headers, the table, the connection --------------------------------

TEST_F(Header, TheLibrarysSharedConnectionAndThePublicConnectionAreTwoNames) {
    // Checked by the compiler. Including both headers in one source file is half of the test
    // already, since two different types under one name would not compile.
    static_assert(!std::is_same_v<vesperline::SharedConnection, vesperline::Connection>);
    Connection connection = connect();
    EXPECT_EQ(connection.handle(), 7);
}

TEST_F(Header, AConnectionKeepsItsOwnCopyOfTheTable) {
    // The table given is gone before the connection is used.
    Connection connection(L"C:\\emulator", 0, *std::make_unique<vesperline::Functions>(fake_table()));
    library.calls.clear();
    connection.tap({1, 2});
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"touch_down 0 1,2", "touch_up 0"}));
}

TEST_F(Header, TheInstallPathMayBeAnyKindOfPathText) {
    const std::wstring wide = L"C:\\Program Files\\Emulator";
    // The unnamed Connection is destroyed at the end of its statement, so each of the three forms
    // connects and disconnects before the next one. What counts is the wide text that arrives at
    // connect: a std::wstring, a pointer to wide characters and a filesystem path must give the
    // same.
    Connection(wide, 1, fake_table());
    EXPECT_EQ(library.connected_path, wide);
    Connection(wide.c_str(), 1, fake_table());
    EXPECT_EQ(library.connected_path, wide);
    Connection(std::filesystem::path("C:\\Program Files\\Emulator"), 1, fake_table());
    EXPECT_EQ(library.connected_path, wide);
}

TEST_F(Header, AConnectionMovedFromIsEmptyAndDisconnectsNothing) {
    {
        Connection first = connect();
        EXPECT_TRUE(first.connected());
        Connection second = std::move(first);
        EXPECT_FALSE(first.connected());
        EXPECT_EQ(first.handle(), 0);
        EXPECT_TRUE(second.connected());
    }
    // Two objects went out of scope but one line is expected: the handle went to the second, and
    // the first, now holding 0, has nothing to end.
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"disconnect 7"}));
}

// Handle 0 is the library's own for its defaults (vexa_set_call_timeout(0,
// ms) sets the deadline of later connects): a moved-from Connection must
// never pass it on.
TEST_F(Header, AConnectionMovedFromRefusesEveryCallAndCallsNothing) {
    Connection first = connect();
    Connection second = std::move(first);
    Frame region(Region{0, 0, 2, 2}, Format::rgb);
    struct Case {
        std::function<void()> call;
        const char* function;
    };
    const Case cases[] = {
        {[&] { first.set_call_timeout(milliseconds(300)); }, "vexa_set_call_timeout"},
        {[&] { (void)first.capture(); }, "vexa_capture_display"},
        {[&] { first.capture(region); }, "vexa_capture_region"},
        {[&] { (void)first.wait_for_change(region, milliseconds(10)); }, "vexa_wait_region"},
        {[&] { (void)first.display_id("com.example.app"); }, "vexa_find_display"},
        {[&] {
             first.touch_down({1, 1});
         },
         "vexa_input_event_touch_down"},
        {[&] { first.touch_up(); }, "vexa_input_event_touch_up"},
        {[&] {
             first.finger_down(1, {1, 1});
         },
         "vexa_input_event_finger_touch_down"},
        {[&] { first.finger_up(1); }, "vexa_input_event_finger_touch_up"},
        {[&] { first.key_press(66); }, "vexa_input_event_key_down"},
        {[&] { first.key_up(66); }, "vexa_input_event_key_up"},
        {[&] { first.text("x"); }, "vexa_input_text"},
        {[&] { first.release_all(); }, "vexa_release_all"},
        {[&] {
             first.tap({1, 1});
         },
         "vexa_play_gesture"},
    };
    for (const Case& c : cases)
        expect_error(c.call, Result::no_connection, c.function,
                     std::string(c.function) + ": the Connection was moved from: RESULT_NO_CONNECTION");
    EXPECT_EQ(take_lines(), std::vector<std::string>{});
    EXPECT_EQ(first.call_timeout(), milliseconds(0));
    second.touch_up();
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"touch_up 0"}));
}

TEST_F(Header, ATableWithoutAFunctionEveryLibraryHasIsRefusedBeforeAnyCall) {
    // With an empty table vexa_connect is the function named. The second table lacks only
    // vexa_input_text, which shows that a gap is found before the connect and not when the
    // function is first needed. No handle was opened, so there is no disconnect either.
    expect_error([&] { Connection(L"C:\\emulator", 0, vesperline::Functions{}); }, Result::invalid_argument,
                 "Connection", "Connection: the function table has no vexa_connect: RESULT_INVALID_ARGUMENT");
    vesperline::Functions table = fake_table();
    table.input_text = nullptr;
    expect_error([&] { Connection(L"C:\\emulator", 0, table); }, Result::invalid_argument, "Connection",
                 "Connection: the function table has no vexa_input_text: RESULT_INVALID_ARGUMENT");
    EXPECT_EQ(take_lines(), std::vector<std::string>{});
}

TEST_F(Header, AConnectThatGivesNoHandleIsNoConnection) {
    library.handle = 0;
    expect_error([&] { connect(); }, Result::no_connection, "vexa_connect");
}

// --- results and errors ------------------------------------------------------

TEST_F(Header, ResultsAreErrorCodesOfTheirOwnCategory) {
    // The plain assignment works because Result converts to std::error_code by itself, and the
    // comparisons below rely on the same conversion.
    const std::error_code code = Result::rejected;
    EXPECT_EQ(code.value(), RESULT_REJECTED);
    EXPECT_STREQ(code.category().name(), "vesperline");
    EXPECT_EQ(code.message(), "RESULT_REJECTED");
    EXPECT_EQ(code, Result::rejected);
    EXPECT_NE(code, Result::rpc_failed);
    EXPECT_STREQ(vesperline::result_name(RESULT_NO_CONNECTION), "RESULT_NO_CONNECTION");
    // Given as a number, so the test also fixes the value of this result and not just its name. A
    // number without a name yields a text and not a null pointer, so it can be put into a message
    // as it is.
    EXPECT_STREQ(vesperline::result_name(5), "RESULT_TIMED_OUT");
    EXPECT_STREQ(vesperline::result_name(99), "an unknown result");

    const Error error(Result::rpc_failed, "vexa_input_event_key_down");
    EXPECT_EQ(error.result(), Result::rpc_failed);
    EXPECT_STREQ(error.what(), "vexa_input_event_key_down: RESULT_RPC_FAILED");
}

TEST_F(Header, AFailureOfACFunctionNamesIt) {
    Connection connection = connect();
    struct Case {
        std::function<void()> call;
        const char* function;
    };
    const Case cases[] = {
        {[&] {
             connection.touch_down({1, 1});
         },
         "vexa_input_event_touch_down"},
        {[&] { connection.touch_up(); }, "vexa_input_event_touch_up"},
        {[&] {
             connection.finger_down(1, {1, 1});
         },
         "vexa_input_event_finger_touch_down"},
        {[&] { connection.finger_up(1); }, "vexa_input_event_finger_touch_up"},
        {[&] { connection.key_down(1); }, "vexa_input_event_key_down"},
        {[&] { connection.key_up(1); }, "vexa_input_event_key_up"},
        {[&] { connection.text("x"); }, "vexa_input_text"},
    };
    // Two different failures go through the same table, which shows that the library's result
    // reaches the Error unchanged. The count is set back for each case so that its own first input
    // call is the one that fails.
    for (Result result : {Result::rpc_failed, Result::timed_out}) {
        for (const Case& c : cases) {
            library.input_calls = 0;
            library.fail_call = 1;
            library.fail_result = static_cast<int32_t>(result);
            expect_error(c.call, result, c.function,
                         std::string(c.function) + ": " + vesperline::result_name(library.fail_result));
        }
    }
    library.answers = {{RESULT_TIMED_OUT, 4, 3}};
    expect_error([&] { (void)connection.capture(); }, Result::timed_out, "vexa_capture_display",
                 "vexa_capture_display: RESULT_TIMED_OUT");
}

int32_t __cdecl fake_last_failure(char* text, int32_t text_size) {
    const std::string sentence = "vexa_input_event_key_down: 8 calls to the shell service have not come back";
    std::snprintf(text, static_cast<size_t>(text_size), "%s", sentence.c_str());
    return VEXA_FAILURE_NOT_MADE;
}

// With a library that tells why, the Error carries its reason, and its
// sentence, the function's name said once.
TEST_F(Header, AFailureCarriesTheLibrarysReasonAndSentence) {
    vesperline::Functions table = fake_table();
    table.last_failure = fake_last_failure;
    Connection connection(L"C:\\emulator", 0, table);
    library.input_calls = 0;
    library.fail_call = 1;
    library.fail_result = RESULT_TIMED_OUT;
    try {
        connection.key_down(66);
        FAIL() << "no Error";
    } catch (const vesperline::Error& error) {
        EXPECT_EQ(error.reason(), VEXA_FAILURE_NOT_MADE);
        EXPECT_EQ(error.result(), Result::timed_out);
        EXPECT_STREQ(error.what(),
                     "vexa_input_event_key_down: 8 calls to the shell service have not come back: "
                     "RESULT_TIMED_OUT");
    }
    // The header's own refusals have no reason of the library's.
    try {
        connection.drag({}, milliseconds(0));
        FAIL() << "no Error";
    } catch (const vesperline::Error& error) {
        EXPECT_EQ(error.reason(), VEXA_FAILURE_NONE);
    }
}

TEST_F(Header, ARefusalNamesTheCallThatRefusedAndSendsNothing) {
    Connection connection = connect();
    // The first finger has one point and the second has two. Fingers move in common steps, so
    // paths of different lengths have no meaning and are refused before the first press.
    const std::vector<FingerPath> uneven = {{1, {{1, 1}}}, {2, {{1, 1}, {2, 2}}}};
    struct Case {
        std::function<void()> call;
        const char* what;
    };
    const Case cases[] = {
        {[&] { connection.drag({}, milliseconds(10)); }, "drag: an empty path: RESULT_INVALID_ARGUMENT"},
        {[&] {
             connection.drag({{1, 1}}, milliseconds(-1));
         },
         "drag: a negative duration: RESULT_INVALID_ARGUMENT"},
        {[&] {
             connection.swipe({0, 0}, {1, 1}, milliseconds(-1));
         },
         "swipe: a negative duration: RESULT_INVALID_ARGUMENT"},
        {[&] {
             connection.long_press({0, 0}, milliseconds(-1));
         },
         "long_press: a negative duration: RESULT_INVALID_ARGUMENT"},
        {[&] {
             connection.pinch({0, 0}, {1, 2}, milliseconds(-1));
         },
         "pinch: a negative duration: RESULT_INVALID_ARGUMENT"},
        {[&] { connection.move_fingers({}, milliseconds(1)); },
         "move_fingers: no finger or an empty path: RESULT_INVALID_ARGUMENT"},
        {[&] { connection.move_fingers(uneven, milliseconds(1)); },
         "move_fingers: paths of different lengths: RESULT_INVALID_ARGUMENT"},
        {[&] { (void)connection.display_id("com.x", -1); },
         "display_id: a negative app index: RESULT_INVALID_ARGUMENT"},
        {[&] { (void)connection.display_id(std::string_view("com\0x", 5)); },
         "display_id: a package name with a zero byte: RESULT_INVALID_ARGUMENT"},
        {[&] {
             // Never read: the size alone is refused.
             static const char byte = 'x';
             // The view claims 2^31 bytes, one more than an int32_t size can state, while a single
             // byte stands behind it. The header must compare the size before it copies or
             // measures the text, or it would read past that byte.
             connection.text(std::string_view(&byte, static_cast<size_t>(INT32_MAX) + 1));
         },
         "text: the text is longer than one call can send: RESULT_INVALID_ARGUMENT"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": nothing was thrown";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), Result::invalid_argument);
            EXPECT_STREQ(error.what(), c.what);
        }
    }
    // The refusals come from the header's own checks. Not even a release_all is sent, because
    // nothing had been pressed.
    EXPECT_TRUE(take_lines().empty());
}

// --- frames ---------------------------------------------------------------

TEST_F(Header, AFirstCaptureAsksTheSizeThenCapturesAndLaterOnesReuseTheBuffer) {
    library.answers = {{RESULT_OK, 4, 3}};
    Connection connection = connect();
    Frame frame;
    connection.capture(frame, 2);
    // The first capture offers 0 bytes and learns 4 by 3 pixels, the second offers 4 * 3 * 4 = 48.
    // The next capture() starts with those 48 bytes, so a frame of unchanged size costs one call.
    EXPECT_EQ(library.offered, (std::vector<int32_t>{0, 48}));
    ASSERT_EQ(frame.size(), 48u);
    for (size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(frame.data()[i], frame_byte(i)) << i;
    const uint8_t* buffer = frame.data();
    connection.capture(frame, 2);
    EXPECT_EQ(library.offered, (std::vector<int32_t>{0, 48, 48}));
    // The same address means that the buffer wasn't allocated again. Callers that capture in a
    // loop depend on this for their speed.
    EXPECT_EQ(frame.data(), buffer);
}

TEST_F(Header, AFrameMovedFromHoldsNoPictureAndTellsNone) {
    library.answers = {{RESULT_OK, 4, 3}};
    Connection connection = connect();
    Frame first(Region{}, Format::bgra, 1);
    connection.capture(first);
    const uint8_t* buffer = first.data();
    Frame second = std::move(first);
    Frame third;
    third = std::move(second);
    // The picture went from first to second and then to third, by construction and by assignment.
    // Both sources must report zero sizes, since a leftover width would let pixel() read a buffer
    // that is gone.
    for (const Frame* moved : {&first, &second}) {
        EXPECT_EQ(moved->width(), 0);
        EXPECT_EQ(moved->height(), 0);
        EXPECT_EQ(moved->frame_width(), 0);
        EXPECT_EQ(moved->size(), 0u);
        EXPECT_EQ(moved->capacity(), 0u);
        expect_error([&] { (void)moved->pixel(0, 0); }, Result::invalid_argument, "pixel");
    }
    // The unchanged address shows that the move handed over the buffer and copied no pixels.
    EXPECT_EQ(third.data(), buffer);
    EXPECT_EQ(third.width(), 4);
    EXPECT_EQ(third.size(), 48u);
    connection.capture(first);
    EXPECT_EQ(first.size(), 48u) << "a frame moved from captures again";
}

TEST_F(Header, AFrameThatGrewIsCapturedAgainWholeAndOneGrowingEveryTimeIsAnError) {
    // The first capture uses two answers: the size query and the 16 bytes of 2 by 2 pixels. The
    // second offers 16 bytes and is told 4 by 4, so those bytes are part of a larger picture. It
    // has to grow to 64 and capture again, not keep the part.
    library.answers = {{RESULT_OK, 2, 2}, {RESULT_OK, 2, 2}, {RESULT_OK, 4, 4}, {RESULT_OK, 4, 4}};
    Connection connection = connect();
    Frame frame;
    connection.capture(frame);
    connection.capture(frame);
    EXPECT_EQ(library.offered, (std::vector<int32_t>{0, 16, 16, 64}));
    EXPECT_EQ(frame.width(), 4);
    EXPECT_EQ(frame.size(), 64u);

    // Each frame outgrows the buffer made for the one before: 256, 1024 and 4096 bytes against 64,
    // 256 and 1024. The last answer repeats, so a fourth try would fit and succeed. Expecting an
    // error thus limits a capture to three tries.
    library.answers = {{RESULT_OK, 8, 8}, {RESULT_OK, 16, 16}, {RESULT_OK, 32, 32}};
    library.captures = 0;
    expect_error([&] { connection.capture(frame); }, Result::rejected, "capture",
                 "capture: the frame grew at every capture: RESULT_REJECTED");
    EXPECT_EQ(frame.width(), 4) << "the size of the last frame captured whole";
}

TEST_F(Header, AFailedOrEmptyCaptureIsAnError) {
    Connection connection = connect();
    Frame frame;
    library.answers = {{RESULT_REJECTED, 4, 3}};
    expect_error([&] { connection.capture(frame); }, Result::rejected, "vexa_capture_display");
    // The C function reports success here but a width of 0. The error therefore names capture, the
    // header's own function, and not vexa_capture_display.
    library.answers = {{RESULT_OK, 0, 3}};
    library.captures = 0;
    expect_error([&] { connection.capture(frame); }, Result::rejected, "capture",
                 "capture: the renderer gave an empty frame: RESULT_REJECTED");
}

TEST_F(Header, AFrameOfMoreBytesThanOneCallCanCopyIsAnErrorOnEitherBitness) {
    // In 32 bits the last size is the treacherous one: 46341 * 46341 * 4 is 8589953124, which
    // would wrap to 18532, a believable size far too small for the frame. The sizes with a 1 on
    // one side come to 2^31 bytes, one more than the int32_t buffer size can state.
    const Answer too_large[] = {
        {RESULT_OK, 65536, 16384},  // 2^32 bytes: 0 in a 32-bit size_t
        {RESULT_OK, 32768, 16384},  // 2^31 bytes
        {RESULT_OK, 536870912, 1},         {RESULT_OK, 1, 536870912},
        {RESULT_OK, INT32_MAX, INT32_MAX}, {RESULT_OK, 46341, 46341},
    };
    Connection connection = connect();
    for (const Answer& answer : too_large) {
        SCOPED_TRACE(std::to_string(answer.width) + " x " + std::to_string(answer.height));
        library.answers = {answer};
        library.captures = 0;
        Frame frame;
        expect_error([&] { connection.capture(frame); }, Result::invalid_argument, "capture");
        // No size and no capacity: the frame is refused before any memory is reserved for it.
        EXPECT_EQ(frame.size(), 0u);
        EXPECT_EQ(frame.capacity(), 0u);
    }
}

TEST_F(Header, FrameBytesAreCheckedBeforeTheyAreMultiplied) {
    using vesperline::detail::frame_bytes;
    EXPECT_EQ(frame_bytes(540, 960), 540u * 960u * 4u);
    // The largest multiple of 4 that an int32_t can state. One pixel more, two lines on, makes
    // 2^31 bytes and gives 0.
    EXPECT_EQ(frame_bytes(536870911, 1), 2147483644u);
    EXPECT_EQ(frame_bytes(23170, 23170), 2147395600u);
    EXPECT_EQ(frame_bytes(536870912, 1), 0u);
    EXPECT_EQ(frame_bytes(65536, 16384), 0u);
    // 0 also stands for a frame with no pixels or a negative side, so callers can test one value
    // for every size they can't use.
    EXPECT_EQ(frame_bytes(0, 5), 0u);
    EXPECT_EQ(frame_bytes(5, -1), 0u);
}

TEST_F(Header, APixelIsReadInTheRenderersOrderAndCheckedAgainstTheFrame) {
    library.answers = {{RESULT_OK, 4, 3}};
    Connection connection = connect();
    const Frame frame = connection.capture();
    // Two full rows of 4 pixels and one pixel more come to 9 pixels, or byte 36. By frame_byte the
    // four bytes from there are 253, 4, 11 and 18, all different, so a swapped channel would be
    // noticed.
    const size_t at = (2 * 4 + 1) * 4;  // (1, 2)
    const vesperline::Bgra pixel = frame.pixel(1, 2);
    EXPECT_EQ(pixel.blue, frame_byte(at));
    EXPECT_EQ(pixel.green, frame_byte(at + 1));
    EXPECT_EQ(pixel.red, frame_byte(at + 2));
    EXPECT_EQ(pixel.alpha, frame_byte(at + 3));
    // One step past each edge. (4, 0) matters most: its offset still lies inside the buffer, at
    // the start of row 1, so a check of the offset alone would return a wrong pixel without an
    // error.
    for (Point outside : {Point{4, 0}, Point{0, 3}, Point{-1, 0}, Point{0, -1}})
        expect_error([&] { (void)frame.pixel(outside.x, outside.y); }, Result::invalid_argument, "pixel");
}

// --- display lookup -------------------------------------------------------

TEST_F(Header, ADisplayLookupSendsThePackageOfTheViewAndTakesTheLibrarysResultAsItIs) {
    Connection connection = connect();
    // A view of the first 15 characters, "com.example.app", with no zero byte behind them. The C
    // function reads up to a zero, so the header has to make a terminated copy, or ".more" would
    // be sent as well.
    const std::string_view package = std::string_view("com.example.app.more").substr(0, 15);
    EXPECT_EQ(connection.display_id(package, 1), std::optional<int32_t>(2));
    // One call, no capture to guess with.
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"find_display com.example.app 1"}));
    // For this function a rejection is an answer, namely that there is no such display, and
    // becomes an empty optional. The other failures say nothing about the display and are thrown.
    library.find_result = RESULT_REJECTED;
    EXPECT_EQ(connection.display_id(package), std::nullopt);
    for (int32_t failure : {RESULT_RPC_FAILED, RESULT_TIMED_OUT, RESULT_NO_CONNECTION}) {
        library.find_result = failure;
        expect_error([&] { (void)connection.display_id(package); }, static_cast<Result>(failure),
                     "vexa_find_display");
    }
    EXPECT_EQ(take_lines(), std::vector<std::string>(4, "find_display com.example.app 0"));
    vesperline::Functions old = fake_table();
    // Without find_display the lookup is refused and doesn't fall back to get_display_id, which is
    // still in this table. The error names display_id since no C function was called.
    old.find_display = nullptr;
    Connection before(L"C:\\emulator", 0, old);
    expect_error([&] { (void)before.display_id(package); }, Result::invalid_argument, "display_id");
}

TEST_F(Header, KeysAreNamed) {
    Connection connection = connect();
    // A key press is a down and an up on the same display. Its second argument is the display, 0
    // if left out.
    connection.key_press(vesperline::key::enter);
    connection.key_press(vesperline::key::back, 1);
    EXPECT_EQ(take_lines(),
              (std::vector<std::string>{"key_down 0 66", "key_up 0 66", "key_down 1 4", "key_up 1 4"}));
}

TEST(HeaderKeys, EveryNameIsOnceInTheTableAndLooksUpBothWays) {
    std::set<std::string> seen;
    for (const vesperline::key::Name& entry : vesperline::key::names) {
        EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
        EXPECT_EQ(vesperline::key::code_of(entry.name), entry.code) << entry.name;
        // Several names may share one code, so the name found for a code need not be the entry's
        // own. What must hold is that this name leads back to the same code.
        const char* first = vesperline::key::name_of(entry.code);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(vesperline::key::code_of(first), entry.code);
    }
    EXPECT_EQ(vesperline::key::code_of("enter"), vesperline::key::enter);
    EXPECT_EQ(vesperline::key::code_of("backspace"), vesperline::key::del);
    EXPECT_EQ(vesperline::key::code_of("up"), vesperline::key::dpad_up);
    EXPECT_EQ(std::string(vesperline::key::name_of(vesperline::key::del)), "backspace");
    // Names are matched by exact case. An unknown name gives an empty optional and an unknown code
    // a null pointer, so callers must check the pointer before they print it.
    EXPECT_EQ(vesperline::key::code_of("Enter"), std::nullopt);
    EXPECT_EQ(vesperline::key::name_of(1000), nullptr);
}

// Letters, digits and the common keys by their names and by Android's
// (KEYCODE_*, as adb spells them), at the codes of Android's KeyEvent.
TEST(HeaderKeys, LettersDigitsAndAndroidsNamesHaveAndroidsCodes) {
    struct Row {
        const char* name;
        int32_t code;
    };
    const Row rows[] = {
        {"a", 29},
        {"z", 54},
        {"KEYCODE_A", 29},
        {"KEYCODE_Z", 54},
        {"digit_0", 7},
        {"digit_9", 16},
        {"KEYCODE_0", 7},
        {"KEYCODE_9", 16},
        {"KEYCODE_ENTER", 66},
        {"KEYCODE_DEL", 67},
        {"KEYCODE_TAB", 61},
        {"KEYCODE_SPACE", 62},
        {"KEYCODE_ESCAPE", 111},
        {"KEYCODE_HOME", 3},
        {"KEYCODE_BACK", 4},
        {"KEYCODE_DPAD_UP", 19},
        {"KEYCODE_DPAD_DOWN", 20},
        {"KEYCODE_DPAD_LEFT", 21},
        {"KEYCODE_DPAD_RIGHT", 22},
        {"KEYCODE_DPAD_CENTER", 23},
        {"KEYCODE_VOLUME_UP", 24},
        {"KEYCODE_VOLUME_DOWN", 25},
        {"KEYCODE_POWER", 26},
        {"KEYCODE_MENU", 82},
        {"KEYCODE_APP_SWITCH", 187},
        {"KEYCODE_FORWARD_DEL", 112},
        {"KEYCODE_PAGE_UP", 92},
        {"KEYCODE_PAGE_DOWN", 93},
        {"KEYCODE_MOVE_HOME", 122},
        {"KEYCODE_MOVE_END", 123},
        {"KEYCODE_ENDCALL", 6},
        {"end_call", 6},
        {"f1", 131},
        {"KEYCODE_F12", 142},
        {"numpad_enter", 160},
    };
    for (const Row& row : rows) EXPECT_EQ(vesperline::key::code_of(row.name), row.code) << row.name;
    EXPECT_EQ(std::string(vesperline::key::name_of(29)), "a");
    EXPECT_EQ(std::string(vesperline::key::name_of(7)), "digit_0");
    EXPECT_EQ(vesperline::key::code_of("keycode_enter"), std::nullopt);
    // Every key has both: a name of its own first, Android's after it.
    std::map<int32_t, std::vector<std::string>> by_code;
    for (const vesperline::key::Name& entry : vesperline::key::names)
        by_code[entry.code].push_back(entry.name);
    for (const auto& [code, spellings] : by_code) {
        EXPECT_NE(spellings.front().rfind("KEYCODE_", 0), 0u) << code;
        EXPECT_EQ(std::count_if(spellings.begin(), spellings.end(),
                                [](const std::string& s) { return s.rfind("KEYCODE_", 0) == 0; }),
                  1)
            << code;
    }
}

// --- gestures: the steps the library plays ---------------------------------

TEST_F(Header, EachGestureIsTheStepsItHandsTheLibrary) {
    Connection connection = connect();
    struct Case {
        const char* gesture;
        std::function<void()> call;
        std::vector<std::string> lines;
        std::vector<int64_t> times;
    };
    const Case cases[] = {
        {"tap",
         [&] {
             connection.tap({10, 20}, 1);
         },
         {"touch_down 1 10,20", "touch_up 1"},
         {0, 0}},
        {"long_press",
         [&] {
             connection.long_press({5, 6}, milliseconds(30), 2);
         },
         {"touch_down 2 5,6", "touch_up 2"},
         {0, 30000}},
        {"swipe",
         [&] {
             connection.swipe({0, 0}, {50, 0}, milliseconds(60));
         },
         {"touch_down 0 0,0", "touch_down 0 16,0", "touch_down 0 33,0", "touch_down 0 50,0", "touch_up 0"},
         {0, 20000, 40000, 60000, 60000}},
        {"drag",
         [&] {
             connection.drag({{1, 1}, {2, 2}, {3, 3}}, milliseconds(40));
         },
         {"touch_down 0 1,1", "touch_down 0 2,2", "touch_down 0 3,3", "touch_up 0"},
         {0, 20000, 40000, 40000}},
        {"drag of one point",
         [&] {
             connection.drag({{4, 4}}, milliseconds(40));
         },
         {"touch_down 0 4,4", "touch_up 0"},
         {0, 40000}},
        {"move_fingers",
         [&] {
             connection.move_fingers({{1, {{1, 1}, {2, 2}}}, {5, {{9, 9}, {8, 8}}}}, milliseconds(10));
         },
         {"finger_down 0 1 1,1", "finger_down 0 5 9,9", "finger_down 0 1 2,2", "finger_down 0 5 8,8",
          "finger_up 0 1", "finger_up 0 5"},
         {0, 0, 10000, 10000, 10000, 10000}},
        {"pinch",
         [&] {
             connection.pinch({100, 50}, {10, 30}, milliseconds(40), 0, {3, 4});
         },
         {"finger_down 0 3 90,50", "finger_down 0 4 110,50", "finger_down 0 3 80,50",
          "finger_down 0 4 120,50", "finger_down 0 3 70,50", "finger_down 0 4 130,50", "finger_up 0 3",
          "finger_up 0 4"},
         {0, 0, 20000, 20000, 40000, 40000, 40000, 40000}},
    };
    vexa_step key{};
    key.at_us = 5000;
    key.kind = VEXA_STEP_KEY_DOWN;
    key.id = 66;
    const std::vector<vexa_step> own = {key};
    const Case more[] = {
        {"play", [&] { connection.play(own, 3); }, {"key_down 3 66"}, {5000}},
    };
    for (const Case& c : more) {
        library.step_times.clear();
        c.call();
        EXPECT_EQ(take_lines(), c.lines) << c.gesture;
        EXPECT_EQ(library.step_times, c.times) << c.gesture;
    }
    expect_error([&] { connection.play({}); }, Result::invalid_argument, "play",
                 "play: no steps: RESULT_INVALID_ARGUMENT");
    for (const Case& c : cases) {
        library.step_times.clear();
        c.call();
        EXPECT_EQ(take_lines(), c.lines) << c.gesture;
        EXPECT_EQ(library.step_times, c.times) << c.gesture;
        EXPECT_FALSE(library.had_flag) << c.gesture << ": a token never stopped is no flag";
    }
}

TEST_F(Header, AFailedStepIsTheErrorOfItsCFunction) {
    Connection connection = connect();
    struct Case {
        std::function<void()> call;
        int32_t failed_step;
        const char* function;
    };
    const Case cases[] = {
        {[&] {
             connection.tap({1, 1});
         },
         0, "vexa_input_event_touch_down"},
        {[&] {
             connection.tap({1, 1});
         },
         1, "vexa_input_event_touch_up"},
        {[&] {
             connection.drag({{1, 1}, {2, 2}}, milliseconds(0));
         },
         1, "vexa_input_event_touch_down"},
        {[&] {
             connection.pinch({100, 50}, {10, 30}, milliseconds(40));
         },
         3, "vexa_input_event_finger_touch_down"},
        {[&] {
             connection.pinch({100, 50}, {10, 30}, milliseconds(40));
         },
         6, "vexa_input_event_finger_touch_up"},
        // No step told of: the library's own function.
        {[&] {
             connection.tap({1, 1});
         },
         -1, "vexa_play_gesture"},
        {[&] {
             connection.tap({1, 1});
         },
         2, "vexa_play_gesture"},
    };
    for (Result result : {Result::rejected, Result::timed_out}) {
        for (const Case& c : cases) {
            library.gesture_result = static_cast<int32_t>(result);
            library.failed_step = c.failed_step;
            expect_error(c.call, result, c.function,
                         std::string(c.function) + ": " + vesperline::result_name(library.gesture_result));
        }
    }
    take_lines();
    // A library of before vexa_play_gesture.
    vesperline::Functions older = fake_table();
    older.play_gesture = nullptr;
    Connection old(L"C:\\emulator", 0, older);
    take_lines();
    expect_error(
        [&] {
            old.swipe({0, 0}, {1, 1}, milliseconds(20));
        },
        Result::invalid_argument, "swipe",
        "swipe: the library has no vexa_play_gesture: RESULT_INVALID_ARGUMENT");
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(Header, ADurationThatCannotBeHonouredIsRefusedAtOnceByEveryGesture) {
    Connection connection = connect();
    const std::vector<Point> path = {{1, 1}, {2, 2}};
    const std::vector<FingerPath> fingers = {{1, {{1, 1}, {2, 2}}}};
    const Duration durations[] = {
        Duration::max(),
        std::chrono::hours(1000000),
        std::chrono::duration_cast<Duration>(vesperline::kLongestGesture) + Duration(1),
    };
    for (Duration duration : durations) {
        struct Case {
            std::function<void()> call;
            const char* function;
        };
        const Case cases[] = {
            {[&] {
                 connection.swipe({0, 0}, {100, 100}, duration);
             },
             "swipe"},
            {[&] {
                 connection.pinch({0, 0}, {1, 100}, duration);
             },
             "pinch"},
            {[&] {
                 connection.long_press({0, 0}, duration);
             },
             "long_press"},
            {[&] { connection.drag(path, duration); }, "drag"},
            {[&] { connection.move_fingers(fingers, duration); }, "move_fingers"},
        };
        for (const Case& c : cases)
            expect_error(
                c.call, Result::invalid_argument, c.function,
                std::string(c.function) + ": a duration longer than 24 hours: RESULT_INVALID_ARGUMENT");
    }
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(Header, TheLongestGesturesStayWithinTheLibrarysMostSteps) {
    Connection connection = connect();
    // A 24-hour swipe moves in fewer, longer steps, and still reaches its end.
    connection.swipe({0, 0}, {4320000, 0}, vesperline::kLongestGesture);
    const std::vector<std::string> lines = take_lines();
    ASSERT_EQ(lines.size(), size_t{VEXA_GESTURE_MOST_STEPS});
    EXPECT_EQ(lines[lines.size() - 2], "touch_down 0 4320000,0");
    EXPECT_EQ(library.step_times.back(), int64_t{VEXA_GESTURE_LONGEST_SECONDS} * 1000000);
    library.step_times.clear();
    connection.pinch({0, 0}, {1, 100}, vesperline::kLongestGesture);
    EXPECT_LE(take_lines().size(), size_t{VEXA_GESTURE_MOST_STEPS});
    EXPECT_EQ(library.step_times.back(), int64_t{VEXA_GESTURE_LONGEST_SECONDS} * 1000000);
    // A path of more points than that is refused before anything is sent.
    const std::vector<Point> long_path(VEXA_GESTURE_MOST_STEPS, Point{1, 1});
    expect_error([&] { connection.drag(long_path, milliseconds(10)); }, Result::invalid_argument, "drag",
                 "drag: more than VEXA_GESTURE_MOST_STEPS steps: RESULT_INVALID_ARGUMENT");
    const std::vector<FingerPath> three(3, FingerPath{1, std::vector<Point>(VEXA_GESTURE_MOST_STEPS / 3)});
    expect_error([&] { connection.move_fingers(three, milliseconds(10)); }, Result::invalid_argument,
                 "move_fingers",
                 "move_fingers: more than VEXA_GESTURE_MOST_STEPS steps: RESULT_INVALID_ARGUMENT");
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(Header, StepTimesAreEvenAndNeverOverflow) {
    using vesperline::detail::step_time_us;
    const Duration day = std::chrono::duration_cast<Duration>(vesperline::kLongestGesture);
    const int64_t day_us = int64_t{VEXA_GESTURE_LONGEST_SECONDS} * 1000000;
    EXPECT_EQ(step_time_us(day, VEXA_GESTURE_MOST_STEPS, VEXA_GESTURE_MOST_STEPS - 1), day_us);
    EXPECT_EQ(step_time_us(day, VEXA_GESTURE_MOST_STEPS, 1), day_us / (VEXA_GESTURE_MOST_STEPS - 1));
    EXPECT_EQ(step_time_us(milliseconds(300), 16, 5), 100000);
    EXPECT_EQ(step_time_us(milliseconds(300), 1, 0), 0);
}

// --- the call deadline ----------------------------------------------------

TEST_F(Header, ACallDeadlineIsSetOnTheHandleAndKept) {
    Connection connection = connect();
    EXPECT_EQ(connection.call_timeout(), milliseconds(0));
    // The library takes whole milliseconds, so 2 seconds arrive as 2000, together with handle 7.
    // Before this the timeout reads 0 and the library hasn't been told anything.
    connection.set_call_timeout(std::chrono::seconds(2));
    EXPECT_EQ(connection.call_timeout(), milliseconds(2000));
    connection.set_call_timeout(milliseconds(0));
    EXPECT_EQ(connection.call_timeout(), milliseconds(0));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"set_call_timeout 7 2000", "set_call_timeout 7 0"}));

    // The timeout has to move with the handle, through construction and through assignment, since
    // it is set on that handle in the library. The source goes back to 0, as it no longer has a
    // handle.
    Connection moved = std::move(connection);
    moved.set_call_timeout(milliseconds(300));
    Connection assigned = connect();
    assigned = std::move(moved);
    EXPECT_EQ(assigned.call_timeout(), milliseconds(300)) << "the deadline goes with the handle";
    EXPECT_EQ(moved.call_timeout(), milliseconds(0));
}

TEST_F(Header, ADeadlineGivenAtConnectIsSetRightAfterIt) {
    {
        Connection connection(L"C:\\emulator", 0, milliseconds(500), fake_table());
        EXPECT_EQ(connection.call_timeout(), milliseconds(500));
    }
    EXPECT_EQ(take_lines(),
              (std::vector<std::string>{"connect 0", "set_call_timeout 7 500", "disconnect 7"}));
    // A deadline the library refuses disconnects again, once.
    library.timeout_result = RESULT_REJECTED;
    expect_error([&] { Connection(L"C:\\emulator", 0, milliseconds(500), fake_table()); }, Result::rejected,
                 "vexa_set_call_timeout");
    EXPECT_EQ(take_lines(),
              (std::vector<std::string>{"connect 0", "set_call_timeout 7 500", "disconnect 7"}));
}

TEST_F(Header, ADeadlineThatCannotBeSetIsRefusedBeforeAnyCall) {
    Connection connection = connect();
    struct Case {
        milliseconds timeout;
        const char* what;
    };
    // The library takes an int32_t. 2147483648 ms is one more than that holds and would arrive as
    // a negative number if it were simply converted, so both cases are stopped in the header.
    const Case cases[] = {
        {milliseconds(-1), "set_call_timeout: a negative timeout: RESULT_INVALID_ARGUMENT"},
        {milliseconds(int64_t{INT32_MAX} + 1),
         "set_call_timeout: a timeout longer than 2^31 - 1 ms: RESULT_INVALID_ARGUMENT"},
    };
    for (const Case& c : cases)
        expect_error([&] { connection.set_call_timeout(c.timeout); }, Result::invalid_argument,
                     "set_call_timeout", c.what);
    EXPECT_TRUE(take_lines().empty());

    // A library of before the deadline.
    vesperline::Functions older = fake_table();
    // An older library may lack this function and still be used. The connection works, the call
    // itself is refused, and the timeout goes on reading 0.
    older.set_call_timeout = nullptr;
    Connection old(L"C:\\emulator", 0, older);
    expect_error([&] { old.set_call_timeout(milliseconds(100)); }, Result::invalid_argument,
                 "set_call_timeout",
                 "set_call_timeout: the library has no vexa_set_call_timeout: RESULT_INVALID_ARGUMENT");
    EXPECT_EQ(old.call_timeout(), milliseconds(0));

    // Here the library was asked and said no, so the error carries the C function's name, unlike
    // the header's own refusals above.
    library.timeout_result = RESULT_NO_CONNECTION;
    expect_error([&] { connection.set_call_timeout(milliseconds(100)); }, Result::no_connection,
                 "vexa_set_call_timeout");
    EXPECT_EQ(connection.call_timeout(), milliseconds(0)) << "a deadline the library refused is not kept";
}

TEST_F(Header, AKeyPressThatTimedOutIsReleasedBeforeTheErrorLeaves) {
    Connection connection = connect();
    library.fail_call = 1;
    library.fail_result = RESULT_TIMED_OUT;
    expect_error([&] { connection.key_press(66, 1); }, Result::timed_out, "vexa_input_event_key_down");
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"key_down 1 66", "key_up 1 66"}));
    // A press refused outright did not happen: nothing is released.
    library.input_calls = 0;
    library.fail_call = 1;
    library.fail_result = RESULT_REJECTED;
    expect_error([&] { connection.key_press(66); }, Result::rejected, "vexa_input_event_key_down");
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"key_down 0 66"}));
}

// --- gestures: stops -----------------------------------------------------

TEST_F(Header, AStopIsAResultOfItsOwn) {
    const std::error_code code = Result::stopped;
    EXPECT_EQ(code.message(), "STOPPED");
    EXPECT_EQ(code.value(), VEXA_GESTURE_STOPPED);
    EXPECT_NE(code, Result::timed_out);
    StopSource source;
    const vesperline::StopToken token = source.token();
    const StopSource copy = source;
    EXPECT_FALSE(token.stop_requested());
    ASSERT_NE(token.flag(), nullptr);
    EXPECT_EQ(*token.flag(), 0);
    copy.request_stop();
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(source.stop_requested());
    EXPECT_EQ(*token.flag(), 1) << "the flag the library reads";
    EXPECT_FALSE(vesperline::StopToken().stop_requested());
    EXPECT_EQ(vesperline::StopToken().flag(), nullptr);
}

TEST_F(Header, AStopSourceMovedFromStillSharesItsFlag) {
    StopSource first;
    const vesperline::StopToken token = first.token();
    StopSource second = std::move(first);
    StopSource third;
    third = std::move(second);
    EXPECT_FALSE(first.stop_requested());
    // A moved-from source stays usable, unlike a moved-from Connection or Frame. All three sources
    // and the token see the stop, so it doesn't matter through which of them it is asked.
    first.request_stop();
    EXPECT_TRUE(second.stop_requested());
    EXPECT_TRUE(third.stop_requested());
    EXPECT_TRUE(token.stop_requested());
    EXPECT_TRUE(first.token().stop_requested());
}

TEST_F(Header, AGestureTheLibraryStoppedThrowsStoppedFromItsName) {
    Connection connection = connect();
    struct Case {
        const char* gesture;
        std::function<void(const vesperline::StopToken&)> call;
    };
    const Case cases[] = {
        {"long_press",
         [&](const vesperline::StopToken& stop) {
             connection.long_press({5, 6}, std::chrono::hours(1), 0, stop);
         }},
        {"swipe",
         [&](const vesperline::StopToken& stop) {
             connection.swipe({0, 0}, {60, 0}, milliseconds(60), 2, stop);
         }},
        {"drag",
         [&](const vesperline::StopToken& stop) {
             connection.drag({{1, 1}, {2, 2}}, milliseconds(0), 0, stop);
         }},
        {"move_fingers",
         [&](const vesperline::StopToken& stop) {
             connection.move_fingers({{1, {{1, 1}, {2, 2}}}}, std::chrono::hours(1), 0, stop);
         }},
        {"pinch",
         [&](const vesperline::StopToken& stop) {
             connection.pinch({100, 50}, {10, 30}, milliseconds(40), 0, {3, 4}, stop);
         }},
    };
    for (const Case& c : cases) {
        StopSource running;
        c.call(running.token());
        EXPECT_TRUE(library.had_flag) << c.gesture << ": the token's flag is handed over";
        StopSource stopped;
        stopped.request_stop();
        expect_error([&] { c.call(stopped.token()); }, Result::stopped, c.gesture,
                     std::string(c.gesture) + ": stopped by its StopToken: STOPPED");
    }
}

// --- region frames, change reports and waits -------------------------------

TEST_F(Header, ARegionFrameIsSizedFromTheLibrarysRefusalThenReused) {
    Connection connection = connect();
    // A rectangle of 5 by 4 at half size gives 2 by 2 pixels, dropping the odd column, and 3 bytes
    // each make 12. The first call offers nothing and is refused with that number; the second
    // offers exactly 12.
    Frame frame(Region{2, 1, 5, 4}, Format::rgb, 2);
    connection.capture(frame, 3);
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"capture_region 3 2,1 5x4 f3 s2 stride0 r0 0",
                                                      "capture_region 3 2,1 5x4 f3 s2 stride0 r0 12"}));
    EXPECT_EQ(frame.width(), 2);
    EXPECT_EQ(frame.height(), 2);
    // The size of the renderer's whole frame, before cutting and scaling. It lets a caller turn
    // places in the small picture back into places on the screen.
    EXPECT_EQ(frame.frame_width(), 8);
    EXPECT_EQ(frame.frame_height(), 6);
    EXPECT_EQ(frame.stride(), 6u);
    ASSERT_EQ(frame.size(), 12u);
    for (size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(frame.data()[i], frame_byte(i)) << i;
    const uint8_t* buffer = frame.data();
    connection.capture(frame, 3);
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"capture_region 3 2,1 5x4 f3 s2 stride0 r0 12"}));
    EXPECT_EQ(frame.data(), buffer);

    // Another shape keeps the buffer but no picture; a larger one grows it.
    frame.set_shape(Region{}, Format::bgra, 1);
    // The old bytes have another layout, so no picture may be read until the next capture. The
    // memory is kept for it.
    EXPECT_EQ(frame.size(), 0u);
    EXPECT_EQ(frame.capacity(), 12u);
    frame.set_shape(Region{}, Format::grey);
    // The whole frame in grey needs 8 * 6 = 48 bytes. The 12 kept ones are offered first, and the
    // refusal tells how far to grow.
    connection.capture(frame);
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"capture_region 0 0,0 0x0 f4 s1 stride0 r0 12",
                                                      "capture_region 0 0,0 0x0 f4 s1 stride0 r0 48"}));
    EXPECT_EQ(frame.size(), 48u);
}

TEST_F(Header, TheWholeFrameInBgraIsAPlainCaptureAndAnyOtherShapeARegionCapture) {
    library.answers = {{RESULT_OK, 8, 6}};
    Connection connection = connect();
    // An empty Region with the default format and scale takes the plain capture. It works with a
    // library that has no region functions, and 8 * 6 * 4 = 192 bytes are asked for.
    const Frame whole = connection.capture(0, Region{});
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"capture 7 0 0", "capture 7 0 192"}));
    EXPECT_EQ(whole.frame_width(), 8);
    EXPECT_EQ(whole.frame_height(), 6);
    // The same pixels, but named as a rectangle. The header doesn't know the frame's size
    // beforehand and can't see that this is all of it, so it goes through the region capture.
    const Frame part = connection.capture(1, Region{0, 0, 8, 6});
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"capture_region 1 0,0 8x6 f0 s1 stride0 r0 0",
                                                      "capture_region 1 0,0 8x6 f0 s1 stride0 r0 192"}));
    EXPECT_EQ(part.size(), whole.size());
    (void)connection.capture(0, Region{}, Format::bgra, 2);
    EXPECT_EQ(take_lines().size(), 2u);
}

TEST_F(Header, EachFormatHasItsBytesAndAPixelReadsInAnyOfThem) {
    library.answers = {{RESULT_OK, 8, 6}};  // the whole frame in BGRA is a plain capture
    Connection connection = connect();
    struct Case {
        Format format;
        size_t pixel_bytes;
        // Pixel (1, 0) of bytes frame_byte(0...): its blue, green, red, alpha.
        vesperline::Bgra pixel;
    };
    const auto b = [](size_t i) { return frame_byte(i); };
    // Pixel 1 starts at byte 4, 3 or 1, depending on the format. The expected values are always
    // listed blue first, so for RGBA the blue comes from byte 6 and the red from byte 4. Formats
    // without alpha read as 255, and grey gives its one byte for all three colours.
    const Case cases[] = {
        {Format::bgra, 4, {b(4), b(5), b(6), b(7)}}, {Format::rgba, 4, {b(6), b(5), b(4), b(7)}},
        {Format::bgr, 3, {b(3), b(4), b(5), 255}},   {Format::rgb, 3, {b(5), b(4), b(3), 255}},
        {Format::grey, 1, {b(1), b(1), b(1), 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.format));
        EXPECT_EQ(static_cast<size_t>(vesperline::bytes_per_pixel(c.format)), c.pixel_bytes);
        Frame frame(c.format);
        connection.capture(frame);
        EXPECT_EQ(frame.stride(), 8 * c.pixel_bytes);
        EXPECT_EQ(frame.size(), 8 * 6 * c.pixel_bytes);
        EXPECT_EQ(frame.row(1), frame.data() + frame.stride());
        const vesperline::Bgra pixel = frame.pixel(1, 0);
        EXPECT_EQ(pixel.blue, c.pixel.blue);
        EXPECT_EQ(pixel.green, c.pixel.green);
        EXPECT_EQ(pixel.red, c.pixel.red);
        EXPECT_EQ(pixel.alpha, c.pixel.alpha);
        expect_error([&] { (void)frame.pixel(8, 0); }, Result::invalid_argument, "pixel");
    }
    // An unknown format has 0 bytes. The fake library uses this value to refuse such a request
    // before it computes a size from it.
    EXPECT_EQ(vesperline::bytes_per_pixel(static_cast<Format>(9)), 0);
}

TEST_F(Header, ACaptureWithAChangeReportSaysWhatChangedAndWhere) {
    Connection connection = connect();
    Frame frame;
    const Change change = connection.capture_changes(frame, 2);
    EXPECT_TRUE(change.changed);
    // The box comes from region_answer: one to the right of the corner, 2 wide and 1 high.
    EXPECT_EQ(change.box, (Region{1, 0, 2, 1}));
    EXPECT_EQ(take_lines(), (std::vector<std::string>{"capture_region 2 0,0 0x0 f0 s1 stride0 r1 0",
                                                      "capture_region 2 0,0 0x0 f0 s1 stride0 r1 192"}))
        << "the whole frame in BGRA too goes through the region capture for its report";
    EXPECT_EQ(frame.size(), 192u);
    EXPECT_TRUE(change.known);
    // Nothing to compare with: not known, and not changed.
    fake->region_changed = VEXA_CHANGE_UNKNOWN;
    // The buffer already holds 192 bytes, so this is a single call. known has to be looked at
    // first, because changed is false both for an equal picture and for one with nothing to
    // compare it to.
    const Change unknown = connection.capture_changes(frame, 2);
    EXPECT_FALSE(unknown.known);
    EXPECT_FALSE(unknown.changed);
    EXPECT_EQ(unknown.box, Region{});
}

TEST_F(Header, ARegionCaptureThatFailsThrowsItsResultAndAMisreportIsRejected) {
    Connection connection = connect();
    struct Case {
        Frame frame;
        int32_t region_result;
        int32_t told_width;
        bool always_short;
        Result thrown;
        size_t calls;
    };
    // The number of calls shows the header's decision. A refusal that names no size ends after 1,
    // as more room wouldn't help. Results behind the size check need 2, the sizing and the real
    // call. always_short asks for 1, 2 and then 3 bytes, and the header gives up after the third.
    const Case cases[] = {
        // Refusals that are no short buffer are not tried again.
        {Frame(Region{6, 0, 4, 4}), RESULT_OK, 0, false, Result::invalid_argument, 1},
        {Frame(Format::rgb, 5), RESULT_OK, 0, false, Result::invalid_argument, 1},
        {Frame(static_cast<Format>(9)), RESULT_OK, 0, false, Result::invalid_argument, 1},
        {Frame(Format::grey), RESULT_TIMED_OUT, 0, false, Result::timed_out, 2},
        {Frame(Format::grey), RESULT_RPC_FAILED, 0, false, Result::rpc_failed, 2},
        // A library that tells of more pixels than the buffer holds, or asks
        // for ever more room.
        {Frame(Format::grey), RESULT_OK, 9, false, Result::rejected, 2},
        {Frame(Format::grey), RESULT_OK, 0, true, Result::rejected, 3},
    };
    for (const Case& c : cases) {
        library.region_result = c.region_result;
        library.told_width = c.told_width;
        library.always_short = c.always_short;
        // The case is const, and its frame has no buffer yet. Capturing into a copy makes each
        // case begin with the sizing call.
        Frame frame = c.frame;
        expect_error([&] { connection.capture(frame); }, c.thrown, "vexa_capture_region");
        EXPECT_EQ(take_lines().size(), c.calls) << vesperline::result_name(static_cast<int32_t>(c.thrown));
        EXPECT_EQ(frame.size(), 0u) << "no picture is taken from a failed capture";
    }

    vesperline::Functions older = fake_table();
    // The older library has neither region function. A shape that needs one is refused under the
    // header's own name before anything is sent.
    older.capture_region = nullptr;
    older.wait_region = nullptr;
    Connection old(L"C:\\emulator", 0, older);
    Frame frame(Format::rgb);
    expect_error([&] { old.capture(frame); }, Result::invalid_argument, "capture",
                 "capture: the library has no vexa_capture_region: RESULT_INVALID_ARGUMENT");
    expect_error([&] { (void)old.wait_for_change(frame, milliseconds(10)); }, Result::invalid_argument,
                 "wait_for_change");
}

TEST_F(Header, AWaitPassesItsTimesAndSaysHowItEnded) {
    Connection connection = connect();
    Frame frame(Region{0, 0, 4, 2}, Format::rgba);
    library.wait_answer = vexa_wait{0, 0, 0, 0, VEXA_WAITED_CHANGED, 40, 3};
    // No display, interval or settle time is given, so the lines show the defaults: display 0,
    // settle 0 and an interval of 20 ms. The 5 seconds arrive as 5000 ms.
    const vesperline::Waited changed = connection.wait_for_change(frame, std::chrono::seconds(5));
    // The first wait is refused for the buffer's size; its time counts.
    EXPECT_EQ(take_lines(),
              (std::vector<std::string>{
                  "wait_region 0 0,0 4x2 f1 s1 stride0 r1 0 until0 settle0 interval20 timeout5000",
                  "wait_region 0 0,0 4x2 f1 s1 stride0 r1 32 until0 settle0 interval20 timeout5000"}));
    EXPECT_EQ(changed.outcome, WaitOutcome::changed);
    // Two waits of 40 ms each. The captures aren't added up, since a refused wait reports none.
    EXPECT_EQ(changed.elapsed, milliseconds(80));
    EXPECT_EQ(changed.captures, 3);
    EXPECT_TRUE(changed.change.changed);
    EXPECT_EQ(changed.change.box, (Region{1, 0, 2, 1}));
    EXPECT_EQ(frame.size(), 32u);

    struct Case {
        int32_t outcome;
        WaitOutcome expected;
    };
    for (const Case& c : {Case{VEXA_WAITED_SETTLED, WaitOutcome::settled},
                          Case{VEXA_WAITED_TIMED_OUT, WaitOutcome::timed_out}}) {
        // From here on the buffer has its 32 bytes, so each wait is one call and its 300 ms stand
        // alone. A wait that times out is an outcome and not an error: the frame is filled and
        // nothing is thrown.
        library.wait_answer = vexa_wait{0, 0, 0, 0, c.outcome, 300, 7};
        const vesperline::Waited waited = connection.wait_until_settled(
            frame, milliseconds(250), std::chrono::seconds(2), 1, milliseconds(50));
        EXPECT_EQ(take_lines(), (std::vector<std::string>{"wait_region 1 0,0 4x2 f1 s1 stride0 r1 32 until1 "
                                                          "settle250 interval50 timeout2000"}));
        EXPECT_EQ(waited.outcome, c.expected);
        EXPECT_EQ(waited.elapsed, milliseconds(300));
        EXPECT_EQ(waited.captures, 7);
    }

    // No outcome has this number. The header must reject it, not hand the caller an enum value
    // that no switch expects.
    library.wait_answer.outcome = 9;
    expect_error([&] { (void)connection.wait_for_change(frame, milliseconds(10)); }, Result::rejected,
                 "vexa_wait_region");
    // A call that timed out is a failure and is thrown, in contrast to the wait above that ended
    // without a change. The result RESULT_TIMED_OUT and the outcome VEXA_WAITED_TIMED_OUT must not
    // be confused.
    library.region_result = RESULT_TIMED_OUT;
    expect_error([&] { (void)connection.wait_for_change(frame, milliseconds(10)); }, Result::timed_out,
                 "vexa_wait_region");
}

TEST_F(Header, AWaitRefusesTimesTheLibraryCannotTakeBeforeAnyCall) {
    Connection connection = connect();
    Frame frame;
    // 2147483648 ms, the first value that an int32_t can't hold. The sum is made in 64 bits, as it
    // would overflow in 32.
    const milliseconds too_long(int64_t{INT32_MAX} + 1);
    struct Case {
        std::function<void()> call;
        const char* what;
    };
    // Each message names the function that was called and the argument at fault, so the timeout,
    // the interval and the settle time are told apart although the same limits apply to them.
    const Case cases[] = {
        {[&] { (void)connection.wait_for_change(frame, milliseconds(-1)); },
         "wait_for_change: a negative timeout: RESULT_INVALID_ARGUMENT"},
        {[&] { (void)connection.wait_for_change(frame, too_long); },
         "wait_for_change: a timeout longer than 2^31 - 1 ms: RESULT_INVALID_ARGUMENT"},
        {[&] { (void)connection.wait_for_change(frame, milliseconds(1), 0, milliseconds(-5)); },
         "wait_for_change: a negative interval: RESULT_INVALID_ARGUMENT"},
        {[&] { (void)connection.wait_until_settled(frame, milliseconds(-1), milliseconds(1)); },
         "wait_until_settled: a negative settle time: RESULT_INVALID_ARGUMENT"},
        {[&] { (void)connection.wait_until_settled(frame, too_long, milliseconds(1)); },
         "wait_until_settled: a settle time longer than 2^31 - 1 ms: RESULT_INVALID_ARGUMENT"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": nothing was thrown";
        } catch (const Error& error) {
            EXPECT_STREQ(error.what(), c.what);
        }
    }
    EXPECT_TRUE(take_lines().empty());
}

}  // namespace

TEST(HeaderVersion, TheNamesLiveInTheVersionedNamespaceOfTheHeadersVersion) {
    // The plain name and the one with the version must be the same type. A new version has to
    // change the namespace, the two numbers and the text together. The first two lines stop the
    // build if one is forgotten, the last fails when the test runs.
    static_assert(std::is_same_v<vesperline::Connection, vesperline::v0_2::Connection>);
    static_assert(VESPERLINE_HEADER_VERSION_MAJOR == 0 && VESPERLINE_HEADER_VERSION_MINOR == 2);
    EXPECT_STREQ(VESPERLINE_HEADER_VERSION, "0.2.0");
}

// --- the image search -----------------------------------------------------------

TEST_F(Header, FindPassesTheTemplateAndGivesTheMatchesTheLibraryWrote) {
    Connection connection = connect();
    const uint8_t pixels[4 * 2] = {};
    const uint8_t mask[4 * 2] = {1};
    vesperline::Image image;
    image.width = 4;
    image.height = 2;
    image.format = Format::grey;
    image.pixels = pixels;
    image.mask = mask;
    vesperline::Found found = connection.find(image, 0.9, 5, 1, Region{2, 3, 40, 30}, 2);
    EXPECT_EQ(take_lines(),
              (std::vector<std::string>{"find_image 7 1 size" + std::to_string(sizeof(vexa_search)) +
                                        " 2,3 40x30 s2 image 4x2 f4 stride0 mask1 alpha0 t0.900000 "
                                        "capacity5"}));
    EXPECT_TRUE(found.found);
    EXPECT_EQ(found.best.x, 10);
    EXPECT_EQ(found.best.y, 20);
    EXPECT_EQ(found.best.width, 4);
    EXPECT_DOUBLE_EQ(found.best.score, 0.95);
    ASSERT_EQ(found.matches.size(), 2u);
    EXPECT_EQ(found.matches[1].x, 30);
    EXPECT_DOUBLE_EQ(found.matches[1].score, 0.91);

    // The best alone, above the threshold or not.
    found = connection.find(image, 0.99);
    EXPECT_FALSE(found.found);
    EXPECT_TRUE(found.matches.empty());
    (void)take_lines();

    // A library that tells of more matches than it had room for, a refusal, a failure.
    library.matches_told = 9;
    expect_error([&] { (void)connection.find(image, 0.9, 3); }, Result::rejected, "vexa_find_image",
                 "vexa_find_image: the library told of 9 matches for room of 3: RESULT_REJECTED");
    library.matches_told = 2;
    library.find_result = RESULT_INVALID_ARGUMENT;
    expect_error([&] { (void)connection.find(image); }, Result::invalid_argument, "vexa_find_image");
    library.find_result = RESULT_TIMED_OUT;
    expect_error([&] { (void)connection.find(image); }, Result::timed_out, "vexa_find_image");

    vesperline::Functions older = fake_table();
    older.find_image = nullptr;
    Connection old(L"C:\\emulator", 0, older);
    expect_error([&] { (void)old.find(image); }, Result::invalid_argument, "find",
                 "find: the library has no vexa_find_image: RESULT_INVALID_ARGUMENT");
}
