// NDR stub data of the five procedures, checked byte for byte.
#include "rpc/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ndr_bytes.h"

namespace vesperline::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes into storage of the encoded size prefilled with 0xAA, so that a
// fill byte left unwritten shows up as a mismatch.
template <typename Message>
Bytes encoded(const Message& message) {
    // The storage is exactly as large as encoded_size says, so an encoder that needs more fails in
    // the Writer, and one that needs less fails the size check below.
    Bytes bytes(encoded_size(message), 0xAA);
    Writer out(bytes.data(), bytes.size());
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns without a value and
    // cannot be used in a function that returns Bytes.
    EXPECT_TRUE(encode(out, message));
    EXPECT_EQ(out.size(), bytes.size());
    return bytes;
}

// A heap copy of the first n bytes, so that a read past them trips ASan.
Bytes prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// --- vectors ---

// clang-format off
// The geometry query of a connect: display 0, sizes 0, no section name.
const Bytes kGeometryQuery = {
    0x00, 0x00, 0x00, 0x00,  // display_id 0
    0x00, 0x00, 0x00, 0x00,  // buffer_size 0
    0x01, 0x00, 0x00, 0x00,  // fixed_one 1
    0x00, 0x00, 0x00, 0x00,  // buffer_size_again 0
    0x00, 0x00, 0x00, 0x00,  // section_name_length 0
    0x00, 0x00, 0x00, 0x00,  // maximum count 0
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x00, 0x00, 0x00, 0x00,  // actual count 0
};

// A capture of display 2 into 2,073,600 bytes, for a 12-byte instance name.
const Bytes kCaptureRequest = {
    0x02, 0x00, 0x00, 0x00,  // display_id 2
    0x00, 0xA4, 0x1F, 0x00,  // buffer_size 2073600
    0x01, 0x00, 0x00, 0x00,  // fixed_one 1
    0x00, 0xA4, 0x1F, 0x00,  // buffer_size_again 2073600
    0x0C, 0x00, 0x00, 0x00,  // section_name_length 12
    0x0C, 0x00, 0x00, 0x00,  // maximum count 12
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x0C, 0x00, 0x00, 0x00,  // actual count 12
    'g', 'i', 'n', 's', 't', 'a', 'n', 'c', 'e', '-', '0', '1',  // section name
};

// Width 540, height 960, rotation 90.0, result 1.
const Bytes kCaptureResponse = {
    0x1C, 0x02, 0x00, 0x00,  // width 540
    0xC0, 0x03, 0x00, 0x00,  // height 960
    0x00, 0x00, 0xB4, 0x42,  // rotation 90.0f
    0x01, 0x00, 0x00, 0x00,  // result 1
};

// Text input "hi" on the channel "ime".
const Bytes kTextCommand = {
    0x00, 0x00, 0x00, 0x00,  // fixed_zero 0
    0x03, 0x00, 0x00, 0x00,  // channel_length 3
    0x03, 0x00, 0x00, 0x00,  // maximum count 3
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x03, 0x00, 0x00, 0x00,  // actual count 3
    'i', 'm', 'e',           // channel, offsets 20 to 22
    0x00,                    // fill, offset 23
    0x07, 0x00, 0x00, 0x00,  // payload_length 7, offset 24
    0x07, 0x00, 0x00, 0x00,  // maximum count 7
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x07, 0x00, 0x00, 0x00,  // actual count 7
    'T', 'E', 'X', 'T', ':', 'h', 'i',  // payload, offsets 40 to 46
};

// An input command line of 8 bytes.
const Bytes kSendInput = {
    0x08, 0x00, 0x00, 0x00,  // command_length 8
    0x08, 0x00, 0x00, 0x00,  // maximum count 8
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x08, 0x00, 0x00, 0x00,  // actual count 8
    '1', ':', 'K', 'B', 'D', 'P', 'R', '\n',  // command
};

// The usage report with an empty extra.
const Bytes kReportClient = {
    0x12, 0x00, 0x00, 0x00,  // report_length 18
    0x12, 0x00, 0x00, 0x00,  // maximum count 18
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x12, 0x00, 0x00, 0x00,  // actual count 18
    'T', 'a', 'p', 'w', 'e', 'r', 'k', '|', 'v',
    'e', 's', 'p', 'e', 'r', 'l', 'i', 'n', 'e',  // report, offsets 16 to 33
    0x00, 0x00,              // fill, offsets 34 and 35
    0x00, 0x00, 0x00, 0x00,  // extra_length 0, offset 36
    0x00, 0x00, 0x00, 0x00,  // maximum count 0
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x00, 0x00, 0x00, 0x00,  // actual count 0
};

// "getDisplayId" with a 30-byte argument text and a reply capacity of 1024.
const Bytes kShellCall = {
    0x0C, 0x00, 0x00, 0x00,  // call_name_length 12
    0x0C, 0x00, 0x00, 0x00,  // maximum count 12
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x0C, 0x00, 0x00, 0x00,  // actual count 12
    'g', 'e', 't', 'D', 'i', 's', 'p', 'l', 'a', 'y', 'I', 'd',  // call name, no fill
    0x1E, 0x00, 0x00, 0x00,  // argument_length 30, offset 28
    0x1E, 0x00, 0x00, 0x00,  // maximum count 30
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x1E, 0x00, 0x00, 0x00,  // actual count 30
    '{', '"', 'i', 'd', '"', ':', ' ', '"', 'c', 'o', 'm', '.', 'x', '.', 'y',
    '"', ',', ' ', '"', 'i', 'n', 'd', 'e', 'x', '"', ':', ' ', '0', ' ', '}',  // argument, 44 to 73
    0x00, 0x00,              // fill, offsets 74 and 75
    0x00, 0x04, 0x00, 0x00,  // reply_length 1024 on the way in, offset 76
};

// The reply "2".
const Bytes kShellCallResponse = {
    0x01, 0x00, 0x00, 0x00,  // reply_length 1
    0x01, 0x00, 0x00, 0x00,  // maximum count 1
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x01, 0x00, 0x00, 0x00,  // actual count 1
    '2',                     // reply
};

// An empty reply.
const Bytes kEmptyShellCallResponse = {
    0x00, 0x00, 0x00, 0x00,  // reply_length 0
    0x00, 0x00, 0x00, 0x00,  // maximum count 0
    0x00, 0x00, 0x00, 0x00,  // offset 0
    0x00, 0x00, 0x00, 0x00,  // actual count 0
};
// clang-format on

const std::string_view kArgument = R"({"id": "com.x.y", "index": 0 })";

// --- requests, client side ---

TEST(Wire, GeometryQueryIsThirtyTwoBytes) {
    // Five longs make 20 bytes, and the three counts of the empty name add 12. The counts are sent
    // even when there are no characters to follow them.
    RendererCaptureRequest request;
    request.display_id = 0;
    request.buffer_size = 0;
    request.fixed_one = 1;
    request.buffer_size_again = 0;
    request.section_name = {};  // null pointer, count 0: nothing is read through it
    EXPECT_EQ(encoded(request), kGeometryQuery);
}

// The name starts at byte 32 and its 12 characters end the message at 44. fixed_one is not set
// here, yet the expected bytes hold 1, so this also pins its default.
TEST(Wire, CaptureForATwelveByteNameIsFortyFourBytes) {
    RendererCaptureRequest request;
    request.display_id = 2;
    request.buffer_size = 2073600;
    request.buffer_size_again = 2073600;
    request.section_name = "ginstance-01";
    EXPECT_EQ(encoded(request), kCaptureRequest);
}

// The payload's two pieces are sent as one array: a single length and a single set of counts cover
// both, so the split cannot be seen in the bytes. The channel ends at 23, one fill byte aligns
// payload_length at 24, and the payload runs from 40 to 47.
TEST(Wire, TextCommandIsFortySevenBytesHoweverThePayloadIsSplit) {
    struct Split {
        std::string_view head, tail;
    };
    for (Split split :
         {Split{"TEXT:", "hi"}, Split{"TEXT:hi", ""}, Split{"", "TEXT:hi"}, Split{"T", "EXT:hi"}}) {
        RendererCommandRequest request;
        request.channel = "ime";
        request.payload_head = split.head;
        request.payload_tail = split.tail;
        EXPECT_EQ(encoded(request), kTextCommand)
            << "head \"" << split.head << "\" tail \"" << split.tail << "\"";
    }
}

// With the tail left at its default, payload_length counts the head alone. The payload starts at
// byte 40, so five characters end the message at 45, with no fill after the last field.
TEST(Wire, EmptyTextSendsThePrefixAlone) {
    RendererCommandRequest request;
    request.channel = "ime";
    request.payload_head = "TEXT:";
    Bytes bytes = encoded(request);
    ASSERT_EQ(bytes.size(), 45u);
    // Longs are little-endian, so the first of the four bytes holds the whole value of a small
    // length.
    EXPECT_EQ(bytes[24], 5);  // payload_length
    EXPECT_EQ(std::string(bytes.begin() + 40, bytes.end()), "TEXT:");
}

// One long and three counts take 16 bytes, and the 8 characters follow directly.
TEST(Wire, SendInputOfAnEightByteCommandIsTwentyFourBytes) {
    ShellSendInputRequest request;
    request.command = "1:KBDPR\n";
    EXPECT_EQ(encoded(request), kSendInput);
}

// The 18-character report ends at byte 34. Two fill bytes bring extra_length to 36, and the empty
// extra still takes its length and three counts, 16 bytes, which gives 52.
TEST(Wire, UsageReportIsFiftyTwoBytesWithAnEmptyExtra) {
    ShellReportClientRequest request;
    request.report = "Tapwerk|vesperline";
    request.extra = {};
    EXPECT_EQ(encoded(request), kReportClient);
}

// The call name ends at byte 28, already a multiple of 4, so nothing is filled there. The argument
// runs from 44 to 74, and two fill bytes put the capacity at 76. Without that alignment the
// capacity would be written at the wrong offset.
TEST(Wire, DisplayLookupIsEightyBytesWithTheCapacityAtSeventySix) {
    ShellCallRequest request;
    request.call_name = "getDisplayId";
    request.argument_text = kArgument;
    request.reply_capacity = 1024;
    EXPECT_EQ(encoded(request), kShellCall);
}

// Tries each capacity from 0 to 46 for a message of 47 bytes, so that the room runs out once at
// every possible byte, whether in a long, a count, the fill or the characters.
TEST(Wire, WriterThatRunsOutOfRoomFailsAndWritesNothingPastItsEnd) {
    RendererCommandRequest request;
    request.channel = "ime";
    request.payload_head = "TEXT:";
    request.payload_tail = "hi";
    constexpr size_t kGuard = 16;
    for (size_t capacity = 0; capacity < kTextCommand.size(); ++capacity) {
        // The Writer is told of capacity bytes only, while the storage goes on for 16 more. A
        // write past the limit therefore lands in memory the test owns and shows up as a byte that
        // is no longer 0x5A.
        Bytes storage(capacity + kGuard, 0x5A);
        Writer out(storage.data(), capacity);
        EXPECT_FALSE(encode(out, request)) << "capacity " << capacity;
        EXPECT_FALSE(out.ok()) << "capacity " << capacity;
        EXPECT_LE(out.size(), capacity);
        for (size_t i = capacity; i < storage.size(); ++i)
            ASSERT_EQ(storage[i], 0x5A) << "capacity " << capacity << ", byte " << i;
    }
}

// --- responses, client side ---

TEST(Wire, CaptureResponseIsSixteenBytes) {
    CaptureResponse response;
    ASSERT_TRUE(decode(kCaptureResponse.data(), kCaptureResponse.size(), response));
    EXPECT_EQ(response.width, 540);
    EXPECT_EQ(response.height, 960);
    // 90 is exactly representable as a float, so the comparison needs no tolerance.
    EXPECT_EQ(response.rotation, 90.0f);
    EXPECT_EQ(response.result, 1);
}

// Four bytes of 0xFF are -1 in two's complement; the result has to come back signed.
TEST(Wire, ResultResponseIsOneLong) {
    const Bytes bytes = {0xFF, 0xFF, 0xFF, 0xFF};  // result -1
    ResultResponse response;
    ASSERT_TRUE(decode(bytes.data(), bytes.size(), response));
    EXPECT_EQ(response.result, -1);
}

// capacity is an input to decode, not something read from the bytes: it bounds the reply length
// that is accepted. It has to be set before decoding.
ShellCallResponse with_capacity(int32_t capacity) {
    ShellCallResponse response;
    response.capacity = capacity;
    return response;
}

// Cuts each response at every length from 0 up to one byte short. The shell_call response is tried
// with and without reply characters, so a cut can fall inside the reply as well as inside the four
// longs before it.
TEST(Wire, EveryCutShortResponseIsRefused) {
    for (size_t n = 0; n < kCaptureResponse.size(); ++n) {
        Bytes cut = prefix(kCaptureResponse, n);
        CaptureResponse response;
        EXPECT_FALSE(decode(cut.data(), cut.size(), response)) << n << " bytes";
    }
    const Bytes result_response = {0x01, 0x00, 0x00, 0x00};
    for (size_t n = 0; n < result_response.size(); ++n) {
        Bytes cut = prefix(result_response, n);
        ResultResponse response;
        EXPECT_FALSE(decode(cut.data(), cut.size(), response)) << n << " bytes";
    }
    for (const Bytes* full : {&kShellCallResponse, &kEmptyShellCallResponse}) {
        for (size_t n = 0; n < full->size(); ++n) {
            Bytes cut = prefix(*full, n);
            ShellCallResponse response = with_capacity(1024);
            EXPECT_FALSE(decode(cut.data(), cut.size(), response)) << n << " of " << full->size() << " bytes";
        }
    }
}

// The reply is not copied: it points just past the length and the three counts, 16 bytes into the
// message. The message bytes must therefore outlive any use of response.reply.
TEST(Wire, ReplyIsAViewOfItsBytesInTheResponse) {
    ShellCallResponse response = with_capacity(1024);
    ASSERT_TRUE(decode(kShellCallResponse.data(), kShellCallResponse.size(), response));
    EXPECT_EQ(response.reply, "2");
    // Compared as void pointers, so that the addresses are compared and not the text behind them.
    EXPECT_EQ(static_cast<const void*>(response.reply.data()), kShellCallResponse.data() + 16);
}

TEST(Wire, EmptyReplyIsSixteenBytes) {
    ShellCallResponse response = with_capacity(1024);
    // A value from earlier use must not survive: decoding an empty reply has to replace it, not
    // leave the field alone.
    response.reply = "left over";
    ASSERT_TRUE(decode(kEmptyShellCallResponse.data(), kEmptyShellCallResponse.size(), response));
    EXPECT_TRUE(response.reply.empty());
}

// A shell_call response with the given fields and `bytes` reply bytes of 'x'.
Bytes shell_call_response(int32_t length, uint32_t maximum, uint32_t offset, uint32_t actual, size_t bytes) {
    // Length, counts and character total are given separately so that a test can make them
    // contradict each other.
    return testing_support::NdrBytes().longs({length}).counts(maximum, offset, actual).repeat(bytes, 'x');
}

// The capacity is an inclusive bound: 1024 characters fit a capacity of 1024, and the table in
// MalformedRepliesAreRefused shows that 1025 do not.
TEST(Wire, ReplyFillingTheWholeCapacityIsAccepted) {
    Bytes bytes = shell_call_response(1024, 1024, 0, 1024, 1024);
    ShellCallResponse response = with_capacity(1024);
    ASSERT_TRUE(decode(bytes.data(), bytes.size(), response));
    EXPECT_EQ(response.reply, std::string(1024, 'x'));
    EXPECT_EQ(static_cast<const void*>(response.reply.data()), bytes.data() + 16);
}

TEST(Wire, MalformedRepliesAreRefused) {
    struct Case {
        const char* what;
        Bytes response;
        int32_t capacity;
    };
    // Most rows break a single rule and keep the rest consistent, so that one check has to catch
    // each. The length of -1 with counts of 0xFFFFFFFF matches once converted to unsigned, so
    // comparing the counts alone would let it through. A negative capacity refuses even an empty
    // reply.
    const Case cases[] = {
        {"maximum count differs", shell_call_response(1, 2, 0, 1, 1), 1024},
        {"actual count differs", shell_call_response(1, 1, 0, 0, 1), 1024},
        {"offset is not zero", shell_call_response(1, 1, 1, 1, 1), 1024},
        {"negative length, counts agreeing as unsigned",
         shell_call_response(-1, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0), 1024},
        {"negative length, zero counts", shell_call_response(-1, 0, 0, 0, 0), 1024},
        {"one past the capacity", shell_call_response(1025, 1025, 0, 1025, 1025), 1024},
        {"far past the capacity", shell_call_response(5000, 5000, 0, 5000, 5000), 1024},
        {"past a capacity of one", shell_call_response(2, 2, 0, 2, 2), 1},
        {"any reply, a negative capacity", shell_call_response(0, 0, 0, 0, 0), -1},
    };
    for (const Case& c : cases) {
        ShellCallResponse response = with_capacity(c.capacity);
        EXPECT_FALSE(decode(c.response.data(), c.response.size(), response)) << c.what;
        // A refused message must not leave a view of its characters behind in the response.
        EXPECT_TRUE(response.reply.empty()) << c.what;
    }
}

// Each response with `extra` bytes after its last field, decoded as the
// client decodes it; the failure says why.
template <class Response>
bool decodes_with_extra(Bytes bytes, size_t extra, Response response, DecodeFailure& failure) {
    // bytes was taken by value, so the shared constant stays as it is. The added bytes are zeros,
    // the same value as fill, and must still be refused.
    bytes.insert(bytes.end(), extra, 0);
    return decode(bytes.data(), bytes.size(), response, &failure);
}

// Decoding must use up the message exactly. The sizes cover less than one long, one whole long,
// and 16 bytes, which is as much as a second capture response would take.
TEST(Wire, AResponseWithBytesAfterItsLastFieldIsNotTheAnswer) {
    for (size_t extra : {1, 3, 4, 16}) {
        SCOPED_TRACE(std::to_string(extra) + " bytes after the response");
        DecodeFailure failure;
        EXPECT_FALSE(decodes_with_extra(kCaptureResponse, extra, CaptureResponse{}, failure));
        EXPECT_EQ(describe(failure),
                  "the end at byte 16: bytes after the last field (" + std::to_string(extra) + " left)");
        EXPECT_FALSE(decodes_with_extra(Bytes{1, 0, 0, 0}, extra, ResultResponse{}, failure));
        // The one long ends at byte 4, so the surplus starts there. failure is the object the
        // capture decode just filled with offset 16, so this also shows that a new refusal
        // replaces the old one.
        EXPECT_EQ(failure.offset, 4u);
        EXPECT_EQ(failure.left, extra);
        // This response has no fields at all, so its end is at byte 0 and a single byte is already
        // too much.
        EXPECT_FALSE(decodes_with_extra(Bytes{}, extra, ReportClientResponse{}, failure));
        EXPECT_STREQ(failure.field, "the end");
        EXPECT_FALSE(decodes_with_extra(kShellCallResponse, extra, with_capacity(1024), failure));
        // The one-character reply ends at byte 17 and no fill is expected after it, so the surplus
        // is counted from 17 and not from 20.
        EXPECT_EQ(failure.offset, kShellCallResponse.size());
        EXPECT_FALSE(decodes_with_extra(kEmptyShellCallResponse, extra, with_capacity(1024), failure));
        EXPECT_STREQ(failure.problem, "bytes after the last field");
    }
}

TEST(Wire, ARequestHandedBackAsTheResponseIsNotTheAnswer) {
    // A fault with status 0 leaves the request's own bytes where the
    // response would be: none of them is the answer of its procedure.
    DecodeFailure failure;
    CaptureResponse capture;
    EXPECT_FALSE(decode(kCaptureRequest.data(), kCaptureRequest.size(), capture));
    // The query's first 16 bytes decode as a capture response with width 0, height 0 and result 0.
    // Nothing in those fields is refused; only the 16 bytes left over show that this is not an
    // answer.
    EXPECT_FALSE(decode(kGeometryQuery.data(), kGeometryQuery.size(), capture, &failure));
    EXPECT_EQ(describe(failure), "the end at byte 16: bytes after the last field (16 left)");
    ResultResponse result;
    // The first long of each request would pass as a result, here 0 and for the input command 8.
    // The bytes behind it are what gives the request away.
    EXPECT_FALSE(decode(kTextCommand.data(), kTextCommand.size(), result));
    EXPECT_FALSE(decode(kSendInput.data(), kSendInput.size(), result));
    ReportClientResponse report;
    EXPECT_FALSE(decode(kReportClient.data(), kReportClient.size(), report));
    ShellCallResponse reply = with_capacity(1024);
    // The request opens like a response: a length of 12, counts that agree with it, and 12
    // characters. Without the check for the end, the call name "getDisplayId" would be handed back
    // as the reply.
    EXPECT_FALSE(decode(kShellCall.data(), kShellCall.size(), reply, &failure));
    EXPECT_EQ(describe(failure), "the end at byte 28: bytes after the last field (52 left)");
}

// Pins the exact diagnostic text. The offset is where the reader stood when it gave up: a read
// that lacks bytes reports its own start, while a value that was read and then rejected reports
// the byte after it. A negative length is thus reported at byte 4 and differing counts at byte 16.
TEST(Wire, ARefusedMessageSaysWhichFieldBrokeAndHowManyBytesWereLeft) {
    struct Case {
        const char* what;
        Bytes bytes;
        int32_t capacity;  // -2: a capture response
        const char* why;
    };
    // The rows also fix the order of the checks. A length of -1 with zero counts is called
    // negative and not differing, so the length is judged before the counts are read. A cut inside
    // the counts is reported under the array's name, reply.
    const Case cases[] = {
        {"nothing", {}, -2, "width at byte 0: too few bytes (0 left)"},
        {"a cut result", prefix(kCaptureResponse, 13), -2, "result at byte 12: too few bytes (1 left)"},
        {"a cut reply", prefix(kShellCallResponse, 16), 1024, "reply at byte 16: too few bytes (0 left)"},
        {"a cut count", prefix(kShellCallResponse, 6), 1024, "reply at byte 4: too few bytes (2 left)"},
        {"counts differ", shell_call_response(1, 2, 0, 1, 1), 1024,
         "reply at byte 16: counts that differ from its length (1 left)"},
        {"an offset", shell_call_response(1, 1, 1, 1, 1), 1024,
         "reply at byte 16: an offset that is not 0 (1 left)"},
        {"a negative length", shell_call_response(-1, 0, 0, 0, 0), 1024,
         "reply_length at byte 4: a negative length (12 left)"},
        {"past the capacity", shell_call_response(2, 2, 0, 2, 2), 1,
         "reply_length at byte 4: more than the capacity offered (14 left)"},
    };
    for (const Case& c : cases) {
        DecodeFailure failure;
        // -2 only selects the response type here and never reaches decode as a capacity.
        if (c.capacity == -2) {
            CaptureResponse response;
            EXPECT_FALSE(decode(c.bytes.data(), c.bytes.size(), response, &failure)) << c.what;
        } else {
            ShellCallResponse response = with_capacity(c.capacity);
            EXPECT_FALSE(decode(c.bytes.data(), c.bytes.size(), response, &failure)) << c.what;
        }
        EXPECT_EQ(describe(failure), c.why) << c.what;
    }
    // A successful decode reports no failure, so describe gives "none" and a caller can tell the
    // two outcomes apart from the failure object as well.
    DecodeFailure none;
    CaptureResponse response;
    EXPECT_TRUE(decode(kCaptureResponse.data(), kCaptureResponse.size(), response, &none));
    EXPECT_EQ(describe(none), "none");
}

// The first failure is final: six bytes hold one long, the second read finds 2 bytes, and both the
// later read and end() also report false. The record still names "second", so the later calls do
// not overwrite the cause, and a decoder can chain its reads.
TEST(Wire, AReaderFailsEveryReadAfterItsFirstFailure) {
    const Bytes bytes = {1, 0, 0, 0, 2, 0};
    Reader in(bytes.data(), bytes.size());
    int32_t value = 0;
    EXPECT_TRUE(in.get_long("first", value));
    EXPECT_FALSE(in.get_long("second", value));
    EXPECT_FALSE(in.get_long("third", value));
    EXPECT_FALSE(in.end());
    EXPECT_EQ(describe(in.failure()), "second at byte 4: too few bytes (2 left)");
}

// --- service side: responses out, requests in ---

TEST(Wire, ServiceEncodesTheResponsesTheClientExpects) {
    EXPECT_EQ(encoded(CaptureResponse{540, 960, 90.0f, 1}), kCaptureResponse);
    // The capacity is the client's bound; it does not travel.
    EXPECT_EQ(encoded(ShellCallResponse{0, "2"}), kShellCallResponse);
    EXPECT_EQ(encoded(ShellCallResponse{}), kEmptyShellCallResponse);
    EXPECT_EQ(encoded(ResultResponse{-1}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // The response carries no fields, so its encoding is zero bytes long and the Writer is given
    // an empty buffer.
    EXPECT_TRUE(encoded(ReportClientResponse{}).empty());
}

// The name's view starts at byte 32, after five longs and three counts, so the request bytes have
// to stay alive for as long as section_name is used.
TEST(Wire, ServiceDecodesTheCaptureRequest) {
    RendererCaptureRequest request;
    ASSERT_TRUE(decode(kCaptureRequest.data(), kCaptureRequest.size(), request));
    EXPECT_EQ(request.display_id, 2);
    EXPECT_EQ(request.buffer_size, 2073600);
    EXPECT_EQ(request.fixed_one, 1);
    EXPECT_EQ(request.buffer_size_again, 2073600);
    EXPECT_EQ(request.section_name, "ginstance-01");
    // The view points into the request bytes.
    EXPECT_EQ(static_cast<const void*>(request.section_name.data()), kCaptureRequest.data() + 32);

    // Decodes into the same request again, so the display, the size and the 12-character name of
    // the first message must all be replaced.
    ASSERT_TRUE(decode(kGeometryQuery.data(), kGeometryQuery.size(), request));
    EXPECT_EQ(request.display_id, 0);
    EXPECT_EQ(request.buffer_size, 0);
    EXPECT_EQ(request.section_name.size(), 0u);
}

// The split between head and tail does not travel, so the service gets the whole payload in
// payload_head. payload_tail is filled beforehand to show that decode clears it; otherwise joining
// the two would add stale text.
TEST(Wire, ServiceDecodesTheTextCommandAsOnePayload) {
    RendererCommandRequest request;
    request.payload_tail = "left over";
    ASSERT_TRUE(decode(kTextCommand.data(), kTextCommand.size(), request));
    EXPECT_EQ(request.fixed_zero, 0);
    EXPECT_EQ(request.channel, "ime");
    EXPECT_EQ(request.payload_head, "TEXT:hi");
    EXPECT_TRUE(request.payload_tail.empty());
}

TEST(Wire, ServiceDecodesTheShellRequests) {
    ShellSendInputRequest input;
    ASSERT_TRUE(decode(kSendInput.data(), kSendInput.size(), input));
    EXPECT_EQ(input.command, "1:KBDPR\n");

    ShellReportClientRequest report;
    ASSERT_TRUE(decode(kReportClient.data(), kReportClient.size(), report));
    EXPECT_EQ(report.report, "Tapwerk|vesperline");
    EXPECT_TRUE(report.extra.empty());

    // The capacity comes after an argument of 30 characters, so reading 1024 here depends on the
    // reader skipping the two fill bytes at 74 and 75.
    ShellCallRequest call;
    ASSERT_TRUE(decode(kShellCall.data(), kShellCall.size(), call));
    EXPECT_EQ(call.call_name, "getDisplayId");
    EXPECT_EQ(call.argument_text, kArgument);
    EXPECT_EQ(call.reply_capacity, 1024);
}

TEST(Wire, ServiceRoundTripsRequestsWithOddLengths) {
    // Texts of every length modulo 4, so that each fill width is exercised.
    for (std::string_view text : {"", "a", "ab", "abc", "abcd", "abcde"}) {
        RendererCommandRequest command;
        // Negative numbers here and in reply_capacity show that decode passes these fields on with
        // their sign and does not apply a range of its own.
        command.fixed_zero = -3;
        command.channel = text;
        command.payload_head = text;
        command.payload_tail = "!";
        RendererCommandRequest command_in;
        Bytes bytes = encoded(command);
        ASSERT_TRUE(decode(bytes.data(), bytes.size(), command_in)) << text;
        EXPECT_EQ(command_in.fixed_zero, -3);
        EXPECT_EQ(command_in.channel, text);
        EXPECT_EQ(command_in.payload_head, std::string(text) + "!");

        ShellCallRequest call{text, text, -5};
        ShellCallRequest call_in;
        // Replacing bytes ends the life of the buffer that command_in's views point into, so the
        // checks on command_in have to come before this line. The same holds for call_in and the
        // next assignment.
        bytes = encoded(call);
        ASSERT_TRUE(decode(bytes.data(), bytes.size(), call_in)) << text;
        EXPECT_EQ(call_in.call_name, text);
        EXPECT_EQ(call_in.argument_text, text);
        EXPECT_EQ(call_in.reply_capacity, -5);

        // extra is the last field, so its length decides no fill: only report is padded, to align
        // extra_length.
        ShellReportClientRequest report{text, text};
        ShellReportClientRequest report_in;
        bytes = encoded(report);
        ASSERT_TRUE(decode(bytes.data(), bytes.size(), report_in)) << text;
        EXPECT_EQ(report_in.report, text);
        EXPECT_EQ(report_in.extra, text);
    }
}

TEST(Wire, ServiceRefusesEveryRequestCutShortOrWithBytesAfterItsLastField) {
    // The type of request selects the decode overload. One object serves all the cuts, since no
    // attempt may succeed whatever an earlier one left in it.
    auto refuses_all_but_the_whole = [](const Bytes& full, auto request) {
        for (size_t n = 0; n < full.size(); ++n) {
            Bytes cut = prefix(full, n);
            EXPECT_FALSE(decode(cut.data(), cut.size(), request)) << n << " of " << full.size() << " bytes";
        }
        Bytes longer = full;
        // One zero byte more is refused even where it would look like alignment: the text command
        // grows from 47 to 48 bytes, a multiple of 4, and still counts as too long.
        longer.push_back(0);
        DecodeFailure failure;
        EXPECT_FALSE(decode(longer.data(), longer.size(), request, &failure)) << longer.size() << " bytes";
        EXPECT_STREQ(failure.field, "the end");
        EXPECT_EQ(failure.left, 1u);
    };
    refuses_all_but_the_whole(kGeometryQuery, RendererCaptureRequest{});
    refuses_all_but_the_whole(kCaptureRequest, RendererCaptureRequest{});
    refuses_all_but_the_whole(kTextCommand, RendererCommandRequest{});
    refuses_all_but_the_whole(kSendInput, ShellSendInputRequest{});
    refuses_all_but_the_whole(kReportClient, ShellReportClientRequest{});
    refuses_all_but_the_whole(kShellCall, ShellCallRequest{});
}

TEST(Wire, ServiceRefusesAnArrayWhoseCountsDisagreeWithItsLength) {
    Bytes bytes = kSendInput;
    // Only the low byte of the length changes, so all 8 characters are still present. Accepting
    // the shorter length would silently drop the final newline.
    bytes[0] = 0x07;  // command_length 7, counts still 8
    ShellSendInputRequest request;
    EXPECT_FALSE(decode(bytes.data(), bytes.size(), request));
}

}  // namespace
}  // namespace vesperline::wire
