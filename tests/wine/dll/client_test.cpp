// A client session as a new user writes one: load the DLL by name, connect to
// an instance, look a display up, capture its frame and send every kind of
// input, then disconnect.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_emulator.h"
#include "library.h"
#include "ndr_bytes.h"
#include "rpc/interfaces.h"
#include "support.h"

using testing_support::NdrBytes;
using vesperline::fake::FakeEmulator;
using vesperline::fake::Request;
using vesperline::fake::Script;
using vesperline::fake::Service;

namespace {

constexpr int32_t kWidth = 540, kHeight = 960;

// The colour the renderer gives pixel (x, y) of a display, as 4 bytes.
void pixel_of(int32_t x, int32_t y, int32_t display_id, uint8_t* pixel) {
    // The casts keep the low byte, so x = 300 gives 44. The display enters the third byte, which
    // makes a frame of the wrong display differ in every pixel.
    pixel[0] = static_cast<uint8_t>(x);
    pixel[1] = static_cast<uint8_t>(y);
    pixel[2] = static_cast<uint8_t>(x + y + display_id);
    pixel[3] = 0xFF;
}

// Serves both as the fake's renderer and, in the test, as the source of the expected frame.
void draw(uint8_t* section, size_t size, int32_t width, int32_t height, int32_t display_id) {
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Rows are packed without padding: pixel (1, 2) of a frame 540 wide starts at byte
            // 4324. The check after it keeps a pixel that does not fit whole from being written
            // past the section's end.
            size_t at = (static_cast<size_t>(y) * width + x) * 4;
            if (at + 4 <= size) pixel_of(x, y, display_id, section + at);
        }
    }
}

std::vector<uint8_t> send_input(std::string_view line) { return NdrBytes().counted_array(line); }

// A fake instance under a name of its own, installed at index 0. The script's reply of 1 is what
// the display lookup returns, so the captures and inputs that follow use display 1.
class Session {
public:
    Session() : name_(testing_support::unique_instance_name("client")) {
        install_.add_instance(0, name_);
        Script script;
        script.renderer = draw;
        script.reply = "1";
        FakeEmulator::instance().serve(name_, script);
    }
    const std::wstring& install_path() const { return install_.path(); }
    const std::string& name() const { return name_; }
    // The one request that arrived since the last look.
    Request only_new_request() {
        // The requests are copied, then cleared, so the next call sees what came after this one.
        // If nothing arrived, an empty request is returned and the caller's comparisons fail
        // without reading from an empty list.
        std::vector<Request> requests = FakeEmulator::instance().requests(name_);
        FakeEmulator::instance().clear_requests(name_);
        EXPECT_EQ(requests.size(), 1u);
        return requests.empty() ? Request{} : requests.back();
    }

private:
    std::string name_;
    testing_support::InstallDir install_;
};

}  // namespace

TEST(Client, ConnectsLooksUpCapturesAndSendsEveryInputWithTheExactBytes) {
    Vesperline v;
    ASSERT_NE(v.module, nullptr) << GetLastError();
    Session session;

    int32_t handle = v.connect(session.install_path().c_str(), 0);
    ASSERT_GE(handle, 1);
    // Connecting again to the same instance gives the same handle and not a second one, so the
    // single disconnect at the end is enough.
    EXPECT_EQ(v.connect(session.install_path().c_str(), 0), handle);
    // Drops what connecting itself sent, because only_new_request() expects exactly one request.
    FakeEmulator::instance().clear_requests(session.name());

    int32_t display = v.get_display_id(handle, "com.example.app", 0);
    EXPECT_EQ(display, 1);
    Request lookup = session.only_new_request();
    EXPECT_EQ(lookup.opnum, vesperline::kShellCall);
    // The arguments are compared as they are laid out on the wire: the function's name, its JSON
    // argument, padding to a multiple of four bytes, then the number.
    EXPECT_EQ(lookup.bytes,
              std::vector<uint8_t>(NdrBytes()
                                       .counted_array("getDisplayId")
                                       .counted_array(R"({"id": "com.example.app", "index": 0 })")
                                       .fill_to_4()
                                       .longs({1024})));

    std::vector<uint8_t> frame(kWidth * kHeight * 4);
    int32_t width = 0, height = 0, size = static_cast<int32_t>(frame.size());
    ASSERT_EQ(v.capture_display(handle, display, size, &width, &height, frame.data()), 0);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    std::vector<uint8_t> drawn(frame.size());
    draw(drawn.data(), drawn.size(), kWidth, kHeight, display);
    // The expected picture is drawn for the display that the lookup returned, so a capture of
    // another display would fail here.
    EXPECT_TRUE(frame == drawn);
    Request capture = session.only_new_request();
    EXPECT_EQ(capture.opnum, vesperline::kRendererCapture);
    EXPECT_EQ(capture.bytes,
              std::vector<uint8_t>(NdrBytes().longs({display, size, 1, size}).counted_array(session.name())));

    struct Input {
        int32_t result;
        Service service;
        uint32_t opnum;
        std::vector<uint8_t> bytes;
    };
    using vesperline::kRendererCommand;
    using vesperline::kShellSendInput;
    // Building this array makes the calls: a braced list is evaluated from left to right, so the
    // requests arrive in the order of the entries and arrived[i] belongs to inputs[i]. Reordering
    // the entries reorders the calls. Text is the one input that goes to the renderer; the others
    // go to the shell.
    const Input inputs[] = {
        {v.touch_down(handle, display, 100, 200), Service::shell, kShellSendInput,
         send_input("1:SLOTPRESS:1:1:1:1:100:200\n")},
        {v.touch_up(handle, display), Service::shell, kShellSendInput, send_input("1:SLOTRELEASE:1\n")},
        {v.finger_touch_down(handle, display, 2, 30, 40), Service::shell, kShellSendInput,
         send_input("1:SLOTMULTIPRESS:13:13:30:40\n")},
        {v.finger_touch_up(handle, display, 2), Service::shell, kShellSendInput,
         send_input("1:SLOTMULTIRELEASE:13\n")},
        {v.key_down(handle, display, 66), Service::shell, kShellSendInput, send_input("1:KBDPR:66:1\n")},
        {v.key_up(handle, display, 66), Service::shell, kShellSendInput, send_input("1:KBDRL:66:0\n")},
        {v.input_text(handle, 5, "hello"), Service::renderer, kRendererCommand,
         NdrBytes().longs({0}).counted_array("ime").fill_to_4().counted_array("TEXT:hello")},
    };
    std::vector<Request> arrived = FakeEmulator::instance().requests(session.name());
    // The lengths have to agree before the loop uses one index for both lists.
    ASSERT_EQ(arrived.size(), sizeof inputs / sizeof inputs[0]);
    for (size_t i = 0; i < arrived.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(inputs[i].result, 0);
        EXPECT_EQ(arrived[i].service, inputs[i].service);
        EXPECT_EQ(arrived[i].opnum, inputs[i].opnum);
        EXPECT_EQ(arrived[i].bytes, inputs[i].bytes);
    }

    // Disconnects while the library is still loaded, since its functions cannot be called after
    // the next line.
    v.disconnect(handle);
    FreeLibrary(v.module);
}

// In a process of its own, so that this is the one load of the library.
CHILD_CASE(unload_with_a_connection_open) {
    Session session;
    Vesperline v;
    CHILD_CHECK(v.module != nullptr);
    CHILD_CHECK(v.connect(session.install_path().c_str(), 0) >= 1);
    CHILD_CHECK(FreeLibrary(v.module));
    // The module must really be gone; a remaining reference would keep it loaded and the check
    // below would prove nothing about unloading.
    CHILD_CHECK(GetModuleHandleW(L"vesperline_32.dll") == nullptr);
    // The library's handle is the only one the section has had.
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, session.name().c_str());
    // Windows removes a named section with its last handle, so that it can still be opened shows
    // that unloading left the connection's handle open.
    CHILD_CHECK(section != nullptr);
    CloseHandle(section);
    return 0;
}

TEST(Client, UnloadingTheLibraryReleasesNoConnection) {
    // The child returns 0 after passing its last check.
    EXPECT_EQ(testing_support::run_child("unload_with_a_connection_open").exit_code, 0u);
}
