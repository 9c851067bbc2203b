// Touch, multi-finger touch, key and text input against the fake services:
// the command line or text payload that arrives, byte for byte, and the
// result of each service answer.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_expect.h"
#include "connected_instance.h"
#include "rpc/interfaces.h"

using namespace device_testing;
using testing_support::expect_child_ends;
using testing_support::run_child;

namespace {

// How a press is turned for the rotation stored at connect.
enum class Turn { none, by_90, by_270 };

// One call and the command line it must produce. An empty turned line means that rotation does not
// alter the event, as with keys and releases, so a new press row has to fill in all three lines.
struct EventCase {
    const char* what;
    std::function<int32_t(int32_t handle)> send;
    std::string line;        // with no turn; every line but a press's
    std::string line_by_90;  // empty: as `line`
    std::string line_by_270;
};

// On a display of 540 x 960.
const EventCase kEvents[] = {
    {"press", [](int32_t h) { return vexa_input_event_touch_down(h, 0, 100, 200); },
     "0:SLOTPRESS:1:1:1:1:100:200\n", "0:SLOTPRESS:1:1:1:1:760:100\n", "0:SLOTPRESS:1:1:1:1:200:440\n"},
    {"press below the display", [](int32_t h) { return vexa_input_event_touch_down(h, 0, 100, 1000); },
     "0:SLOTPRESS:1:1:1:1:100:1000\n", "0:SLOTPRESS:1:1:1:1:-40:100\n", "0:SLOTPRESS:1:1:1:1:1000:440\n"},
    {"press at negatives", [](int32_t h) { return vexa_input_event_touch_down(h, -3, -5, -7); },
     "-3:SLOTPRESS:1:1:1:1:-5:-7\n", "-3:SLOTPRESS:1:1:1:1:967:-5\n", "-3:SLOTPRESS:1:1:1:1:-7:545\n"},
    {"press at the 32-bit ends",
     [](int32_t h) { return vexa_input_event_touch_down(h, 0, INT32_MIN, INT32_MIN); },
     "0:SLOTPRESS:1:1:1:1:-2147483648:-2147483648\n", "0:SLOTPRESS:1:1:1:1:-2147482688:-2147483648\n",
     "0:SLOTPRESS:1:1:1:1:-2147483648:-2147483108\n"},
    {"release", [](int32_t h) { return vexa_input_event_touch_up(h, 1); }, "1:SLOTRELEASE:1\n", "", ""},
    {"key press", [](int32_t h) { return vexa_input_event_key_down(h, 0, 66); }, "0:KBDPR:66:1\n", "", ""},
    {"key release", [](int32_t h) { return vexa_input_event_key_up(h, 0, 66); }, "0:KBDRL:66:0\n", "", ""},
    {"key at the 32-bit ends", [](int32_t h) { return vexa_input_event_key_down(h, INT32_MIN, INT32_MAX); },
     "-2147483648:KBDPR:2147483647:1\n", "", ""},
    {"finger 1 press", [](int32_t h) { return vexa_input_event_finger_touch_down(h, 0, 1, 5, 7); },
     "0:SLOTMULTIPRESS:12:12:5:7\n", "0:SLOTMULTIPRESS:12:12:953:5\n", "0:SLOTMULTIPRESS:12:12:7:535\n"},
    {"finger 10 press", [](int32_t h) { return vexa_input_event_finger_touch_down(h, -1, 10, 5, 7); },
     "-1:SLOTMULTIPRESS:21:21:5:7\n", "-1:SLOTMULTIPRESS:21:21:953:5\n", "-1:SLOTMULTIPRESS:21:21:7:535\n"},
    {"finger 3 release", [](int32_t h) { return vexa_input_event_finger_touch_up(h, 0, 3); },
     "0:SLOTMULTIRELEASE:14\n", "", ""},
    {"finger 10 release", [](int32_t h) { return vexa_input_event_finger_touch_up(h, 2, 10); },
     "2:SLOTMULTIRELEASE:21\n", "", ""},
};

// Picks the line for the turn. On the 540 x 960 display, a press at (100, 200) becomes (960 - 200,
// 100) = (760, 100) by 90 degrees and (200, 540 - 100) = (200, 440) by 270. The subtraction wraps
// at 32 bits: 960 - INT32_MIN gives -2147482688.
const std::string& expected_line(const EventCase& event, Turn turn) {
    if (turn == Turn::by_90 && !event.line_by_90.empty()) return event.line_by_90;
    if (turn == Turn::by_270 && !event.line_by_270.empty()) return event.line_by_270;
    return event.line;
}

}  // namespace

// Only exactly 90 and 270 degrees turn a press. Near misses such as 89.9, equivalent angles such
// as -90 and 450, and NaN all leave the coordinates as given. The finger rows also fix the slot
// number, which is the finger plus 11: finger 1 sends 12 and finger 10 sends 21.
TEST(InputEvents, EachEventSendsItsCommandLineTurnedForTheRotationAtConnect) {
    struct Rotation {
        float degrees;
        Turn turn;
    };
    const Rotation rotations[] = {
        {0.0f, Turn::none},  {90.0f, Turn::by_90}, {180.0f, Turn::none}, {270.0f, Turn::by_270},
        {89.9f, Turn::none}, {-90.0f, Turn::none}, {450.0f, Turn::none}, {std::nanf(""), Turn::none},
    };
    ConnectedInstance device("input_rotation");
    for (const Rotation& rotation : rotations) {
        // The library keeps the rotation it saw at connect, so the new angle has to be set between
        // a disconnect and a connect. Updating the script alone would leave the old turn in force.
        device.disconnect();
        device.update([&](Script& s) { s.rotation = rotation.degrees; });
        device.connect();
        ASSERT_GT(device.handle, 0);
        for (const EventCase& event : kEvents) {
            SCOPED_TRACE(testing::Message() << rotation.degrees << " degrees, " << event.what);
            EXPECT_EQ(event.send(device.handle), RESULT_OK);
            std::vector<Request> requests = device.take_requests();
            // Taking the requests after each event keeps the lists apart, so a count of one shows
            // that the event made a single call and that nothing was left from the event before.
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].service, vesperline::fake::Service::shell);
            EXPECT_EQ(requests[0].opnum, vesperline::kShellSendInput);
            EXPECT_EQ(requests[0].bytes, send_input_stub(expected_line(event, rotation.turn)));
        }
    }
}

// The size alone decides how much is sent. A size of 1 cuts "hello" to "h", a null byte inside the
// text is sent like any other, and a null pointer is accepted when the size is 0.
TEST(InputText, SendsTextThenExactlySizeBytesOnTheImeChannel) {
    struct Case {
        int32_t size;
        const char* text;
        // A std::string because a payload can hold a null byte. That row passes the length 8, five
        // for "TEXT:" and three for the text, since a plain literal would end at the null.
        std::string payload;
    };
    const Case cases[] = {
        {2, "hi", "TEXT:hi"},
        {0, nullptr, "TEXT:"},
        {1, "hello", "TEXT:h"},
        {3, "a\0b", std::string("TEXT:a\0b", 8)},
        {4, "\xe4\xbd\xa0\n", "TEXT:\xe4\xbd\xa0\n"},
    };
    ConnectedInstance device("input_text");
    ASSERT_GT(device.handle, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(vexa_input_text(device.handle, c.size, c.text), RESULT_OK);
        std::vector<Request> requests = device.take_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].service, vesperline::fake::Service::renderer);
        EXPECT_EQ(requests[0].opnum, vesperline::kRendererCommand);
        // The padding after the channel name is part of the expected bytes, because the counts of
        // the next array have to start on a multiple of four.
        std::vector<uint8_t> expected =
            NdrBytes().longs({0}).counted_array("ime").fill_to_4().counted_array(c.payload);
        EXPECT_EQ(requests[0].bytes, expected);
    }
}

// Both refusals happen before anything reaches a service, which the empty request list shows. A
// null text is refused here only because its size is 2; with size 0 it is valid.
TEST(InputText, ASizeBelowZeroOrANullTextWithBytesToReadIsRefusedWithoutACall) {
    ConnectedInstance device("input_text_refused");
    ASSERT_GT(device.handle, 0);
    EXPECT_EQ(vexa_input_text(device.handle, -1, "hi"), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_input_text(device.handle, INT32_MIN, "hi"), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_input_text(device.handle, 2, nullptr), RESULT_INVALID_ARGUMENT);
    EXPECT_TRUE(device.take_requests().empty());
}

// Each child sends every kind of input once, with the services set to answer
// one way, and exits with the result that all seven calls gave (99 when they
// differ, 97 when anything was sent that should not have been).
namespace {

// Reduces several results to one exit code. The list must not be empty, since the first element is
// the one the others are compared with.
int32_t common_result(const std::vector<int32_t>& results) {
    for (int32_t result : results) {
        if (result != results.front()) return 99;
    }
    return results.front();
}

// One way for the services to answer, and how a child run that way must end. The child name is
// both what the row is registered under and what the test starts, so it must be unique. A
// renderer_fault of 0 means that no fault is raised.
struct AnswerRow {
    const char* child;
    int32_t service_result;  // of both services
    bool shell_up;
    long renderer_fault;
    unsigned long result;
    const char* err;
};

// Any answer of zero or below counts as a refusal, and the row with 2 shows that success is not
// tied to the value 1. A refusal prints nothing; only a call that fails gets a line on the error
// stream.
const AnswerRow kAnswerRows[] = {
    {"input_services_answer_0", 0, true, 0, RESULT_REJECTED, ""},
    {"input_services_answer_minus_1", -1, true, 0, RESULT_REJECTED, ""},
    {"input_services_answer_int_min", INT32_MIN, true, 0, RESULT_REJECTED, ""},
    {"input_services_answer_2", 2, true, 0, RESULT_OK, ""},
    // No shell service listens, and the renderer raises its own fault.
    {"input_services_fail", 1, false, 4242, RESULT_RPC_FAILED,
     "vexa_input_event_touch_down rpc error: 1722\n"
     "vexa_input_event_touch_up rpc error: 1722\n"
     "vexa_input_event_key_down rpc error: 1722\n"
     "vexa_input_event_key_up rpc error: 1722\n"
     "vexa_input_event_finger_touch_down rpc error: 1722\n"
     "vexa_input_event_finger_touch_up rpc error: 1722\n"
     "vexa_input_text rpc error: 4242\n"},
};

int send_all_with(const AnswerRow& row) {
    ConnectedInstance device("input_answer", Script(), row.shell_up);
    if (device.handle <= 0) return 98;
    // The answers are changed only after the connect has succeeded, so a fault meant for the input
    // calls can't spoil the connection. An exit code of 98 therefore points to the setup and not
    // to an input call.
    device.update([&](Script& s) {
        s.input_result = row.service_result;
        s.command_result = row.service_result;
        s.renderer_fault = row.renderer_fault;
    });
    int32_t h = device.handle;
    // Elements of a braced list are evaluated from left to right, so the calls run in this order,
    // and the error lines expected in the last row depend on it. Keep the two in step.
    return common_result({
        vexa_input_event_touch_down(h, 0, 100, 200),
        vexa_input_event_touch_up(h, 0),
        vexa_input_event_key_down(h, 0, 66),
        vexa_input_event_key_up(h, 0, 66),
        vexa_input_event_finger_touch_down(h, 0, 1, 5, 7),
        vexa_input_event_finger_touch_up(h, 0, 1),
        vexa_input_text(h, 2, "hi"),
    });
}

// The variable exists for its initialiser, which registers every row as a child case at program
// start, before a child looks up the name it was given.
const bool kAnswerRowsRegistered = testing_support::register_child_rows(kAnswerRows, send_all_with);

}  // namespace

// Each row runs in a process of its own, so the two streams can be compared whole and the result
// read from the exit code. The exit code is unsigned, which is why the row's result is too.
TEST(Input, EachServiceAnswerGivesItsResultAndOnlyAFailedCallPrints) {
    for (const AnswerRow& row : kAnswerRows) {
        expect_child_ends(row.child, {row.result, "", row.err});
    }
}

// 0 and 11 are the nearest values outside the range. The 32-bit ends guard against a check made on
// an already computed slot number, where INT32_MAX plus 11 would overflow.
CHILD_CASE(input_fingers_out_of_range) {
    ConnectedInstance device("input_fingers");
    if (device.handle <= 0) return 98;
    int32_t h = device.handle;
    int32_t result = common_result({
        vexa_input_event_finger_touch_down(h, 0, 0, 5, 7),
        vexa_input_event_finger_touch_down(h, 0, 11, 5, 7),
        vexa_input_event_finger_touch_down(h, 0, -1, 5, 7),
        vexa_input_event_finger_touch_down(h, 0, INT32_MIN, 5, 7),
        vexa_input_event_finger_touch_up(h, 0, 0),
        vexa_input_event_finger_touch_up(h, 0, 11),
        vexa_input_event_finger_touch_up(h, 0, -1),
        vexa_input_event_finger_touch_up(h, 0, INT32_MAX),
    });
    // A request that arrived despite the refusals takes precedence over the common result and
    // gives 97.
    return device.take_requests().empty() ? result : 97;
}

TEST(Input, AFingerOutsideOneToTenIsRefusedWithoutACallOrALine) {
    expect_child_ends("input_fingers_out_of_range",
                      {static_cast<unsigned long>(RESULT_INVALID_ARGUMENT), "", ""});
}

// An exception inside the fake service must cost only the call being answered. The failing text
// call is followed by one to each service, which shows that both still serve.
TEST(Input, AServiceThatThrowsWhileAnsweringFailsThatCallAndServesOn) {
    struct Case {
        const char* what;
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"out of memory", [] { throw std::bad_alloc(); }},
        {"another exception", [] { throw std::runtime_error("broken"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared, so that the test and the observer held by the fake service see the same flag. It
        // starts false and is set only after the connect, which would otherwise be the call that
        // fails.
        auto throws = std::make_shared<bool>(false);
        Script script;
        script.observer = [throws, &c](const Request&) {
            // The flag is cleared before the throw, because nothing after the throw would run and
            // each later request would fail as well.
            if (*throws) {
                *throws = false;
                c.fail();
            }
        };
        ConnectedInstance device("input_throws", script);
        ASSERT_GT(device.handle, 0);
        *throws = true;
        // Silenced because a failed remote call prints an error line, which is expected here and
        // would only clutter the test output.
        EXPECT_EQ(with_streams_silenced([&] { return vexa_input_text(device.handle, 2, "hi"); }),
                  RESULT_RPC_FAILED);
        EXPECT_EQ(vexa_input_text(device.handle, 2, "hi"), RESULT_OK);
        EXPECT_EQ(vexa_input_event_touch_down(device.handle, 0, 1, 2), RESULT_OK);
    }
}
