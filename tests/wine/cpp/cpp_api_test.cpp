// The C++ API over the import library, against fake services in this
// process: the input lines each gesture sends and when they arrive, frames
// against the C function's, display lookup, the one error convention, call
// deadlines against services that hold their answers back, gestures
// stopped from another thread, and region frames, change reports and waits
// against a reference conversion of the whole frame.
#include <gtest/gtest.h>
#include <windows.h>
#include <rpc.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_emulator.h"
#include "gate.h"
#include "rpc/interfaces.h"
#include "support.h"
#include "timed_arrivals.h"
#include "vesperline.hpp"

using testing_support::Arrival;
using testing_support::Gate;
using testing_support::kEarlyArrival;
using testing_support::kLateArrival;
using testing_support::timed;
using testing_support::TimedArrivals;
using vesperline::Connection;
using vesperline::Error;
using vesperline::Point;
using vesperline::Result;
using vesperline::StopSource;
using vesperline::fake::FakeEmulator;
using vesperline::fake::Request;
using vesperline::fake::Script;
using vesperline::fake::Service;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Fills the section with bytes that depend on position and display, so a frame of another display
// does not match. For display 2, byte 0 is 14 and byte 1 is 45. The term i * 31 alone repeats
// every 256 bytes; the shift adds 1 from byte 2048 on, so data displaced by some rows shows up
// too.
void draw(uint8_t* section, size_t size, int32_t, int32_t, int32_t display_id) {
    for (size_t i = 0; i < size; ++i) section[i] = static_cast<uint8_t>(i * 31 + display_id * 7 + (i >> 11));
}

// A served instance and a Connection to it; input lines are timed as they
// arrive.
class Instance {
public:
    explicit Instance(Script script = Script()) : name_(testing_support::unique_instance_name("cpp")) {
        install_.add_instance(0, name_);
        script = timed(arrivals_, script);
        script.renderer = draw;
        FakeEmulator::instance().serve(name_, script);
    }
    Connection connect() const { return Connection(install_.path(), 0); }
    std::vector<Arrival> take_arrivals() { return arrivals_->take(); }
    std::vector<std::string> take_lines() { return arrivals_->take_lines(); }
    template <class Change>
    void update(Change change) {
        FakeEmulator::instance().update(name_, change);
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    testing_support::InstallDir install_;
    std::shared_ptr<TimedArrivals> arrivals_ = std::make_shared<TimedArrivals>();
};

// The leading 0 is the display, so this helper fits gestures on display 0. The point {10, 20}
// gives 0:SLOTPRESS:1:1:1:1:10:20 and a newline.
std::string press(Point p) {
    return "0:SLOTPRESS:1:1:1:1:" + std::to_string(p.x) + ":" + std::to_string(p.y) + "\n";
}
const char kRelease[] = "0:SLOTRELEASE:1\n";
// The slot is the finger's id plus 11 and is written twice: finger 3 at {5, 6} gives
// 0:SLOTMULTIPRESS:14:14:5:6 and a newline.
std::string finger_press(int32_t finger, Point p) {
    std::string slot = std::to_string(finger + 11);
    return "0:SLOTMULTIPRESS:" + slot + ":" + slot + ":" + std::to_string(p.x) + ":" + std::to_string(p.y) +
           "\n";
}
// Uses the same offset of 11 as finger_press(), so the release names the slot that was pressed.
std::string finger_release(int32_t finger) {
    return "0:SLOTMULTIRELEASE:" + std::to_string(finger + 11) + "\n";
}

// The first `steps` + 1 groups of `lines_per_step` lines are due evenly from
// `start` to `duration` after it; the lines after them (the releases) at
// `duration`.
void expect_spacing(const std::vector<Arrival>& arrivals, Clock::time_point start, size_t steps,
                    size_t lines_per_step, Clock::duration duration) {
    ASSERT_FALSE(arrivals.empty());
    const size_t timed = (steps + 1) * lines_per_step;
    for (size_t i = 0; i < arrivals.size(); ++i) {
        Clock::duration due = duration;
        if (i < timed)
            due = steps ? duration * static_cast<int64_t>(i / lines_per_step) / static_cast<int64_t>(steps)
                        : Clock::duration::zero();
        auto offset = arrivals[i].at - start;
        EXPECT_GE(offset, due - kEarlyArrival) << "line " << i << ": " << arrivals[i].line;
        EXPECT_LE(offset, due + kLateArrival) << "line " << i << ": " << arrivals[i].line;
    }
}

TEST(CppApi, TapKeyPressAndTextSendTheirLines) {
    Instance instance;
    Connection connection = instance.connect();
    connection.tap({10, 20});
    connection.key_press(66, 1);
    // Finger 3 uses slot 14 in both lines, while the tap before it uses the plain press and
    // release without a finger's slot.
    connection.finger_down(3, {5, 6});
    connection.finger_up(3);
    EXPECT_EQ(instance.take_lines(),
              (std::vector<std::string>{press({10, 20}), kRelease, "1:KBDPR:66:1\n", "1:KBDRL:66:0\n",
                                        finger_press(3, {5, 6}), finger_release(3)}));
    // The last two bytes are one character in UTF-8; they have to arrive unchanged and not be
    // converted to another code page.
    connection.text("h\xc3\xa9");
    const std::string payload = "TEXT:h\xc3\xa9";
    size_t sent = 0;
    for (const Request& request : FakeEmulator::instance().requests(instance.name())) {
        const std::string bytes(request.bytes.begin(), request.bytes.end());
        // The payload is searched for inside the request because the counts and other arguments
        // surround it. Counting the matches also catches a text that is sent twice.
        if (request.service == Service::renderer && request.opnum == vesperline::kRendererCommand)
            sent += bytes.find(payload) != std::string::npos;
    }
    EXPECT_EQ(sent, 1u) << "the text's UTF-8 bytes, once";
}

TEST(CppApi, GeometryIsTheRenderersAndATapFollowsTheDisplayAsItTurns) {
    Instance instance;
    Connection connection = instance.connect();
    const vesperline::Geometry upright = connection.geometry();
    EXPECT_EQ(upright.width, 540);
    EXPECT_EQ(upright.height, 960);
    EXPECT_EQ(upright.rotation, 0.0f);
    instance.update([](Script& s) {
        s.width = 960;
        s.height = 540;
        s.rotation = 270.0f;
    });
    const vesperline::Geometry turned = connection.geometry();
    EXPECT_EQ(turned.width, 960);
    EXPECT_EQ(turned.height, 540);
    EXPECT_EQ(turned.rotation, 270.0f);
    connection.tap({100, 200});
    EXPECT_EQ(instance.take_lines(), (std::vector<std::string>{press({200, 860}), kRelease}));
}

TEST(CppApi, SwipeMovesEvenlyOverItsDurationThenReleases) {
    Instance instance;
    Connection connection = instance.connect();
    // Read just before the call, because the due times are counted from the gesture's start and
    // not from the first line's arrival.
    const Clock::time_point start = Clock::now();
    connection.swipe({0, 0}, {150, 300}, milliseconds(300));
    std::vector<Arrival> arrivals = instance.take_arrivals();
    // One step per 20 ms makes 15 steps, hence 16 presses, including both end points, and one
    // release.
    const size_t steps = 300 / 20;
    ASSERT_EQ(arrivals.size(), steps + 2);
    // Each step moves by 10 across and 20 down, so the press at i = 5 is at {50, 100} and the last
    // one is exactly at the swipe's end.
    for (size_t i = 0; i <= steps; ++i)
        EXPECT_EQ(arrivals[i].line,
                  press({static_cast<int32_t>(150 * i / steps), static_cast<int32_t>(300 * i / steps)}));
    EXPECT_EQ(arrivals.back().line, kRelease);
    expect_spacing(arrivals, start, steps, 1, milliseconds(300));
}

TEST(CppApi, ASlowServiceDoesNotLengthenAGesture) {
    Script slow;
    slow.observer = [](const Request&) { std::this_thread::sleep_for(milliseconds(8)); };
    Instance instance(slow);
    Connection connection = instance.connect();
    const Clock::time_point start = Clock::now();
    connection.swipe({0, 0}, {100, 0}, milliseconds(300));
    EXPECT_LE(Clock::now() - start, milliseconds(300) + kLateArrival);
    EXPECT_GE(Clock::now() - start, milliseconds(300));
}

TEST(CppApi, LongPressAndDragHoldAndFollowTheirPaths) {
    Instance instance;
    Connection connection = instance.connect();
    Clock::time_point start = Clock::now();
    connection.long_press({40, 50}, milliseconds(250));
    std::vector<Arrival> held = instance.take_arrivals();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].line, press({40, 50}));
    EXPECT_EQ(held[1].line, kRelease);
    // With zero steps there is one press, due at once, and the release is due at the full 250 ms.
    expect_spacing(held, start, 0, 1, milliseconds(250));

    // Four points make three equal intervals whatever their distances: the presses are due at 0,
    // 50, 100 and 150 ms, and the release follows at 150 ms without a further interval.
    const std::vector<Point> path = {{0, 0}, {10, 40}, {90, 40}, {90, 0}};
    start = Clock::now();
    connection.drag(path, milliseconds(150));
    std::vector<Arrival> dragged = instance.take_arrivals();
    ASSERT_EQ(dragged.size(), path.size() + 1);
    for (size_t i = 0; i < path.size(); ++i) EXPECT_EQ(dragged[i].line, press(path[i]));
    EXPECT_EQ(dragged.back().line, kRelease);
    expect_spacing(dragged, start, path.size() - 1, 1, milliseconds(150));
}

TEST(CppApi, PinchMovesTwoFingersSymmetricallyAndReleasesBoth) {
    Instance instance;
    Connection connection = instance.connect();
    const Point centre{270, 480};
    const Clock::time_point start = Clock::now();
    connection.pinch(centre, vesperline::PinchRadii{40, 200}, milliseconds(200));
    std::vector<Arrival> arrivals = instance.take_arrivals();
    const size_t steps = 200 / 20;
    // Eleven positions for two fingers and one release for each make 24 lines.
    ASSERT_EQ(arrivals.size(), 2 * (steps + 1) + 2);
    for (size_t i = 0; i <= steps; ++i) {
        // The radius grows evenly from 40 to 200. At i = 5 it is 120, which puts finger 1 at x =
        // 150 and finger 2 at x = 390, both on the centre's row.
        int32_t radius = static_cast<int32_t>(40 + 160 * static_cast<int64_t>(i) / steps);
        EXPECT_EQ(arrivals[2 * i].line, finger_press(1, {centre.x - radius, centre.y})) << i;
        EXPECT_EQ(arrivals[2 * i + 1].line, finger_press(2, {centre.x + radius, centre.y})) << i;
    }
    // The fingers are released in the order in which they were pressed.
    EXPECT_EQ(arrivals[arrivals.size() - 2].line, finger_release(1));
    EXPECT_EQ(arrivals.back().line, finger_release(2));
    expect_spacing(arrivals, start, steps, 2, milliseconds(200));
}

TEST(CppApi, FingerPathsUseTheirOwnIds) {
    Instance instance;
    Connection connection = instance.connect();
    // The lines are interleaved by step: the first point of every finger, then the second, then
    // the releases. Ids 7 and 4 are given in descending order to show that the list's order counts
    // and not the ids'.
    connection.move_fingers({{7, {{1, 1}, {2, 2}}}, {4, {{9, 9}, {8, 8}}}}, milliseconds(40));
    EXPECT_EQ(
        instance.take_lines(),
        (std::vector<std::string>{finger_press(7, {1, 1}), finger_press(4, {9, 9}), finger_press(7, {2, 2}),
                                  finger_press(4, {8, 8}), finger_release(7), finger_release(4)}));
    try {
        // One path has a single point and the other has two, so there is no common number of
        // steps.
        connection.move_fingers({{1, {{1, 1}}}, {2, {{1, 1}, {2, 2}}}}, milliseconds(0));
        ADD_FAILURE() << "paths of different lengths were accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), vesperline::Result::invalid_argument);
    }
    // The lengths are checked before anything is pressed, so the refused call leaves no line and
    // needs no release.
    EXPECT_TRUE(instance.take_lines().empty());
}

TEST(CppApi, AGestureWithAFingerOutside1To10IsRefusedWithNothingSent) {
    Instance instance;
    Connection connection = instance.connect();
    try {
        // The library checks every step before the first is sent.
        connection.move_fingers({{1, {{1, 1}, {2, 2}}}, {11, {{5, 5}, {6, 6}}}, {3, {{9, 9}, {8, 8}}}},
                                milliseconds(0));
        ADD_FAILURE() << "finger 11 was accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), vesperline::Result::invalid_argument);
        EXPECT_EQ(error.function(), "vexa_play_gesture");
    }
    EXPECT_TRUE(instance.take_lines().empty());
}

TEST(CppApi, AFrameEqualsTheCFunctionsAndItsBufferIsReused) {
    Instance instance;
    Connection connection = instance.connect();
    vesperline::Frame frame;
    // The frame starts out empty, so this capture sets its dimensions and allocates its buffer.
    connection.capture(frame, 2);
    ASSERT_EQ(frame.width(), 540);
    ASSERT_EQ(frame.height(), 960);
    ASSERT_EQ(frame.size(), 540u * 960u * 4u);

    // The same display is captured through the C function on the same handle. Both buffers can be
    // compared byte for byte because the fake draws one fixed picture per display.
    std::vector<uint8_t> direct(frame.size());
    int32_t width = 0, height = 0;
    ASSERT_EQ(vexa_capture_display(connection.handle(), 2, static_cast<int32_t>(direct.size()), &width,
                                   &height, direct.data()),
              RESULT_OK);
    EXPECT_EQ(std::memcmp(frame.data(), direct.data(), direct.size()), 0);
    // The last row starts at byte 2,071,440, which shows that rows are packed with no padding
    // between them.
    EXPECT_EQ(std::memcmp(frame.row(959), direct.data() + 959 * 540 * 4, 540 * 4), 0);

    // The pointer is kept to show that later captures of the same size write into the same memory.
    // This matters to callers who capture in a loop.
    const uint8_t* buffer = frame.data();
    for (int i = 0; i < 5; ++i) connection.capture(frame, 2);
    EXPECT_EQ(frame.data(), buffer) << "the buffer was allocated anew";
    EXPECT_EQ(frame.capacity(), frame.size());
}

TEST(CppApi, AFrameLargerThanItsBufferIsCapturedWhole) {
    Instance instance;
    Connection connection = instance.connect();
    vesperline::Frame frame;
    // Room for 64 bytes is far less than the 2,073,600 that the frame takes, so the capture has to
    // enlarge the buffer and still deliver every byte.
    frame.reserve(64);
    connection.capture(frame);
    ASSERT_EQ(frame.size(), 540u * 960u * 4u);
    std::vector<uint8_t> expected(frame.size());
    // Display 0 is what capture() takes when no display is given.
    draw(expected.data(), expected.size(), 540, 960, 0);
    EXPECT_EQ(std::memcmp(frame.data(), expected.data(), expected.size()), 0);
}

TEST(CppApi, DisplayLookupTellsNoDisplayFromAFailedCall) {
    Script script;
    // Any lookup whose argument contains the word known gets display 3; every other one gets -1,
    // the service's answer for an app that is on no display.
    script.answer = [](std::string_view argument) {
        return argument.find("known") != argument.npos ? "3" : "-1";
    };
    Instance instance(script);
    Connection connection = instance.connect();
    EXPECT_EQ(connection.display_id("com.known"), std::optional<int32_t>(3));
    // The answer -1 is a successful call with no display, so it becomes an empty optional and not
    // an exception.
    EXPECT_EQ(connection.display_id("com.other", 1), std::nullopt);

    // Both services now fail, so neither can supply an answer. The same lookup that gave 3 has to
    // throw, since an empty optional would wrongly say that the app is on no display.
    instance.update([](Script& s) {
        s.renderer_fault = RPC_S_SERVER_UNAVAILABLE;
        s.shell_fault = RPC_S_SERVER_UNAVAILABLE;
    });
    try {
        (void)connection.display_id("com.known");
        ADD_FAILURE() << "a failed call gave an answer";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), vesperline::Result::rpc_failed);
        EXPECT_STREQ(error.function(), "vexa_find_display");
    }
}

TEST(CppApi, FailuresThrowTheResultCodeAndTheFunctionsName) {
    Script script;
    // With these two results at 0 the fake refuses captures and input lines, which the library
    // reports as rejected.
    script.capture_result = 0;
    script.input_result = 0;
    Instance instance(script);
    Connection connection = instance.connect();
    struct Case {
        std::function<void()> call;
        vesperline::Result code;
        const char* function;
    };
    // The expected name tells where the failure arose: a C function's name where such a call
    // failed, but the method's own name for swipe and display_id. A capture, a refused press, bad
    // arguments and a missing installation all go through the same exception type.
    const Case cases[] = {
        {[&] { (void)connection.capture(); }, vesperline::Result::rejected, "vexa_capture_display"},
        {[&] {
             // A tap is a press and a release; the error has to name the press, which is the first
             // to be refused.
             connection.tap({1, 1});
         },
         vesperline::Result::rejected, "vexa_input_event_touch_down"},
        {[&] {
             connection.finger_down(11, {1, 1});
         },
         vesperline::Result::invalid_argument, "vexa_input_event_finger_touch_down"},
        {[&] {
             connection.swipe({0, 0}, {1, 1}, milliseconds(-1));
         },
         vesperline::Result::invalid_argument, "swipe"},
        {[&] { (void)connection.display_id("x", -1); }, vesperline::Result::invalid_argument, "display_id"},
        {[&] { Connection(L"C:\\no\\such\\install", 0); }, vesperline::Result::no_connection, "vexa_open"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.function << " did not throw";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), c.code) << c.function;
            // Compares the characters and not the pointers, so the name may be stored anywhere.
            EXPECT_STREQ(error.function(), c.function);
            EXPECT_NE(std::string(error.what()).find(c.function), std::string::npos) << error.what();
        }
    }
}

TEST(CppApi, AConnectionIsMovedAndDisconnectsOnce) {
    Instance instance;
    // Declared outside the block so that the number can still be tried after both objects are
    // gone.
    int32_t handle = 0;
    {
        Connection first = instance.connect();
        handle = first.handle();
        Connection second = std::move(first);
        // The source of a move is left with handle 0, so its destructor has nothing to disconnect
        // and the handle has one owner.
        EXPECT_EQ(first.handle(), 0);
        EXPECT_EQ(second.handle(), handle);
        second.tap({1, 2});
    }
    int32_t width = 0, height = 0;
    // The old number is refused as no connection, which shows that the second object's destructor
    // closed it.
    EXPECT_EQ(vexa_capture_display(handle, 0, 0, &width, &height, nullptr), RESULT_NO_CONNECTION);
}

TEST(CppApi, TwoConnectionsToOneInstanceAreIndependent) {
    Instance instance;
    Connection kept = instance.connect();
    {
        Connection scoped = instance.connect();
        // Two Connection objects to one instance have handles of their own, so destroying one
        // cannot close the other.
        EXPECT_NE(scoped.handle(), kept.handle());
        scoped.set_call_timeout(milliseconds(5000));
        // Each connection now holds one thing down, a finger here and a key there, so a release
        // that ignored ownership would send a line for both.
        scoped.finger_down(2, {3, 3});
        kept.key_down(66);
        // What one pressed, the other's release_all leaves alone.
        (void)instance.take_lines();
        scoped.release_all();
        EXPECT_EQ(instance.take_lines(), (std::vector<std::string>{finger_release(2)}));
    }
    // The scoped one is gone; the kept one captures and taps as before.
    const vesperline::Frame frame = kept.capture();
    EXPECT_EQ(frame.width(), 540);
    kept.tap({5, 6});
    kept.release_all();
    // Key 66 comes up here because the other connection's release_all() left it down. The tap had
    // already released its press, so no second slot release follows.
    EXPECT_EQ(instance.take_lines(), (std::vector<std::string>{press({5, 6}), kRelease, "0:KBDRL:66:0\n"}));
}

TEST(CppApi, InstancesListsEachInstanceAndWhetherItAnswers) {
    testing_support::InstallDir dir;
    const std::string running = testing_support::unique_instance_name("cpp_list");
    FakeEmulator::instance().serve(running, Script());
    // The indexes 0 and 2 leave a gap, which shows that the listing reports an instance's own
    // index and not its position in the list.
    dir.add_instance(0, running);
    // Installed but not served: it has to be listed all the same, with neither service answering.
    dir.add_instance(2, testing_support::unique_instance_name("cpp_list_stopped"));
    const std::vector<vesperline::InstanceInfo> found = vesperline::instances(dir.path(), milliseconds(500));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].index, 0);
    EXPECT_EQ(found[0].name, running);
    EXPECT_EQ(found[0].folder, std::filesystem::path(dir.path() + L"\\vms\\box-0"));
    EXPECT_TRUE(found[0].renderer_answers && found[0].shell_answers);
    EXPECT_EQ(found[0].display_width, 540);
    EXPECT_EQ(found[1].index, 2);
    EXPECT_FALSE(found[1].renderer_answers || found[1].shell_answers);
    try {
        (void)vesperline::instances(dir.path() + L"\\vms\\box-0");
        ADD_FAILURE() << "a folder without vms was listed";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), Result::no_connection);
        EXPECT_STREQ(error.function(), "vexa_list_instances");
    }
}

// --- deadlines and stops ---------------------------------------------------

constexpr milliseconds kDeadline{200};

TEST(CppApi, ACallPastItsDeadlineThrowsTimedOutInTimeAndTheConnectionServesAgain) {
    Gate gate;
    Service held = Service::renderer;
    Script script;
    script.answer = [](std::string_view) { return "-1"; };  // the app is on no display
    script.observer = gate.observer([&](const Request& request) { return request.service == held; });
    Instance instance(script);
    Connection connection = instance.connect();
    connection.set_call_timeout(kDeadline);
    struct Case {
        const char* function;
        Service held;
        std::function<void()> call;
        std::vector<std::string> lines;  // the input lines that arrive, held or not
        int deadlines;                   // how many calls wait out their deadline
    };
    const Case cases[] = {
        {"vexa_capture_display", Service::renderer, [&] { (void)connection.capture(); }, {}, 1},
        // The release of a press that timed out waits for the press within
        // its own deadline, and is not made when the press outlasts it.
        {"vexa_input_event_touch_down",
         Service::shell,
         [&] {
             connection.tap({3, 4});
         },
         {press({3, 4})},
         2},
        // The lookup's own timeout, although the renderer still answers.
        {"vexa_find_display", Service::shell, [&] { (void)connection.display_id("com.example"); }, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        held = c.held;
        gate.close();
        const Clock::time_point start = Clock::now();
        try {
            c.call();
            ADD_FAILURE() << "no timeout";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), Result::timed_out) << error.what();
            EXPECT_STREQ(error.function(), c.function);
        }
        const Clock::duration took = Clock::now() - start;
        EXPECT_GE(took, kDeadline * c.deadlines - kEarlyArrival);
        EXPECT_LE(took, kDeadline * c.deadlines + kLateArrival);
        gate.let_through();
        EXPECT_EQ(instance.take_lines(), c.lines);
    }
    EXPECT_EQ(connection.capture().width(), 540);
    EXPECT_EQ(connection.display_id("com.example"), std::nullopt);
    connection.tap({5, 6});
    EXPECT_EQ(instance.take_lines(), (std::vector<std::string>{press({5, 6}), kRelease}));
}

TEST(CppApi, AStopFromAnotherThreadEndsAGestureWithWhatItPressedReleased) {
    Instance instance;
    Connection connection = instance.connect();
    struct Case {
        const char* gesture;
        std::function<void(const vesperline::StopToken&)> call;
        std::vector<std::string> releases;
    };
    const Case cases[] = {
        {"pinch",
         [&](const vesperline::StopToken& stop) {
             connection.pinch({270, 480}, {40, 200}, std::chrono::seconds(20), 0, {1, 2}, stop);
         },
         {finger_release(1), finger_release(2)}},
        {"long_press",
         [&](const vesperline::StopToken& stop) {
             connection.long_press({40, 50}, std::chrono::seconds(20), 0, stop);
         },
         {kRelease}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gesture);
        StopSource source;
        const Clock::time_point start = Clock::now();
        std::thread stopper([source] {
            std::this_thread::sleep_for(milliseconds(150));
            source.request_stop();
        });
        try {
            c.call(source.token());
            ADD_FAILURE() << "not stopped";
        } catch (const Error& error) {
            EXPECT_EQ(error.code(), Result::stopped) << error.what();
            EXPECT_STREQ(error.function(), c.gesture);
        }
        stopper.join();
        const Clock::duration took = Clock::now() - start;
        EXPECT_GE(took, milliseconds(150));
        EXPECT_LE(took, milliseconds(150) + kLateArrival) << "the 20 s gesture was not woken";
        const std::vector<std::string> lines = instance.take_lines();
        ASSERT_GT(lines.size(), c.releases.size());
        const std::vector<std::string> ending(lines.end() - static_cast<std::ptrdiff_t>(c.releases.size()),
                                              lines.end());
        EXPECT_EQ(ending, c.releases);
        for (size_t i = 0; i + c.releases.size() < lines.size(); ++i)
            EXPECT_EQ(lines[i].find("RELEASE"), std::string::npos) << lines[i];
    }
}

// --- region frames --------------------------------------------------------

// The rectangle of a whole BGRA frame in `format`, scaled down by `scale`
// (the rounded mean of each block), as the library is to copy it.
std::vector<uint8_t> reference(const vesperline::Frame& whole, vesperline::Region r,
                               vesperline::Format format, int32_t scale) {
    std::vector<uint8_t> out;
    const uint32_t count = static_cast<uint32_t>(scale * scale);
    // Columns and rows that do not fill a whole block are dropped: a rectangle of 31x13 at scale 2
    // gives 15x6, leaving out its last column and row.
    for (int32_t y = 0; y < r.height / scale; ++y)
        for (int32_t x = 0; x < r.width / scale; ++x) {
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int32_t dy = 0; dy < scale; ++dy)
                for (int32_t dx = 0; dx < scale; ++dx) {
                    // The rectangle's corner, the block and the pixel within it are added up in
                    // whole-frame coordinates. For a corner at x = 101, scale 3, block 1 and dx =
                    // 2, the column is 106.
                    const uint8_t* p = whole.row(r.y + y * scale + dy) + (r.x + x * scale + dx) * 4;
                    for (int c = 0; c < 4; ++c) sum[c] += p[c];
                }
            // Half the count is added so that the division rounds to the nearest value, with
            // halves going up: at scale 2 a sum of 10 is a mean of 2.5 and gives 3.
            uint32_t b = (sum[0] + count / 2) / count, g = (sum[1] + count / 2) / count,
                     red = (sum[2] + count / 2) / count, a = (sum[3] + count / 2) / count;
            const auto put = [&out](std::initializer_list<uint32_t> bytes) {
                for (uint32_t v : bytes) out.push_back(static_cast<uint8_t>(v));
            };
            switch (format) {
                case vesperline::Format::bgra:
                    put({b, g, red, a});
                    break;
                case vesperline::Format::rgba:
                    put({red, g, b, a});
                    break;
                case vesperline::Format::bgr:
                    put({b, g, red});
                    break;
                case vesperline::Format::rgb:
                    put({red, g, b});
                    break;
                case vesperline::Format::grey:
                    // The weights add up to 256, so the shift by 8 brings the sum back to one
                    // byte, and 128 rounds it; white stays 255. The input is the means already
                    // rounded, so averaging after the conversion could give other values. Alpha
                    // plays no part.
                    put({(77 * red + 150 * g + 29 * b + 128) >> 8});
                    break;
            }
        }
    return out;
}

TEST(CppApi, ARegionFrameEqualsAReferenceConversionOfTheWholeFrameInEachFormatAndScale) {
    Instance instance;
    Connection connection = instance.connect();
    // Captured once as the source for every reference; this holds because the picture of display 1
    // does not change during the test.
    const vesperline::Frame whole = connection.capture(1);
    const vesperline::Region corner{101, 203, 31, 13};  // a rest of columns and rows at every scale
    // One frame serves all twenty combinations, so its buffer also has to follow each change of
    // format and size.
    vesperline::Frame frame;
    for (vesperline::Format format :
         {vesperline::Format::bgra, vesperline::Format::rgba, vesperline::Format::bgr,
          vesperline::Format::rgb, vesperline::Format::grey})
        for (int32_t scale = 1; scale <= 4; ++scale) {
            SCOPED_TRACE(std::to_string(static_cast<int>(format)) + " at 1/" + std::to_string(scale));
            frame.set_shape(corner, format, scale);
            connection.capture(frame, 1);
            // At scale 4 the rectangle of 31x13 becomes 7x3, while frame_width() still gives the
            // width of the whole picture.
            EXPECT_EQ(frame.width(), corner.width / scale);
            EXPECT_EQ(frame.height(), corner.height / scale);
            EXPECT_EQ(frame.frame_width(), 540);
            const std::vector<uint8_t> expected = reference(whole, corner, format, scale);
            ASSERT_EQ(frame.size(), expected.size());
            EXPECT_EQ(std::memcmp(frame.data(), expected.data(), expected.size()), 0);
        }
    // An empty region stands for the whole frame, and grey takes one byte per pixel.
    const vesperline::Frame grey = connection.capture(1, vesperline::Region{}, vesperline::Format::grey);
    EXPECT_EQ(grey.size(), 540u * 960u);
    const std::vector<uint8_t> expected = reference(whole, {0, 0, 540, 960}, vesperline::Format::grey, 1);
    EXPECT_EQ(std::memcmp(grey.data(), expected.data(), expected.size()), 0);
    try {
        (void)connection.capture(0, vesperline::Region{500, 0, 41, 10});
        ADD_FAILURE() << "a rectangle outside the frame was captured";
    } catch (const Error& error) {
        EXPECT_EQ(error.code(), Result::invalid_argument);
        EXPECT_STREQ(error.function(), "vexa_capture_region");
        EXPECT_STREQ(error.what(),
                     "vexa_capture_region: region 500,0 41x10 leaves the frame of 540x960: "
                     "RESULT_INVALID_ARGUMENT");
    }
}

TEST(CppApi, AChangeReportAndTheWaitsFollowWhatTheRendererDraws) {
    Instance instance;
    Connection connection = instance.connect();
    vesperline::Frame frame(vesperline::Region{100, 100, 200, 200}, vesperline::Format::rgb);
    const vesperline::Change first = connection.capture_changes(frame);
    EXPECT_FALSE(first.known) << "the first capture has nothing to compare with";
    EXPECT_FALSE(first.changed);
    const vesperline::Change again = connection.capture_changes(frame);
    EXPECT_TRUE(again.known);
    EXPECT_FALSE(again.changed) << "the renderer draws the same picture";

    // The picture stays: it settles, and no change comes.
    const vesperline::Waited settled =
        connection.wait_until_settled(frame, milliseconds(60), std::chrono::seconds(5), 0, milliseconds(10));
    EXPECT_EQ(settled.outcome, vesperline::WaitOutcome::settled);
    EXPECT_GE(settled.elapsed, milliseconds(60));
    EXPECT_GE(settled.captures, 2);
    const vesperline::Waited none = connection.wait_for_change(frame, milliseconds(100), 0, milliseconds(10));
    EXPECT_EQ(none.outcome, vesperline::WaitOutcome::timed_out);
    EXPECT_GE(none.elapsed, milliseconds(100));

    // A square drawn in the rectangle is the change, and its box.
    std::thread painter([&] {
        std::this_thread::sleep_for(milliseconds(100));
        instance.update([](Script& script) {
            script.renderer = [](uint8_t* section, size_t size, int32_t width, int32_t height,
                                 int32_t display) {
                draw(section, size, width, height, display);
                for (int32_t y = 150; y < 160; ++y)
                    for (int32_t x = 120; x < 140; ++x) std::memset(section + (y * width + x) * 4, 255, 4);
            };
        });
    });
    const vesperline::Waited changed =
        connection.wait_for_change(frame, std::chrono::seconds(5), 0, milliseconds(10));
    painter.join();
    EXPECT_EQ(changed.outcome, vesperline::WaitOutcome::changed);
    EXPECT_GE(changed.elapsed, milliseconds(100) - kEarlyArrival);
    EXPECT_TRUE(changed.change.changed);
    EXPECT_EQ(changed.change.box, (vesperline::Region{120, 150, 20, 10}));
    EXPECT_EQ(frame.pixel(20, 50).red, 255) << "the last capture stays in the frame";
}

}  // namespace
