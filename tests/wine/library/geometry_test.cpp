// The display's geometry after connect: the export answers what the renderer
// says now, handles of vexa_open turn presses by the latest answer and make
// the frame section anew when the frame grows (also when another process
// holds it as well), and handles of vexa_connect keep the geometry of their
// connect.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connected_instance.h"

namespace {

using namespace device_testing;

// The input lines that reach the instance, in order.
struct InputLines {
    std::mutex lock;
    std::vector<std::string> lines;
    Script script() {
        Script s;
        s.on_input = [this](const vesperline::wire::ShellSendInputRequest& request) {
            std::lock_guard<std::mutex> hold(lock);
            lines.emplace_back(request.command);
        };
        return s;
    }
    std::string last() {
        std::lock_guard<std::mutex> hold(lock);
        return lines.empty() ? std::string() : lines.back();
    }
};

int32_t open_handle(const ConnectedInstance& device) {
    return with_streams_silenced([&] { return vexa_open(device.install_path().c_str(), 0); });
}

int32_t size_query(int32_t handle) {
    int32_t width = 0, height = 0;
    return vexa_capture_display(handle, 0, 0, &width, &height, nullptr);
}

TEST(Geometry, TheExportAnswersWhatTheRendererSaysNow) {
    ConnectedInstance device("geometry-export");
    int32_t width = 0, height = 0;
    float rotation = -1.0f;
    ASSERT_EQ(vexa_display_geometry(device.handle, 0, &width, &height, &rotation), RESULT_OK);
    EXPECT_EQ(width, 540);
    EXPECT_EQ(height, 960);
    EXPECT_EQ(rotation, 0.0f);
    device.update([](Script& s) {
        s.width = 960;
        s.height = 540;
        s.rotation = 90.0f;
    });
    ASSERT_EQ(vexa_display_geometry(device.handle, 0, &width, &height, &rotation), RESULT_OK);
    EXPECT_EQ(width, 960);
    EXPECT_EQ(height, 540);
    EXPECT_EQ(rotation, 90.0f);
    EXPECT_EQ(vexa_display_geometry(device.handle, 0, nullptr, &height, &rotation), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_display_geometry(device.handle, 0, &width, &height, nullptr), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(with_streams_silenced(
                  [&] { return vexa_display_geometry(0x7FFF0000, 0, &width, &height, &rotation); }),
              RESULT_NO_CONNECTION);
}

// A tap at 100,200 on a 540x960 display that turned after the connect: the
// renderer then answers the turned size, as a display shows it.
TEST(Geometry, AnOpenedHandleTapsByTheLatestRotationAndAConnectedOneByItsConnect) {
    InputLines input;
    ConnectedInstance device("geometry-turn", input.script());
    const int32_t opened = open_handle(device);
    ASSERT_GT(opened, 0);
    struct Row {
        float rotation;
        int32_t width, height;
        const char* opened_line;
    } rows[] = {
        {90.0f, 960, 540, "0:SLOTPRESS:1:1:1:1:340:100\n"},
        {270.0f, 960, 540, "0:SLOTPRESS:1:1:1:1:200:860\n"},
        {0.0f, 540, 960, "0:SLOTPRESS:1:1:1:1:100:200\n"},
    };
    // What a display without geometry of its own answers leaves display 0's.
    device.update([](Script& s) {
        s.rotation = 90.0f;
        s.width = 960;
        s.height = 540;
    });
    int32_t width = 0, height = 0;
    float rotation = 0.0f;
    ASSERT_EQ(vexa_display_geometry(opened, 9, &width, &height, &rotation), RESULT_OK);
    EXPECT_EQ(rotation, 90.0f);
    ASSERT_EQ(vexa_input_event_touch_down(opened, 0, 100, 200), RESULT_OK);
    EXPECT_EQ(input.last(), "0:SLOTPRESS:1:1:1:1:100:200\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.rotation);
        device.update([&](Script& s) {
            s.rotation = row.rotation;
            s.width = row.width;
            s.height = row.height;
        });
        ASSERT_EQ(with_streams_silenced([&] { return size_query(opened); }), RESULT_OK);
        ASSERT_EQ(vexa_input_event_touch_down(opened, 0, 100, 200), RESULT_OK);
        EXPECT_EQ(input.last(), row.opened_line);
        ASSERT_EQ(vexa_input_event_touch_down(device.handle, 0, 100, 200), RESULT_OK);
        EXPECT_EQ(input.last(), "0:SLOTPRESS:1:1:1:1:100:200\n");
    }
    vexa_disconnect(opened);
}

// The bytes of the section held under `name` now, in whole pages; 0 when none is.
size_t held_section_bytes(const std::string& name) {
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (!section) return 0;
    void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region = {};
    const size_t bytes = view && VirtualQuery(view, &region, sizeof region) ? region.RegionSize : 0;
    if (view) UnmapViewOfFile(view);
    CloseHandle(section);
    return bytes;
}

TEST(Geometry, AGrownFrameIsCapturedWholeThroughAnOpenedHandleAndTheOldSectionLetGo) {
    ConnectedInstance device("geometry-grow");
    const int32_t opened = open_handle(device);
    ASSERT_GT(opened, 0);
    device.update([](Script& s) {
        s.width = 720;
        s.height = 1280;
    });
    const size_t bytes = 720 * 1280 * 4;
    std::vector<uint8_t> pixels(bytes);
    int32_t width = 0, height = 0;
    ASSERT_EQ(with_streams_silenced([&] {
                  return vexa_capture_display(opened, 0, static_cast<int32_t>(bytes), &width, &height,
                                              pixels.data());
              }),
              RESULT_OK);
    EXPECT_EQ(width, 720);
    EXPECT_EQ(height, 1280);
    const uint32_t frame = device.frames_drawn();
    size_t wrong = 0;
    for (size_t i = 0; i < bytes; ++i) wrong += pixels[i] != vesperline::fake::pattern_byte(i, frame);
    EXPECT_EQ(wrong, 0u);
    // The section under the instance's name is the grown one: a process that
    // opens it by name has room for the whole frame.
    EXPECT_GE(held_section_bytes(device.name), bytes);
    // The connected handle shares the grown section.
    ASSERT_EQ(with_streams_silenced([&] {
                  return vexa_capture_display(device.handle, 0, static_cast<int32_t>(bytes), &width, &height,
                                              pixels.data());
              }),
              RESULT_OK);
    vexa_disconnect(opened);
}

// Captures display 0 through a handle of vexa_open until a frame of width x
// height comes back, for about 10 s at most.
bool captures_grown(int32_t opened, int32_t width, int32_t height) {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (int tries = 0; tries < 500; ++tries) {
        int32_t w = 0, h = 0;
        const int32_t result = with_streams_silenced([&] {
            return vexa_capture_display(opened, 0, static_cast<int32_t>(pixels.size()), &w, &h,
                                        pixels.data());
        });
        if (result == RESULT_OK && w == width && h == height) return true;
        Sleep(20);
    }
    return false;
}

// The install directory of the instance and the key of the two events, for
// the child process.
constexpr wchar_t kGrowInstall[] = L"VESPERLINE_TEST_GROW_INSTALL";
constexpr wchar_t kGrowKey[] = L"VESPERLINE_TEST_GROW_KEY";

std::wstring grow_event(const wchar_t* what) {
    wchar_t key[64] = L"";
    GetEnvironmentVariableW(kGrowKey, key, 64);
    return std::wstring(L"vesperline-test-grow-") + what + L"-" + key;
}

// The other process: holds the section at 540x960, and once the display has
// grown captures it whole at 720x1280.
CHILD_CASE(geometry_grow_beside_another_process) {
    wchar_t install[MAX_PATH] = L"";
    CHILD_CHECK(GetEnvironmentVariableW(kGrowInstall, install, MAX_PATH) > 0);
    const int32_t opened = with_streams_silenced([&] { return vexa_open(install, 0); });
    CHILD_CHECK(opened > 0);
    CHILD_CHECK(captures_grown(opened, 540, 960));
    HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, grow_event(L"held").c_str());
    HANDLE grown = OpenEventW(SYNCHRONIZE, FALSE, grow_event(L"grown").c_str());
    CHILD_CHECK(held && grown);
    SetEvent(held);
    CHILD_CHECK(WaitForSingleObject(grown, 30000) == WAIT_OBJECT_0);
    CHILD_CHECK(captures_grown(opened, 720, 1280));
    vexa_disconnect(opened);
    return 0;
}

// Two processes whose handles of vexa_open both hold the frame section when
// the display grows: each lets go of the smaller section that the other
// keeps, so that the last to let go frees its name and both capture the
// grown frame whole (holding on to it, neither ever could).
TEST(Geometry, TwoProcessesThatHoldTheSectionBothCaptureTheGrownFrame) {
    ConnectedInstance device("geometry-grow-two");
    const int32_t opened = open_handle(device);
    ASSERT_GT(opened, 0);
    ASSERT_TRUE(captures_grown(opened, 540, 960));
    SetEnvironmentVariableW(kGrowInstall, device.install_path().c_str());
    SetEnvironmentVariableW(kGrowKey, std::to_wstring(GetCurrentProcessId()).c_str());
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, grow_event(L"held").c_str());
    HANDLE grown = CreateEventW(nullptr, TRUE, FALSE, grow_event(L"grown").c_str());
    testing_support::ChildResult child;
    std::thread other([&] { child = testing_support::run_child("geometry_grow_beside_another_process"); });
    const bool child_holds = WaitForSingleObject(held, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(child_holds);
    device.update([](Script& s) {
        s.width = 720;
        s.height = 1280;
    });
    SetEvent(grown);
    if (child_holds) {
        EXPECT_TRUE(captures_grown(opened, 720, 1280));
    }
    other.join();
    EXPECT_EQ(child.exit_code, 0u) << child.err;
    CloseHandle(held);
    CloseHandle(grown);
    vexa_disconnect(opened);
}

}  // namespace
