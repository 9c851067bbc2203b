// Every frame a capture hands back as RESULT_OK is one whole frame of the
// display asked for: captures of one instance from several threads, displays
// and processes never mix their drawings, a frame that does not fit the
// section is a failure, and a holder of the frame that dies or never lets go
// neither tears a frame nor hangs a caller.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "connected_instance.h"
#include "connection/frame_lock_section.h"

using namespace device_testing;
using testing_support::run_child;

namespace {

// The renderer of these tests fills every pixel of a frame with one value:
// its display in the top byte, its frame number below.
uint32_t mark(int32_t display_id, uint32_t frame) {
    return static_cast<uint32_t>(display_id & 0xFF) << 24 | (frame & 0xFFFFFF);
}

Script marking_script() {
    Script script;
    auto frames = std::make_shared<std::atomic<uint32_t>>(0);
    script.renderer = [frames](uint8_t* section, size_t size, int32_t, int32_t, int32_t display_id) {
        uint32_t value = mark(display_id, ++*frames);
        for (size_t i = 0; i + 4 <= size; i += 4) std::memcpy(section + i, &value, 4);
    };
    return script;
}

// True when every pixel holds the first one's mark and that mark is of the display.
bool whole_frame_of(const std::vector<uint8_t>& pixels, int32_t display_id) {
    uint32_t first;
    std::memcpy(&first, pixels.data(), 4);
    if (first >> 24 != static_cast<uint32_t>(display_id & 0xFF)) return false;
    for (size_t i = 0; i + 4 <= pixels.size(); i += 4) {
        if (std::memcmp(pixels.data() + i, &first, 4) != 0) return false;
    }
    return true;
}

struct Tally {
    std::atomic<int> frames{0};
    std::atomic<int> wrong{0};
};

// Captures `count` frames of the display, counting those that are not whole.
void capture_frames(int32_t handle, int32_t display_id, int count, Tally& tally) {
    std::vector<uint8_t> pixels(kSectionSize);
    for (int i = 0; i < count; ++i) {
        int32_t width = 0, height = 0;
        int32_t result =
            vexa_capture_display(handle, display_id, kSectionSize, &width, &height, pixels.data());
        ++tally.frames;
        if (result != RESULT_OK || !whole_frame_of(pixels, display_id)) ++tally.wrong;
    }
}

constexpr int kFramesPerThread = 150;
constexpr char kInstanceVariable[] = "FRAME_INTEGRITY_INSTANCE";

// The instance that the parent serves, connected from a child through an
// install directory of the child's own.
std::string parents_instance() {
    char name[256] = {};
    GetEnvironmentVariableA(kInstanceVariable, name, sizeof name);
    return name;
}

CHILD_CASE(frame_captures_from_a_second_process) {
    testing_support::InstallDir install;
    install.add_instance(0, parents_instance());
    int32_t handle = with_streams_silenced([&] { return vexa_connect(install.path().c_str(), 0); });
    CHILD_CHECK(handle > 0);
    Tally tally;
    capture_frames(handle, 1, kFramesPerThread, tally);
    return tally.wrong.load() == 0 ? 0 : 200 + std::min(tally.wrong.load(), 50);
}

// Takes the instance's frame lock and ends without letting go.
CHILD_CASE(frame_lock_holder_that_dies) {
    vesperline::OpenedFrameLock opened = vesperline::open_frame_lock(parents_instance());
    CHILD_CHECK(opened.lock);
    auto attempt = opened.lock->acquire(vesperline::FrameLock::Clock::now() + std::chrono::seconds(5));
    CHILD_CHECK(attempt.outcome == vesperline::FrameLock::Outcome::taken);
    TerminateProcess(GetCurrentProcess(), 0);
    return 1;
}

}  // namespace

TEST(FrameIntegrity, ThreadsCapturingOneDisplayOfOneHandleNeverGetATornFrame) {
    ConnectedInstance device("frames_threads", marking_script());
    ASSERT_GT(device.handle, 0);
    Tally tally;
    std::thread other([&] { capture_frames(device.handle, 0, kFramesPerThread, tally); });
    capture_frames(device.handle, 0, kFramesPerThread, tally);
    other.join();
    EXPECT_EQ(tally.wrong.load(), 0) << "of " << tally.frames.load();
}

TEST(FrameIntegrity, EachDisplayCapturedAtOnceGetsWholeFramesOfItsOwn) {
    ConnectedInstance device("frames_displays", marking_script());
    ASSERT_GT(device.handle, 0);
    Tally zero, one;
    std::thread other([&] { capture_frames(device.handle, 1, kFramesPerThread, one); });
    capture_frames(device.handle, 0, kFramesPerThread, zero);
    other.join();
    EXPECT_EQ(zero.wrong.load(), 0) << "of " << zero.frames.load();
    EXPECT_EQ(one.wrong.load(), 0) << "of " << one.frames.load();
}

TEST(FrameIntegrity, TwoProcessesCapturingOneInstanceNeverGetATornFrame) {
    ConnectedInstance device("frames_processes", marking_script());
    ASSERT_GT(device.handle, 0);
    SetEnvironmentVariableA(kInstanceVariable, device.name.c_str());
    Tally tally;
    std::atomic<bool> child_done{false};
    std::thread parent([&] {
        while (!child_done) capture_frames(device.handle, 0, 10, tally);
    });
    testing_support::ChildResult child = run_child("frame_captures_from_a_second_process");
    child_done = true;
    parent.join();
    EXPECT_EQ(child.exit_code, 0u) << child.err;
    EXPECT_EQ(tally.wrong.load(), 0) << "of " << tally.frames.load();
}

TEST(FrameIntegrity, AProcessThatDiesHoldingTheFrameIsTakenOverFrom) {
    ConnectedInstance device("frames_holder_dies", marking_script());
    ASSERT_GT(device.handle, 0);
    SetEnvironmentVariableA(kInstanceVariable, device.name.c_str());
    ASSERT_EQ(run_child("frame_lock_holder_that_dies").exit_code, 0u);
    Tally tally;
    capture_frames(device.handle, 0, 1, tally);
    EXPECT_EQ(tally.wrong.load(), 0);
}

TEST(FrameIntegrity, ACaptureWaitsForAHolderOnlyABoundedTimeAndSaysWhy) {
    ConnectedInstance device("frames_held", marking_script());
    ASSERT_GT(device.handle, 0);
    vesperline::OpenedFrameLock opened = vesperline::open_frame_lock(device.name);
    ASSERT_TRUE(opened.lock);
    auto attempt = opened.lock->acquire(vesperline::FrameLock::Clock::now() + std::chrono::seconds(1));
    ASSERT_EQ(attempt.outcome, vesperline::FrameLock::Outcome::taken);

    testing::internal::CaptureStderr();
    int32_t width = -7, height = -7;
    std::vector<uint8_t> pixels(16, 0xEE);
    double start = testing_support::now_ms();
    int32_t result = vexa_capture_display(device.handle, 0, 16, &width, &height, pixels.data());
    double waited = testing_support::now_ms() - start;
    std::string err = testing::internal::GetCapturedStderr();
    opened.lock->release();

    EXPECT_EQ(result, RESULT_RPC_FAILED);
    EXPECT_EQ(width, -7);
    EXPECT_EQ(pixels, std::vector<uint8_t>(16, 0xEE));
    EXPECT_TRUE(device.take_requests().empty());
    EXPECT_NE(err.find("vexa_capture_display: another capture of " + device.name + " (process "),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("kept its frame for more than 10000 ms; try again\n"), std::string::npos) << err;
    std::printf("waited %.0f ms for the frame lock\n", waited);
    // Once let go, the next capture goes through.
    Tally tally;
    capture_frames(device.handle, 0, 1, tally);
    EXPECT_EQ(tally.wrong.load(), 0);
}

TEST(FrameIntegrity, AFrameLargerThanTheSectionIsAFailureThatSaysToConnectAgain) {
    struct Case {
        int32_t width, height;
        bool fits;
    };
    const Case cases[] = {
        {540, 960, true},    {960, 540, true},   {270, 480, true}, {541, 960, false},
        {1080, 1920, false}, {-540, 960, false}, {540, -1, false}, {65536, 16384, false},
    };
    ConnectedInstance device("frames_misfit", marking_script());
    ASSERT_GT(device.handle, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        device.update([&](Script& s) { s.claimed_size = {c.width, c.height}; });
        std::vector<uint8_t> pixels(kSectionSize, 0xEE);
        int32_t width = -7, height = -7;
        testing::internal::CaptureStderr();
        int32_t result = vexa_capture_display(device.handle, 0, kSectionSize, &width, &height, pixels.data());
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        if (c.fits) {
            EXPECT_EQ(result, RESULT_OK);
            EXPECT_EQ(err, "");
            continue;
        }
        EXPECT_EQ(result, RESULT_REJECTED);
        EXPECT_EQ(pixels, std::vector<uint8_t>(kSectionSize, 0xEE));
        EXPECT_EQ(err, "vexa_capture_display: the renderer drew a " + std::to_string(c.width) + "x" +
                           std::to_string(c.height) +
                           " frame, which does not fit the 540x960 frame section made at connect; connect "
                           "again\n");
    }
}
