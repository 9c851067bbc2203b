// Display lookup against the fake shell service: the "getDisplayId" request
// byte for byte, and the display id read from each reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_expect.h"
#include "connected_instance.h"
#include "rpc/interfaces.h"

using namespace device_testing;
using testing_support::expect_child_ends;
using testing_support::run_child;

namespace {

// Builds the request bytes a lookup is expected to send: the call name and the argument text as
// counted arrays, then the reply capacity, 1024. The fill has to come before that number because
// NDR aligns a 4-byte integer to 4 and the argument text can end at any offset.
std::vector<uint8_t> display_id_stub(const std::string& argument) {
    return NdrBytes().counted_array("getDisplayId").counted_array(argument).fill_to_4().longs({1024});
}

}  // namespace

TEST(DisplayLookup, SendsTheCallNameTheArgumentTextAndTheReplyCapacity) {
    struct Case {
        std::string package_name;
        int32_t app_index;
        std::string argument;
    };
    const Case cases[] = {
        {"com.example.app", 0, R"({"id": "com.example.app", "index": 0 })"},
        {"com.example.app", 12, R"({"id": "com.example.app", "index": 12 })"},
        {"com.example.app", INT32_MAX, R"({"id": "com.example.app", "index": 2147483647 })"},
        {"", 0, R"({"id": "", "index": 0 })"},
        {"a\"b\\c\x01"
         "d\x1f",
         1, R"({"id": "a\"b\\c\u0001d\u001f", "index": 1 })"},
        // Bytes from 32 up, non-ASCII ones too, go out as they are.
        {"caf\xc3\xa9/\x7f", 3, "{\"id\": \"caf\xc3\xa9/\x7f\", \"index\": 3 }"},
    };
    ConnectedInstance device("display_request");
    ASSERT_GT(device.handle, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(vexa_get_display_id(device.handle, c.package_name.c_str(), c.app_index), 0);
        // Taking the requests also empties the list, so the count of one below holds for every
        // pass of the loop and not just for the first.
        std::vector<Request> requests = device.take_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].service, vesperline::fake::Service::shell);
        EXPECT_EQ(requests[0].opnum, vesperline::kShellCall);
        EXPECT_EQ(requests[0].bytes, display_id_stub(c.argument));
    }
}

TEST(DisplayLookup, ReadsTheReplyAsDecimalText) {
    struct Case {
        std::string reply;
        int32_t display_id;
    };
    // The expected rule is leading whitespace, an optional sign, then digits up to the first other
    // byte, with no digits giving 0 and values out of range held at the int32_t limits. The reply
    // with a zero byte inside needs its explicit length 3, since a plain literal would end at that
    // zero; it reads as 4, not 49.
    const Case cases[] = {
        {"2", 2},
        {" 12\n", 12},
        {"-1", -1},
        {"3abc", 3},
        {"abc", 0},
        {"", 0},
        {"\t\r\n\v\f+7", 7},
        {std::string("4\0"
                     "9",
                     3),
         4},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"99999999999999999999", INT32_MAX},
        {"-99999999999999999999", INT32_MIN},
        // A full reply with no zero byte is read to its end and no further.
        {std::string(1023, ' ') + "5", 5},
        {std::string(1024, '1'), INT32_MAX},
    };
    ConnectedInstance device("display_reply");
    ASSERT_GT(device.handle, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.substr(0, 24));
        // Changes the reply of the instance already being served, so one connection is enough for
        // all the cases.
        device.update([&](Script& s) { s.reply = c.reply; });
        EXPECT_EQ(vexa_get_display_id(device.handle, "com.example.app", 0), c.display_id);
    }
}

// Each child looks a display up against a shell service set to answer one
// way, and exits with the display id it got.
namespace {

// The change is applied to the script once the child has connected. The result is the child's exit
// code, which is unsigned, so a lookup that returns -1 is written 0xFFFFFFFF; err is the whole
// expected standard error text.
struct AnswerRow {
    const char* child;
    void (*change)(Script&);
    unsigned long result;
    const char* err;
};

// The rows sit on both sides of the 1024-byte capacity: 1025 bytes fail, while 1023 zeros and an 8
// make exactly 1024 and give 8, which shows that the last byte is read too.
const AnswerRow kAnswerRows[] = {
    {"display_reply_over_capacity",
     [](Script& s) {
         s.reply = std::string(5000, '7');
         s.reply_length_sent = 5000;
     },
     0xFFFFFFFF, "vexa_get_display_id rpc error: 1734\n"},
    {"display_reply_one_past_capacity", [](Script& s) { s.reply = std::string(1025, '7'); }, 0xFFFFFFFF,
     "vexa_get_display_id rpc error: 1734\n"},
    {"display_reply_at_capacity", [](Script& s) { s.reply = std::string(1023, '0') + "8"; }, 8, ""},
    {"display_reply_length_beyond_its_bytes",
     [](Script& s) {
         s.reply = "6";
         s.reply_length_sent = 1000;
     },
     0xFFFFFFFF, "vexa_get_display_id rpc error: 1734\n"},
    {"display_shell_raises", [](Script& s) { s.shell_fault = 4242; }, 0xFFFFFFFF,
     "vexa_get_display_id rpc error: 4242\n"},
};

// Runs in the child, where the returned value becomes the exit code. 98 marks a failed connect, a
// value no row expects, so it can't pass for a lookup result.
int look_up_with(const AnswerRow& row) {
    ConnectedInstance device("display_answer");
    if (device.handle <= 0) return 98;
    device.update(row.change);
    return vexa_get_display_id(device.handle, "com.example.app", 0);
}

// The variable exists for its initializer, which registers the rows as child cases during static
// initialization, before a child is asked for one by name.
const bool kAnswerRowsRegistered = testing_support::register_child_rows(kAnswerRows, look_up_with);

}  // namespace

TEST(DisplayLookup, AReplyPastTheCapacityOrARaisedCallGivesMinusOneAndItsLine) {
    for (const AnswerRow& row : kAnswerRows) {
        expect_child_ends(row.child, {row.result, "", row.err});
    }
}

CHILD_CASE(display_refused_arguments) {
    ConnectedInstance device("display_refused");
    if (device.handle <= 0) return 98;
    // With 5 as the reply, a call that did go out would return 5, so the zeros below can't come
    // from the service.
    device.update([](Script& s) { s.reply = "5"; });
    CHILD_CHECK(vexa_get_display_id(device.handle, nullptr, 0) == 0);
    CHILD_CHECK(vexa_get_display_id(device.handle, "com.example.app", -1) == 0);
    CHILD_CHECK(vexa_get_display_id(device.handle, "com.example.app", INT32_MIN) == 0);
    CHILD_CHECK(device.take_requests().empty());
    return 0;
}

TEST(DisplayLookup, ANullNameOrANegativeIndexGivesZeroWithoutACallOrALine) {
    expect_child_ends("display_refused_arguments", {0u, "", ""});
}

TEST(FindDisplay, TellsADisplayNoDisplayAFailureATimeoutAndARefusalApart) {
    struct Case {
        const char* what;
        void (*change)(Script&);
        int32_t result;
        int32_t display_id;  // -7 when untouched
        const char* err;
    };
    // Unlike vexa_get_display_id, which gives 0 for "abc" and for an empty reply, this lookup
    // rejects both with a line, so 0 is left to mean the main display. A reply of -1 is rejected
    // silently, and the output is written on RESULT_OK alone.
    const Case cases[] = {
        {"a display", [](Script& s) { s.reply = " 3\n"; }, RESULT_OK, 3, ""},
        {"the main display", [](Script& s) { s.reply = "0"; }, RESULT_OK, 0, ""},
        {"no display", [](Script& s) { s.reply = "-1"; }, RESULT_REJECTED, -7, ""},
        {"no number", [](Script& s) { s.reply = "abc"; }, RESULT_REJECTED, -7,
         "vexa_find_display: the shell service's reply holds no display id\n"},
        {"an empty reply", [](Script& s) { s.reply = ""; }, RESULT_REJECTED, -7,
         "vexa_find_display: the shell service's reply holds no display id\n"},
        {"a raised call", [](Script& s) { s.shell_fault = 1727; }, RESULT_RPC_FAILED, -7,
         "vexa_find_display rpc error: 1727\n"},
        {"a malformed reply",
         [](Script& s) {
             s.reply = "6";
             s.reply_length_sent = 1000;
         },
         RESULT_RPC_FAILED, -7, "vexa_find_display rpc error: 1734\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case serves a new instance, because update edits a script in place and a fault or
        // sent length set by one case would carry over to the next.
        ConnectedInstance device(std::string("find_display"));
        ASSERT_GT(device.handle, 0);
        device.update(c.change);
        int32_t display_id = -7;
        // Capturing starts after the connect and ends before the other checks, so the text holds
        // what the lookup itself printed.
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_find_display(device.handle, "com.example.app", 0, &display_id), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(display_id, c.display_id);
        // The request is the display lookup's own.
        std::vector<Request> requests = device.take_requests();
        // One request is expected in the failing cases too, so a failed lookup must not be
        // retried.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].bytes, display_id_stub(R"({"id": "com.example.app", "index": 0 })"));
    }
}

TEST(FindDisplay, RefusesBadArgumentsWithoutACallAndAnUnknownHandleByName) {
    ConnectedInstance device("find_display_refused");
    ASSERT_GT(device.handle, 0);
    int32_t display_id = -7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_find_display(device.handle, nullptr, 0, &display_id), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_find_display(device.handle, "com.example.app", -1, &display_id), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_find_display(device.handle, "com.example.app", 0, nullptr), RESULT_INVALID_ARGUMENT);
    // Reading the captured text also ends the capture, which must happen before the second one
    // starts, as googletest allows one capture of a stream at a time.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(device.take_requests().empty());
    testing::internal::CaptureStderr();
    EXPECT_EQ(vexa_find_display(device.handle + 100, "com.example.app", 0, &display_id),
              RESULT_NO_CONNECTION);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vexa_find_display cannot find rpc connection\n");
    // Still the starting value after the refused calls and the unknown handle, so none of them
    // wrote to the output.
    EXPECT_EQ(display_id, -7);
}
