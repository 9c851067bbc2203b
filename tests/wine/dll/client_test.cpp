// A client session as a new user writes one: load the DLL by name, connect to
// an instance, look a display up, capture its frame and send every kind of
// input, then disconnect.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_emulator.h"
#include "vesperline_dll.h"
#include "support.h"

using vesperline::fake::FakeEmulator;
using vesperline::fake::Request;
using vesperline::fake::Script;
using vesperline::fake::Service;

namespace {

constexpr int32_t kWidth = 540, kHeight = 960;

// The colour the renderer gives pixel (x, y) of a display, as 4 bytes.
void pixel_of(int32_t x, int32_t y, int32_t display_id, uint8_t* pixel) {
    pixel[0] = static_cast<uint8_t>(x);
    pixel[1] = static_cast<uint8_t>(y);
    pixel[2] = static_cast<uint8_t>(x + y + display_id);
    pixel[3] = 0xFF;
}

void draw(uint8_t* section, size_t size, int32_t width, int32_t height, int32_t display_id) {
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            size_t at = (static_cast<size_t>(y) * width + x) * 4;
            if (at + 4 <= size) pixel_of(x, y, display_id, section + at);
        }
    }
}

std::vector<uint8_t> longs_then(std::initializer_list<int32_t> values, const std::string& bytes) {
    std::vector<uint8_t> out;
    for (int32_t value : values) {
        auto bits = static_cast<uint32_t>(value);
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(bits >> shift));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

std::vector<uint8_t> counted(const std::string& text) {
    auto k = static_cast<int32_t>(text.size());
    return longs_then({k, k, 0, k}, text);
}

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
    vexa_tools::VesperlineDll v;
    ASSERT_NE(v.module, nullptr) << GetLastError();
    Session session;

    int32_t handle = v.connect(session.install_path().c_str(), 0);
    ASSERT_GE(handle, 1);
    EXPECT_EQ(v.connect(session.install_path().c_str(), 0), handle);
    FakeEmulator::instance().clear_requests(session.name());

    int32_t display = v.get_display_id(handle, "com.example.app", 0);
    EXPECT_EQ(display, 1);
    Request lookup = session.only_new_request();
    EXPECT_EQ(lookup.opnum, 14u);
    std::vector<uint8_t> expected = counted("getDisplayId");
    std::vector<uint8_t> argument = counted(R"({"id": "com.example.app", "index": 0 })");
    expected.insert(expected.end(), argument.begin(), argument.end());
    expected.resize(expected.size() + 2);  // fill
    std::vector<uint8_t> capacity = longs_then({1024}, "");
    expected.insert(expected.end(), capacity.begin(), capacity.end());
    EXPECT_EQ(lookup.bytes, expected);

    std::vector<uint8_t> frame(kWidth * kHeight * 4);
    int32_t width = 0, height = 0, size = static_cast<int32_t>(frame.size());
    ASSERT_EQ(v.capture_display(handle, display, size, &width, &height, frame.data()), 0);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);
    std::vector<uint8_t> drawn(frame.size());
    draw(drawn.data(), drawn.size(), kWidth, kHeight, display);
    EXPECT_TRUE(frame == drawn);
    Request capture = session.only_new_request();
    EXPECT_EQ(capture.opnum, 26u);
    int32_t k = static_cast<int32_t>(session.name().size());
    EXPECT_EQ(capture.bytes, longs_then({display, size, 1, size, k, k, 0, k}, session.name()));

    struct Input {
        int32_t result;
        Service service;
        uint32_t opnum;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> text = longs_then({0}, "");
    for (auto piece : {counted("ime"), std::vector<uint8_t>(1), counted("TEXT:hello")})
        text.insert(text.end(), piece.begin(), piece.end());
    const Input inputs[] = {
        {v.input_event_touch_down(handle, display, 100, 200), Service::shell, 13,
         counted("1:SLOTPRESS:1:1:1:1:100:200\n")},
        {v.input_event_touch_up(handle, display), Service::shell, 13, counted("1:SLOTRELEASE:1\n")},
        {v.input_event_finger_touch_down(handle, display, 2, 30, 40), Service::shell, 13,
         counted("1:SLOTMULTIPRESS:13:13:30:40\n")},
        {v.input_event_finger_touch_up(handle, display, 2), Service::shell, 13,
         counted("1:SLOTMULTIRELEASE:13\n")},
        {v.input_event_key_down(handle, display, 66), Service::shell, 13, counted("1:KBDPR:66:1\n")},
        {v.input_event_key_up(handle, display, 66), Service::shell, 13, counted("1:KBDRL:66:0\n")},
        {v.input_text(handle, 5, "hello"), Service::renderer, 25, text},
    };
    std::vector<Request> arrived = FakeEmulator::instance().requests(session.name());
    ASSERT_EQ(arrived.size(), sizeof inputs / sizeof inputs[0]);
    for (size_t i = 0; i < arrived.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(inputs[i].result, 0);
        EXPECT_EQ(arrived[i].service, inputs[i].service);
        EXPECT_EQ(arrived[i].opnum, inputs[i].opnum);
        EXPECT_EQ(arrived[i].bytes, inputs[i].bytes);
    }

    v.disconnect(handle);
    FreeLibrary(v.module);
}
