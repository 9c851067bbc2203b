// Frame capture against the fake renderer: what is asked for, what is copied
// from the frame section, and what each renderer answer gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "child_expect.h"
#include "connected_instance.h"
#include "rpc/interfaces.h"

using namespace device_testing;
using testing_support::expect_child_ends;
using testing_support::run_child;
using vesperline::fake::pattern_byte;

namespace {

constexpr uint8_t kUntouched = 0xEE;

// The caller's buffer with room past `size` bytes, all marked untouched.
std::vector<uint8_t> caller_buffer(int32_t size) {
    return std::vector<uint8_t>(static_cast<size_t>(std::max(size, 0)) + 4096, kUntouched);
}

// The first byte where `pixels` differs from frame `frame` of the fake's
// pattern in [0, copied) or from the untouched mark after it; -1 for none.
long first_wrong_byte(const std::vector<uint8_t>& pixels, size_t copied, uint32_t frame) {
    for (size_t i = 0; i < pixels.size(); ++i) {
        uint8_t expected = i < copied ? pattern_byte(i, frame) : kUntouched;
        if (pixels[i] != expected) return static_cast<long>(i);
    }
    return -1;
}

struct Captured {
    int32_t result;
    int32_t width = -7;  // -7 until the renderer's answer lands
    int32_t height = -7;
};

Captured capture(int32_t handle, int32_t display_id, int32_t buffer_size, std::vector<uint8_t>& pixels) {
    Captured out{};
    out.result =
        vexa_capture_display(handle, display_id, buffer_size, &out.width, &out.height, pixels.data());
    return out;
}

std::vector<uint8_t> capture_stub(int32_t display_id, int32_t buffer_size, const std::string& name) {
    return NdrBytes().longs({display_id, buffer_size, 1, buffer_size}).counted_array(name);
}

}  // namespace

TEST(Capture, CopiesTheBufferSizeFromTheSectionStartButNeverMoreThanTheSectionHolds) {
    struct Case {
        int32_t display_id;
        int32_t buffer_size;
        size_t copied;
    };
    const Case cases[] = {
        {0, kSectionSize, kSectionSize},
        {3, 1000, 1000},
        {-2, kSectionSize + 4096, kSectionSize},
        {0, 0, 0},
        {1, -1, 0},
        {0, INT32_MIN, 0},
    };
    ConnectedInstance device("capture_sizes");
    ASSERT_GT(device.handle, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.buffer_size);
        std::vector<uint8_t> pixels = caller_buffer(c.buffer_size);
        Captured captured = capture(device.handle, c.display_id, c.buffer_size, pixels);
        EXPECT_EQ(captured.result, RESULT_OK);
        EXPECT_EQ(captured.width, 540);
        EXPECT_EQ(captured.height, 960);
        EXPECT_EQ(first_wrong_byte(pixels, c.copied, device.frames_drawn()), -1);

        std::vector<Request> requests = device.take_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].service, vesperline::fake::Service::renderer);
        EXPECT_EQ(requests[0].opnum, vesperline::kRendererCapture);
        EXPECT_EQ(requests[0].bytes, capture_stub(c.display_id, c.buffer_size, device.name));
    }
}

TEST(Capture, ANewFrameReplacesTheLastOneInTheCallersBuffer) {
    ConnectedInstance device("capture_frames");
    ASSERT_GT(device.handle, 0);
    for (uint32_t frame = 1; frame <= 2; ++frame) {
        std::vector<uint8_t> pixels = caller_buffer(kSectionSize);
        ASSERT_EQ(capture(device.handle, 0, kSectionSize, pixels).result, RESULT_OK);
        ASSERT_EQ(device.frames_drawn(), frame);
        EXPECT_EQ(first_wrong_byte(pixels, kSectionSize, frame), -1);
    }
}

TEST(Capture, AMissingOutputLocationIsRefusedBeforeAnyCall) {
    struct Case {
        bool width, height, pixels;
        int32_t buffer_size;
        int32_t result;
    };
    const Case cases[] = {
        {false, true, true, 16, RESULT_INVALID_ARGUMENT},
        {true, false, true, 16, RESULT_INVALID_ARGUMENT},
        {true, true, false, 16, RESULT_INVALID_ARGUMENT},
        {false, false, false, 16, RESULT_INVALID_ARGUMENT},
        // With nothing to copy, no buffer is needed.
        {true, true, false, 0, RESULT_OK},
    };
    ConnectedInstance device("capture_null");
    ASSERT_GT(device.handle, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << c.height << c.pixels << " " << c.buffer_size);
        int32_t width = -7, height = -7;
        uint8_t pixels[16];
        EXPECT_EQ(vexa_capture_display(device.handle, 0, c.buffer_size, c.width ? &width : nullptr,
                                       c.height ? &height : nullptr, c.pixels ? pixels : nullptr),
                  c.result);
        EXPECT_EQ(device.take_requests().size(), c.result == RESULT_OK ? 1u : 0u);
    }
}

TEST(Capture, NeitherTheSizeNorTheRotationOfACaptureIsKept) {
    ConnectedInstance device("capture_keeps_nothing");
    ASSERT_GT(device.handle, 0);
    std::vector<uint8_t> pixels = caller_buffer(kSectionSize);
    ASSERT_EQ(capture(device.handle, 0, kSectionSize, pixels).result, RESULT_OK);

    // The renderer now has a larger display, turned by 90 degrees; its frame
    // does not fit the section, so it answers with failure and the size.
    device.update([](Script& s) {
        s.width = 1080;
        s.height = 1920;
        s.rotation = 90.0f;
    });
    const int32_t claimed = 1080 * 1920 * 4;
    std::vector<uint8_t> larger = caller_buffer(claimed);
    Captured captured = capture(device.handle, 0, claimed, larger);
    ASSERT_EQ(captured.result, RESULT_REJECTED);
    EXPECT_EQ(captured.width, 1080);
    EXPECT_EQ(captured.height, 1920);
    EXPECT_EQ(larger, caller_buffer(claimed));

    device.take_requests();
    ASSERT_EQ(vexa_input_event_touch_down(device.handle, 0, 100, 200), RESULT_OK);
    std::vector<Request> requests = device.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].bytes, send_input_stub("0:SLOTPRESS:1:1:1:1:100:200\n"));
}

// Each child captures after the renderer's answer is set, checks what landed
// in the caller's storage itself, and exits with the capture's result (99
// when the storage is wrong).
namespace {

struct AnswerRow {
    const char* child;
    int32_t renderer_result;
    long renderer_fault;
    unsigned long result;
    const char* out;
    const char* err;
};

const AnswerRow kAnswerRows[] = {
    {"capture_renderer_result_1", 1, 0, RESULT_OK, "", ""},
    {"capture_renderer_result_minus_1", -1, 0, RESULT_OK, "", ""},
    {"capture_renderer_result_0", 0, 0, RESULT_REJECTED, "screencap fail\n", ""},
    {"capture_renderer_raises", 1, 4242, RESULT_RPC_FAILED, "",
     "vexa_capture_display screencap rpc error: 4242\n"},
    {"capture_renderer_raises_high_code", 1, static_cast<long>(0x80010105), RESULT_RPC_FAILED, "",
     "vexa_capture_display screencap rpc error: -2147417851\n"},
};

int capture_with_answer(const AnswerRow& row) {
    ConnectedInstance device("capture_answer");
    if (device.handle <= 0) return 98;
    device.update([&](Script& s) {
        s.capture_result = row.renderer_result;
        s.renderer_fault = row.renderer_fault;
        s.width = 320;  // what the renderer sends back, into the caller's locations
        s.height = 200;
    });
    std::vector<uint8_t> pixels = caller_buffer(kSectionSize);
    Captured captured = capture(device.handle, 0, kSectionSize, pixels);
    bool drawn = row.renderer_result != 0 && row.renderer_fault == 0;
    // A frame of 320 x 200 fills the start of the section; the rest is
    // still zero from its creation.
    std::vector<uint8_t> expected = caller_buffer(kSectionSize);
    if (drawn) {
        std::fill(expected.begin(), expected.begin() + kSectionSize, 0);
        for (size_t i = 0; i < 320 * 200 * 4; ++i) expected[i] = pattern_byte(i, 1);
    }
    int32_t expected_width = row.renderer_fault ? -7 : 320, expected_height = row.renderer_fault ? -7 : 200;
    if (pixels != expected || captured.width != expected_width || captured.height != expected_height)
        return 99;
    return captured.result;
}

const bool kAnswerRowsRegistered = testing_support::register_child_rows(kAnswerRows, capture_with_answer);

}  // namespace

TEST(Capture, EachRendererAnswerGivesItsResultAndItsLine) {
    for (const AnswerRow& row : kAnswerRows) {
        expect_child_ends(row.child, {row.result, row.out, row.err});
    }
}
