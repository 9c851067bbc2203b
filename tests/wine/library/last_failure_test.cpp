// vexa_last_failure tells the calling thread's last failed call apart beyond
// its result code: each kind of failure gives its reason and the line the
// library printed for it (or a sentence of the export's), a call that does
// not fail forgets it, the functions that only tell leave it, another
// thread's failure is not this thread's, and a call that a line callback makes
// leaves the failure of the call that printed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connected_instance.h"
#include "connection/capture_turn_section.h"

using namespace device_testing;

namespace {

struct Told {
    int32_t reason;
    std::string text;
};

Told last_failure() {
    char text[600] = {};
    const int32_t reason = vexa_last_failure(text, sizeof text);
    return {reason, text};
}

int32_t capture(int32_t handle, int32_t display_id = 0) {
    std::vector<uint8_t> pixels(kSectionSize);
    int32_t width = 0, height = 0;
    return vexa_capture_display(handle, display_id, kSectionSize, &width, &height, pixels.data());
}

}  // namespace

TEST(LastFailure, EachKindOfFailureGivesItsReasonAndItsLine) {
    ConnectedInstance device("reasons", Script());
    ASSERT_GT(device.handle, 0);
    const std::string name = device.name;
    struct Case {
        const char* what;
        std::function<int32_t()> call;
        int32_t result, reason;
        std::string says;  // the start of the sentence
    };
    const Case cases[] = {
        {"an unknown handle", [] { return capture(987654); }, RESULT_NO_CONNECTION,
         VEXA_FAILURE_NO_CONNECTION, "vexa_capture_display cannot find rpc connection"},
        {"a null width",
         [&] {
             int32_t height = 0;
             uint8_t pixel[4];
             return vexa_capture_display(device.handle, 0, 4, nullptr, &height, pixel);
         },
         RESULT_INVALID_ARGUMENT, VEXA_FAILURE_ARGUMENTS, "vexa_capture_display: its arguments were refused"},
        {"a region at scale 9",
         [&] {
             vexa_region region{0, 0, 0, 0, VEXA_FORMAT_BGRA, 9, 0, 0};
             vexa_region_info info{};
             return vexa_capture_region(device.handle, 0, &region, 0, nullptr, &info);
         },
         RESULT_INVALID_ARGUMENT, VEXA_FAILURE_ARGUMENTS, "scale 9"},
        {"a display the renderer does not have",
         [&] {
             device.update([](Script& s) { s.has_display = [](int32_t id) { return id != 9; }; });
             return with_streams_silenced([&] { return capture(device.handle, 9); });
         },
         RESULT_REJECTED, VEXA_FAILURE_REFUSED,
         "vexa_capture_display: the renderer refused to draw display 9 (a display it does not have"},
        {"a frame larger than the section",
         [&] {
             device.update([](Script& s) {
                 s.has_display = nullptr;
                 s.claimed_size = std::make_pair(1080, 1920);
             });
             return with_streams_silenced([&] { return capture(device.handle); });
         },
         RESULT_REJECTED, VEXA_FAILURE_FRAME_TOO_LARGE,
         "vexa_capture_display: the renderer drew a 1080x1920"},
        {"a renderer whose calls fail",
         [&] {
             device.update([](Script& s) {
                 s.claimed_size.reset();
                 s.renderer_fault = RPC_S_SERVER_UNAVAILABLE;
             });
             return with_streams_silenced([&] { return capture(device.handle); });
         },
         RESULT_RPC_FAILED, VEXA_FAILURE_GONE, "vexa_capture_display screencap rpc error: 1722"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.result);
        const Told told = last_failure();
        EXPECT_EQ(told.reason, c.reason);
        EXPECT_NE(told.text.find(c.says), std::string::npos) << told.text;
        EXPECT_EQ(told.text.find('\n'), std::string::npos) << "the sentence holds no line feed";
    }
    // A call that does not fail forgets the last failure.
    device.update([](Script& s) { s.renderer_fault = 0; });
    EXPECT_EQ(capture(device.handle), RESULT_OK);
    EXPECT_EQ(last_failure().reason, VEXA_FAILURE_NONE);
    EXPECT_EQ(last_failure().text, "");
}

TEST(LastFailure, ATurnNotGivenNamesItsHolderAndASilentServiceAndACallNotMadeAreApart) {
    HeldInstance held("reasons_held", Script(),
                      [](const Request& r) { return r.service == vesperline::fake::Service::shell; });
    ConnectedInstance& device = held.device;
    ASSERT_GT(device.handle, 0);
    vexa_set_call_timeout(device.handle, 200);

    vesperline::OpenedCaptureTurn opened = vesperline::open_capture_turn(device.name);
    ASSERT_TRUE(opened.turn);
    ASSERT_TRUE(opened.turn->acquire(vesperline::CaptureTurn::Clock::now() + std::chrono::seconds(1)).taken);
    EXPECT_EQ(with_streams_silenced([&] { return capture(device.handle); }), RESULT_TIMED_OUT);
    Told told = last_failure();
    EXPECT_EQ(told.reason, VEXA_FAILURE_TURN);
    EXPECT_NE(told.text.find("the capture turn of " + device.name + " was not given within 200 ms"),
              std::string::npos)
        << told.text;
    EXPECT_NE(told.text.find(std::to_string(GetCurrentProcessId())), std::string::npos) << told.text;
    opened.turn->release();

    // The shell holds its calls: the press times out, the release behind it is not made.
    EXPECT_EQ(with_streams_silenced([&] { return vexa_input_event_key_down(device.handle, 0, 66); }),
              RESULT_TIMED_OUT);
    told = last_failure();
    EXPECT_EQ(told.reason, VEXA_FAILURE_SILENT);
    EXPECT_EQ(told.text, "vexa_input_event_key_down timed out after 200 ms");
    EXPECT_EQ(with_streams_silenced([&] { return vexa_input_event_key_up(device.handle, 0, 66); }),
              RESULT_TIMED_OUT);
    told = last_failure();
    EXPECT_EQ(told.reason, VEXA_FAILURE_NOT_MADE);
    EXPECT_NE(told.text.find("vexa_input_event_key_up not made"), std::string::npos) << told.text;
    held.gate.open();
}

TEST(LastFailure, IsTheCallingThreadsOwnCutToTheRoomGivenAndLeftByTheFunctionsThatOnlyTell) {
    EXPECT_EQ(with_streams_silenced([] { return capture(987654); }), RESULT_NO_CONNECTION);
    // Another thread's calls leave this thread's failure alone.
    Told other{-1, ""};
    std::thread([&] {
        vexa_set_call_timeout(0, 0);
        other = last_failure();
    }).join();
    EXPECT_EQ(other.reason, VEXA_FAILURE_NONE);
    EXPECT_STREQ(vexa_result_name(RESULT_OK), "RESULT_OK");
    char refusal[8];
    vexa_region_refusal(refusal, sizeof refusal);

    char text[11];
    std::memset(text, 'x', sizeof text);
    EXPECT_EQ(vexa_last_failure(text, 10), VEXA_FAILURE_NO_CONNECTION);
    EXPECT_EQ(std::string(text), "vexa_capt");
    EXPECT_EQ(text[10], 'x') << "nothing past the room given";
    EXPECT_EQ(vexa_last_failure(nullptr, 100), VEXA_FAILURE_NO_CONNECTION);
    EXPECT_EQ(vexa_last_failure(text, 0), VEXA_FAILURE_NO_CONNECTION);
}

namespace {

// Captures again from inside the line callback: a call that succeeds.
struct Nested {
    int32_t handle = 0;
    int32_t nested_result = -1;
};

void __cdecl capture_again(void* context, int32_t, const char*) {
    auto* nested = static_cast<Nested*>(context);
    if (nested->nested_result == -1) nested->nested_result = capture(nested->handle);
}

}  // namespace

TEST(LastFailure, ACallMadeFromALineCallbackLeavesTheFailureOfTheCallThatPrinted) {
    ConnectedInstance device("reasons_nested", Script());
    ASSERT_GT(device.handle, 0);
    Nested nested{device.handle};
    ASSERT_EQ(vexa_route_lines(VEXA_LINES_CALLBACK, capture_again, &nested), RESULT_OK);
    const int32_t result = capture(987654);
    const Told told = last_failure();
    vexa_route_lines(VEXA_LINES_STANDARD, nullptr, nullptr);
    EXPECT_EQ(result, RESULT_NO_CONNECTION);
    EXPECT_EQ(nested.nested_result, RESULT_OK);
    EXPECT_EQ(told.reason, VEXA_FAILURE_NO_CONNECTION);
    EXPECT_EQ(told.text, "vexa_capture_display cannot find rpc connection");
}
