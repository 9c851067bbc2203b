// What a handle pressed and vexa_release_all: the releases in the order of
// the presses, once each, only this handle's; and handles of vexa_open, each
// its own over the instance's one set of bindings and frame section.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connected_instance.h"
#include "rpc/interfaces.h"

using namespace device_testing;

namespace {

// The input lines among the requests, in order.
std::vector<std::vector<uint8_t>> input_lines(const std::vector<Request>& requests) {
    std::vector<std::vector<uint8_t>> lines;
    for (const Request& request : requests)
        if (request.service == vesperline::fake::Service::shell) lines.push_back(request.bytes);
    return lines;
}

std::vector<std::vector<uint8_t>> stubs(const std::vector<std::string>& lines) {
    std::vector<std::vector<uint8_t>> out;
    for (const std::string& line : lines) out.push_back(send_input_stub(line));
    return out;
}

int32_t opened(const ConnectedInstance& device) {
    return with_streams_silenced([&] { return vexa_open(device.install_path().c_str(), 0); });
}

}  // namespace

TEST(ReleaseAll, ReleasesWhatIsStillDownInTheOrderPressedOnceEach) {
    ConnectedInstance device("release_all");
    ASSERT_GT(device.handle, 0);
    const int32_t h = device.handle;
    ASSERT_EQ(vexa_input_event_touch_down(h, 0, 10, 20), RESULT_OK);
    ASSERT_EQ(vexa_input_event_finger_touch_down(h, 0, 1, 5, 5), RESULT_OK);
    ASSERT_EQ(vexa_input_event_finger_touch_down(h, 0, 3, 6, 6), RESULT_OK);
    ASSERT_EQ(vexa_input_event_key_down(h, 0, 66), RESULT_OK);
    ASSERT_EQ(vexa_input_event_finger_touch_down(h, 1, 2, 7, 7), RESULT_OK);
    ASSERT_EQ(vexa_input_event_touch_down(h, 0, 11, 21), RESULT_OK);  // a move: still one touch
    ASSERT_EQ(vexa_input_event_key_down(h, 0, 4), RESULT_OK);
    ASSERT_EQ(vexa_input_event_finger_touch_up(h, 0, 3), RESULT_OK);
    ASSERT_EQ(vexa_input_event_key_up(h, 0, 4), RESULT_OK);
    device.take_requests();

    EXPECT_EQ(vexa_release_all(h), RESULT_OK);
    EXPECT_EQ(input_lines(device.take_requests()), stubs({"0:SLOTRELEASE:1\n", "0:SLOTMULTIRELEASE:12\n",
                                                          "0:KBDRL:66:0\n", "1:SLOTMULTIRELEASE:13\n"}));
    // Nothing is down any more.
    EXPECT_EQ(vexa_release_all(h), RESULT_OK);
    EXPECT_TRUE(device.take_requests().empty());
    EXPECT_EQ(with_streams_silenced([] { return vexa_release_all(987654); }), RESULT_NO_CONNECTION);
}

TEST(ReleaseAll, EveryReleaseIsTriedAndTheFirstFailureIsTheResult) {
    ConnectedInstance device("release_all_failing");
    ASSERT_GT(device.handle, 0);
    const int32_t h = device.handle;
    ASSERT_EQ(vexa_input_event_key_down(h, 0, 29), RESULT_OK);
    ASSERT_EQ(vexa_input_event_key_down(h, 0, 30), RESULT_OK);
    // A press the instance refused is not down.
    device.update([](vesperline::fake::Script& s) { s.input_result = 0; });
    ASSERT_EQ(vexa_input_event_key_down(h, 0, 31), RESULT_REJECTED);
    device.take_requests();
    EXPECT_EQ(vexa_release_all(h), RESULT_REJECTED);
    EXPECT_EQ(input_lines(device.take_requests()), stubs({"0:KBDRL:29:0\n", "0:KBDRL:30:0\n"}));
    // The instance answered both: neither is held any more.
    device.update([](vesperline::fake::Script& s) { s.input_result = 1; });
    EXPECT_EQ(vexa_release_all(h), RESULT_OK);
    EXPECT_TRUE(device.take_requests().empty());
}

namespace {
// The lines a callback heard, each without its line feed.
struct HeardLines {
    std::mutex lock;
    std::vector<std::string> lines;
    static void __cdecl hear(void* context, int32_t, const char* line) {
        auto* heard = static_cast<HeardLines*>(context);
        std::lock_guard<std::mutex> hold(heard->lock);
        heard->lines.emplace_back(line);
    }
};
}  // namespace

// Seventy keys and all ten fingers down: every one of them is released.
TEST(ReleaseAll, ReleasesSeventyKeysAndTenFingers) {
    ConnectedInstance device("release_all_many");
    ASSERT_GT(device.handle, 0);
    const int32_t h = device.handle;
    std::vector<std::string> releases;
    for (int32_t key = 1; key <= 70; ++key) {
        ASSERT_EQ(vexa_input_event_key_down(h, 0, key), RESULT_OK);
        releases.push_back("0:KBDRL:" + std::to_string(key) + ":0\n");
    }
    for (int32_t finger = 1; finger <= 10; ++finger) {
        ASSERT_EQ(vexa_input_event_finger_touch_down(h, 0, finger, finger, finger), RESULT_OK);
        releases.push_back("0:SLOTMULTIRELEASE:" + std::to_string(finger + 11) + "\n");
    }
    device.take_requests();
    EXPECT_EQ(vexa_release_all(h), RESULT_OK);
    EXPECT_EQ(input_lines(device.take_requests()), stubs(releases));
}

// A press beyond the most a handle records is announced when it is made, and
// the release of everything answers RESULT_REJECTED with a line naming it.
TEST(ReleaseAll, APressTheRecordHasNoRoomForIsNeverLostSilently) {
    ConnectedInstance device("release_all_beyond");
    ASSERT_GT(device.handle, 0);
    const int32_t h = device.handle;
    HeardLines heard;
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_CALLBACK, HeardLines::hear, &heard), RESULT_OK);
    for (int32_t key = 1; key <= 258; ++key) ASSERT_EQ(vexa_input_event_key_down(h, 0, key), RESULT_OK);
    const std::vector<std::string> at_press = heard.lines;
    heard.lines.clear();
    device.take_requests();
    EXPECT_EQ(vexa_release_all(h), RESULT_REJECTED);
    const std::vector<std::string> at_release = heard.lines;
    heard.lines.clear();
    EXPECT_EQ(vexa_release_all(h), RESULT_OK);
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_STANDARD, nullptr, nullptr), RESULT_OK);

    EXPECT_EQ(at_press,
              (std::vector<std::string>{
                  "vexa_input_event_key_down: this handle already holds 256 presses, the most it records; "
                  "key 257 on display 0 is down but vexa_release_all cannot release it",
                  "vexa_input_event_key_down: this handle already holds 256 presses, the most it records; "
                  "key 258 on display 0 is down but vexa_release_all cannot release it"}));
    EXPECT_EQ(at_release,
              (std::vector<std::string>{"vexa_release_all: 2 presses beyond the 256 this handle records "
                                        "were not released, the first key 257 on display 0"}));
    EXPECT_EQ(input_lines(device.take_requests()).size(), 256u);
}

TEST(OpenedHandles, EachIsItsOwnAndClosingOneLeavesTheOthersWorking) {
    ConnectedInstance device("opened");
    ASSERT_GT(device.handle, 0);
    const int32_t first = opened(device), second = opened(device);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_NE(first, second);
    EXPECT_NE(first, device.handle);
    // vexa_connect still gives the instance's one connected handle.
    EXPECT_EQ(with_streams_silenced([&] { return vexa_connect(device.install_path().c_str(), 0); }),
              device.handle);
    // Neither open made a binding or asked the geometry again.
    EXPECT_TRUE(device.take_requests().empty());

    // What one pressed is its own.
    ASSERT_EQ(vexa_input_event_finger_touch_down(first, 0, 4, 1, 1), RESULT_OK);
    ASSERT_EQ(vexa_input_event_key_down(second, 0, 66), RESULT_OK);
    device.take_requests();
    EXPECT_EQ(vexa_release_all(second), RESULT_OK);
    EXPECT_EQ(input_lines(device.take_requests()), stubs({"0:KBDRL:66:0\n"}));
    // So is the change memory: what one handle saw, the other has not, so
    // its first region capture has nothing to compare with.
    vexa_region region{0, 0, 4, 4, VEXA_FORMAT_BGRA, 1, 0, 1};
    uint8_t pixels[64];
    vexa_region_info info{};
    ASSERT_EQ(vexa_capture_region(first, 0, &region, sizeof pixels, pixels, &info), RESULT_OK);
    ASSERT_EQ(vexa_capture_region(first, 0, &region, sizeof pixels, pixels, &info), RESULT_OK);
    EXPECT_NE(info.changed, VEXA_CHANGE_UNKNOWN);
    ASSERT_EQ(vexa_capture_region(second, 0, &region, sizeof pixels, pixels, &info), RESULT_OK);
    EXPECT_EQ(info.changed, VEXA_CHANGE_UNKNOWN);
    // And the deadline.
    ASSERT_EQ(vexa_set_call_timeout(second, 5000), RESULT_OK);

    // Closing the connected handle and one opened one leaves the last whole.
    device.disconnect();
    vexa_disconnect(first);
    EXPECT_EQ(with_streams_silenced([&] { return vexa_input_event_touch_down(first, 0, 1, 1); }),
              RESULT_NO_CONNECTION);
    std::vector<uint8_t> frame(kSectionSize);
    int32_t width = 0, height = 0;
    EXPECT_EQ(vexa_capture_display(second, 0, kSectionSize, &width, &height, frame.data()), RESULT_OK);
    EXPECT_EQ(width, 540);
    EXPECT_EQ(frame[0], vesperline::fake::pattern_byte(0, device.frames_drawn()));
    EXPECT_EQ(vexa_input_event_touch_down(second, 0, 3, 4), RESULT_OK);
    EXPECT_EQ(vexa_input_event_touch_up(second, 0), RESULT_OK);
    // A connect now shares the bindings the opened handle holds.
    device.take_requests();
    const int32_t again =
        with_streams_silenced([&] { return vexa_connect(device.install_path().c_str(), 0); });
    EXPECT_GT(again, second);
    EXPECT_TRUE(device.take_requests().empty());
    vexa_disconnect(again);
    vexa_disconnect(second);
    EXPECT_EQ(
        with_streams_silenced([&] { return vexa_capture_display(second, 0, 0, &width, &height, nullptr); }),
        RESULT_NO_CONNECTION);
}

// A connect that made bindings of its own while an open registered the same
// instance shares the open's: one owner, and one daily step.
TEST(OpenedHandles, AConnectRacingAnOpenLeavesOneOwnerOfTheInstance) {
    ConnectedInstance device("connect_racing_open");
    ASSERT_GT(device.handle, 0);
    device.disconnect();
    // The connect's geometry query waits until the open is done.
    HANDLE open_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> queries{0};
    device.update([&](vesperline::fake::Script& s) {
        s.on_capture = [&](const vesperline::wire::RendererCaptureRequest&) {
            if (queries++ == 0) WaitForSingleObject(open_done, 10000);
        };
    });
    HeardLines heard;
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_CALLBACK, HeardLines::hear, &heard), RESULT_OK);
    int32_t connected = 0;
    std::thread connecting([&] { connected = vexa_connect(device.install_path().c_str(), 0); });
    for (int waited = 0; queries == 0 && waited < 2000; ++waited) Sleep(5);
    const int32_t opened = vexa_open(device.install_path().c_str(), 0);
    SetEvent(open_done);
    connecting.join();
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_STANDARD, nullptr, nullptr), RESULT_OK);
    device.update([](vesperline::fake::Script& s) { s.on_capture = nullptr; });
    CloseHandle(open_done);
    ASSERT_GT(connected, 0);
    ASSERT_GT(opened, 0);
    EXPECT_EQ(queries, 2);

    int daily_steps = 0;
    for (const std::string& line : heard.lines)
        if (line == "connect same day" || line == "connect not same day") ++daily_steps;
    EXPECT_EQ(daily_steps, 1);
    // The connected handle shares the opened one's bindings: a later open
    // finds them, and closing the opened handle leaves the connected one working.
    vexa_disconnect(opened);
    int32_t width = 0, height = 0;
    EXPECT_EQ(vexa_capture_display(connected, 0, 0, &width, &height, nullptr), RESULT_OK);
    EXPECT_EQ(width, 540);
    vexa_disconnect(connected);
}

TEST(OpenedHandles, AnOpenOfAnInstanceNoHandleHoldsMakesItsBindingsAndItsLastCloseEndsThem) {
    ConnectedInstance device("opened_alone");
    ASSERT_GT(device.handle, 0);
    device.disconnect();
    device.take_requests();
    const int32_t first = opened(device);
    ASSERT_GT(first, 0);
    // The geometry query of a connection of its own.
    EXPECT_EQ(device.take_requests().size(), 1u);
    const int32_t second = opened(device);
    EXPECT_TRUE(device.take_requests().empty());
    vexa_disconnect(first);
    int32_t width = 0, height = 0;
    EXPECT_EQ(vexa_capture_display(second, 0, 0, &width, &height, nullptr), RESULT_OK);
    EXPECT_EQ(width, 540);
    vexa_disconnect(second);
    // With no handle left, a connect makes new bindings again.
    device.take_requests();
    device.connect();
    EXPECT_GT(device.handle, second);
}
