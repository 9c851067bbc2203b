// Region captures and waits through the exports, against a fake renderer
// whose picture is known: the rectangle, format, scale and stride land where
// they should (the whole frame's stride too), refusals write nothing, an
// empty frame is the renderer's fault, the change box follows a known change
// and a rectangle the memory does not hold is unknown, never changed, the
// memory stays bounded over many displays, and a wait ends on a change (also
// when another thread's change reports see it first), on settling or at its
// timeout, and keeps to the handle's deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "connected_instance.h"
#include "process_usage.h"

using namespace device_testing;
using testing_support::now_ms;

namespace {

// The frame size the captures are expected to report. Sizes worked out by hand below rest on it:
// 135 x 240 is a quarter of each side and 270 x 480 half of it, so a change here has to be carried
// into them.
constexpr int32_t kWidth = 540, kHeight = 960;

// Pixel (x, y) of the picture: blue x, green y, red x + y, alpha 255; a
// square of 20 at `marker` (when set) is white.
struct Picture {
    // A marker_x below 0 means no marker. The fields are atomic because a test may set them from
    // one thread while a wait on another is having frames drawn.
    std::atomic<int32_t> marker_x{-1}, marker_y{-1};
};

// Fills the section row by row with no gap between rows, 4 bytes a pixel, and stops at the first
// pixel that would not fit whole, so a section smaller than the picture is never overrun.
void draw(const Picture& picture, uint8_t* section, size_t size, int32_t width, int32_t height) {
    const int32_t mx = picture.marker_x, my = picture.marker_y;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            // Pixel (3, 2) of a 540 wide picture starts at (2 * 540 + 3) * 4 = 4332. The cast
            // makes the whole product a size_t before it is multiplied.
            size_t at = (static_cast<size_t>(y) * width + x) * 4;
            if (at + 4 > size) return;
            // The right and lower edges are exclusive: a marker at x 150 covers 150 to 169, which
            // is where the expected box width of 20 comes from.
            bool marked = mx >= 0 && x >= mx && x < mx + 20 && y >= my && y < my + 20;
            // The casts keep the low 8 bits, so x + y = 300 is stored as 44. Expected values in
            // the tests go through the same cast.
            section[at] = marked ? 255 : static_cast<uint8_t>(x);
            section[at + 1] = marked ? 255 : static_cast<uint8_t>(y);
            section[at + 2] = marked ? 255 : static_cast<uint8_t>(x + y);
            section[at + 3] = 255;
        }
}

// The renderer holds its own share of the picture, so the picture lives as long as any copy of the
// script does. The test keeps the other share and moves the marker through it.
Script picture_script(const std::shared_ptr<Picture>& picture) {
    Script script;
    // The size is taken from each call and not from the constants, so the picture fits whatever
    // size the fake draws at.
    script.renderer = [picture](uint8_t* section, size_t size, int32_t width, int32_t height, int32_t) {
        draw(*picture, section, size, width, height);
    };
    return script;
}

// A wait on `watched` into `out` while the marker is drawn at (x, y)
// `after_ms` after it began.
int32_t wait_with_marker(int32_t handle, Picture& picture, const vexa_region& watched, vexa_wait& wait,
                         std::vector<uint8_t>& out, vexa_region_info& info, DWORD after_ms, int32_t x,
                         int32_t y) {
    std::thread marker([&] {
        Sleep(after_ms);
        picture.marker_x = x;
        picture.marker_y = y;
    });
    const int32_t result =
        vexa_wait_region(handle, 0, &watched, &wait, static_cast<int32_t>(out.size()), out.data(), &info);
    marker.join();
    return result;
}

// The defaults ask for a full size BGRA copy with rows packed tight (stride 0) and no change
// report. With x, y, w and h all 0 the region is the whole frame.
vexa_region region(int32_t x, int32_t y, int32_t w, int32_t h, int32_t format = VEXA_FORMAT_BGRA,
                   int32_t scale = 1, int32_t stride = 0, int32_t report = 0) {
    return vexa_region{x, y, w, h, format, scale, stride, report};
}

}  // namespace

TEST(RegionCapture, TheRectangleLandsInTheFormatAndStrideAskedWithItsInfo) {
    auto picture = std::make_shared<Picture>();
    ConnectedInstance device("region_formats", picture_script(picture));
    ASSERT_GT(device.handle, 0);
    // RGB of 30 x 10 at (100, 200), rows 100 bytes apart.
    vexa_region rgb = region(100, 200, 30, 10, VEXA_FORMAT_RGB, 1, 100);
    // Nine strides of 100 bytes and a last row of 30 * 3 = 90 make 990 bytes; the 16 after them
    // are a guard. The 0xEE filling makes a stray write visible.
    std::vector<uint8_t> out(100 * 9 + 90 + 16, 0xEE);
    vexa_region_info info{};
    ASSERT_EQ(
        vexa_capture_region(device.handle, 0, &rgb, static_cast<int32_t>(out.size()), out.data(), &info),
        RESULT_OK);
    EXPECT_EQ(info.frame_width, kWidth);
    EXPECT_EQ(info.frame_height, kHeight);
    EXPECT_EQ(info.width, 30);
    EXPECT_EQ(info.height, 10);
    // The last row counts without its padding: 9 * 100 + 90, not 10 * 100.
    EXPECT_EQ(info.bytes, 990);
    // The region asked for no change report, so the capture makes no statement about a change.
    EXPECT_EQ(info.changed, -1);
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 30; ++x) {
            // Rows advance by the stride and pixels by 3 bytes. The order is red, green, blue, the
            // reverse of the section's, so a copy that forgot to swap fails on the first pixel:
            // red is 300 cut to 44, blue is 100.
            const uint8_t* p = &out[static_cast<size_t>(y) * 100 + x * 3];
            ASSERT_EQ(p[0], static_cast<uint8_t>(100 + x + 200 + y)) << x << "," << y;
            ASSERT_EQ(p[1], static_cast<uint8_t>(200 + y));
            ASSERT_EQ(p[2], static_cast<uint8_t>(100 + x));
        }
    // Between rows and after the last, nothing was written.
    EXPECT_EQ(out[90], 0xEE);
    EXPECT_EQ(out[990], 0xEE);

    // Grey at a quarter of the size, the whole frame.
    vexa_region grey = region(0, 0, 0, 0, VEXA_FORMAT_GREY, 4);
    // One byte a pixel at 540 / 4 by 960 / 4. The grey expected of the first block has its means
    // of 1.5 rounded up to 2: 77 * 3 + 150 * 2 + 29 * 2 + 128 = 717, and 717 / 256 gives 2.
    std::vector<uint8_t> small(135 * 240);
    ASSERT_EQ(
        vexa_capture_region(device.handle, 0, &grey, static_cast<int32_t>(small.size()), small.data(), &info),
        RESULT_OK);
    EXPECT_EQ(info.width, 135);
    EXPECT_EQ(info.height, 240);
    // Block (0, 0): means of blue 1.5, green 1.5, red 3 of a 4 x 4 block of x, y in 0..3.
    EXPECT_EQ(small[0], static_cast<uint8_t>((77 * 3 + 150 * 2 + 29 * 2 + 128) / 256));
}

TEST(RegionCapture, RefusalsWriteNothingAndAShortBufferTellsTheSizeNeeded) {
    auto picture = std::make_shared<Picture>();
    ConnectedInstance device("region_refusals", picture_script(picture));
    ASSERT_GT(device.handle, 0);
    struct Case {
        vexa_region region;
        // The size told to the call, not the size of the memory behind it, which is 2000 bytes in
        // each case.
        int32_t buffer;
        bool calls;  // whether the renderer is asked at all
        // Only a buffer that is too short gets a size back, so a caller can ask again with enough
        // room; the other refusals leave 0.
        int32_t bytes_told;
        int32_t reason;
        const char* says;
    };
    // The numbers sit just past each limit where there is one: a row of 10 BGRA pixels takes 40
    // bytes against a stride of 39, 3 / 4 leaves no pixel, 535 + 10 = 545 passes 540, 955 + 10 =
    // 965 passes 960, and 10 * 10 * 4 = 400 bytes is one more than 399.
    const Case cases[] = {
        {region(0, 0, 10, 10, 9), 1000, false, 0, VEXA_REFUSED_FORMAT,
         "format 9 does not exist (VEXA_FORMAT_BGRA 0 to VEXA_FORMAT_GREY 4)"},
        {region(0, 0, 10, 10, 0, 5), 1000, false, 0, VEXA_REFUSED_SCALE, "scale 5 is not 1 to 4"},
        {region(0, 0, 10, 10, 0, 1, -1), 1000, false, 0, VEXA_REFUSED_STRIDE, "stride -1 is negative"},
        {region(0, 0, 10, 10, 0, 1, 39), 1000, false, 0, VEXA_REFUSED_STRIDE,
         "stride 39 is shorter than a row of 10 pixels of 4 bytes"},
        {region(0, 0, -10, 10), 1000, false, 0, VEXA_REFUSED_RECTANGLE,
         "region 0,0 -10x10 is no rectangle: x and y 0 or more, width and height above 0 (all four 0: the "
         "whole frame)"},
        {region(0, 0, 3, 3, 0, 4), 1000, false, 0, VEXA_REFUSED_EMPTY, "region 0,0 3x3 is empty at scale 4"},
        {region(535, 0, 10, 10), 1000, true, 0, VEXA_REFUSED_OUTSIDE,
         "region 535,0 10x10 leaves the frame of 540x960"},
        {region(0, 955, 10, 10), 1000, true, 0, VEXA_REFUSED_OUTSIDE,
         "region 0,955 10x10 leaves the frame of 540x960"},
        {region(0, 0, 10, 10), 399, true, 400, VEXA_REFUSED_BUFFER,
         "a buffer of 399 bytes is short of the 400 bytes the region takes"},
        {region(0, 0, 0, 0, VEXA_FORMAT_GREY, 2), 100, true, 270 * 480, VEXA_REFUSED_BUFFER,
         "a buffer of 100 bytes is short of the 129600 bytes the region takes"},
    };
    char said[256];
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.region.x << "," << c.region.y << " " << c.region.width << "x"
                                        << c.region.height << " format " << c.region.format);
        // Made anew for each case, so the comparison after the call shows a write anywhere in the
        // 2000 bytes, also past the size that was told.
        std::vector<uint8_t> out(2000, 0xEE);
        vexa_region_info info{};
        // Drops what was recorded before, so that the count below is of this call's requests
        // alone.
        device.take_requests();
        EXPECT_EQ(vexa_capture_region(device.handle, 0, &c.region, c.buffer, out.data(), &info),
                  RESULT_INVALID_ARGUMENT);
        EXPECT_EQ(out, std::vector<uint8_t>(2000, 0xEE));
        // Whether a region leaves the frame, or how many bytes a whole frame takes, can only be
        // told from the renderer's answer, so those refusals cost one request. The others are
        // decided from the arguments.
        EXPECT_EQ(device.take_requests().size(), c.calls ? 1u : 0u);
        EXPECT_EQ(info.bytes, c.bytes_told);
        // The refusal belongs to the last region call of this thread, so it has to be read before
        // the next one.
        EXPECT_EQ(vexa_region_refusal(said, sizeof said), c.reason);
        EXPECT_STREQ(said, c.says);
    }
    vexa_region_info info{};
    vexa_region fine = region(0, 0, 1, 1);
    uint8_t pixel[4];
    // Each entry leaves out or spoils a different argument, so each carries its own call. The
    // lambdas capture nothing, which lets them convert to plain function pointers; what they need
    // comes in as parameters.
    const struct {
        int32_t result, reason;
        const char* says;
        int32_t (*call)(int32_t handle, const vexa_region& fine, uint8_t* pixel, vexa_region_info& info);
    } pointers[] = {
        {RESULT_INVALID_ARGUMENT, VEXA_REFUSED_REGION, "no region was given",
         [](int32_t h, const vexa_region&, uint8_t* p, vexa_region_info& i) {
             return vexa_capture_region(h, 0, nullptr, 4, p, &i);
         }},
        {RESULT_INVALID_ARGUMENT, VEXA_REFUSED_INFO, "no info was given",
         [](int32_t h, const vexa_region& f, uint8_t* p, vexa_region_info&) {
             return vexa_capture_region(h, 0, &f, 4, p, nullptr);
         }},
        {RESULT_INVALID_ARGUMENT, VEXA_REFUSED_PIXELS, "no pixels were given for a buffer above 0",
         [](int32_t h, const vexa_region& f, uint8_t*, vexa_region_info& i) {
             return vexa_capture_region(h, 0, &f, 4, nullptr, &i);
         }},
        {RESULT_INVALID_ARGUMENT, VEXA_REFUSED_WAIT, "no wait was given",
         [](int32_t h, const vexa_region& f, uint8_t* p, vexa_region_info& i) {
             return vexa_wait_region(h, 0, &f, nullptr, 4, p, &i);
         }},
        {RESULT_INVALID_ARGUMENT, VEXA_REFUSED_WAIT, "a time of the wait is negative",
         [](int32_t h, const vexa_region& f, uint8_t* p, vexa_region_info& i) {
             // The fourth value, the timeout, is the negative one here.
             vexa_wait wait{VEXA_WAIT_CHANGE, 0, 0, -1, 0, 0, 0};
             return vexa_wait_region(h, 0, &f, &wait, 4, p, &i);
         }},
        // A call that refuses nothing leaves nothing to tell.
        {RESULT_OK, VEXA_REFUSED_NOTHING, "",
         [](int32_t h, const vexa_region& f, uint8_t* p, vexa_region_info& i) {
             return vexa_capture_region(h, 0, &f, 4, p, &i);
         }},
    };
    // The order matters for the last entry: it succeeds right after a refusal, which shows that
    // success clears the reason and the sentence.
    for (const auto& c : pointers) {
        SCOPED_TRACE(c.says);
        EXPECT_EQ(c.call(device.handle, fine, pixel, info), c.result);
        EXPECT_EQ(vexa_region_refusal(said, sizeof said), c.reason);
        EXPECT_STREQ(said, c.says);
    }
    // The sentence is cut to the room given, and always terminated.
    EXPECT_EQ(vexa_capture_region(device.handle, 0, nullptr, 4, pixel, &info), RESULT_INVALID_ARGUMENT);
    // Room for five characters and the terminating zero, so "no region was given" comes back as
    // "no re".
    char small[6];
    // The reason is returned whole however little room the sentence gets; with no room at all, as
    // below, it is the only answer.
    EXPECT_EQ(vexa_region_refusal(small, sizeof small), VEXA_REFUSED_REGION);
    EXPECT_STREQ(small, "no re");
    EXPECT_EQ(vexa_region_refusal(nullptr, 0), VEXA_REFUSED_REGION);
    // Each thread reads its own call's refusal.
    int32_t elsewhere = -1;
    // The new thread has made no region call, so it has nothing to tell although this thread's
    // last call was refused. The join makes the result ready to read.
    std::thread([&] { elsewhere = vexa_region_refusal(nullptr, 0); }).join();
    EXPECT_EQ(elsewhere, VEXA_REFUSED_NOTHING);
    // A number that is no handle gives its own result, even with arguments that are otherwise in
    // order.
    EXPECT_EQ(vexa_capture_region(987654, 0, &fine, 4, pixel, &info), RESULT_NO_CONNECTION);
}

TEST(RegionCapture, TheChangeBoxBoundsAMarkerDrawnSinceTheLastCapture) {
    auto picture = std::make_shared<Picture>();
    ConnectedInstance device("region_change", picture_script(picture));
    ASSERT_GT(device.handle, 0);
    // Half scale with a change report. The 300 x 300 region becomes 150 x 150 pixels, which sizes
    // the buffer below.
    vexa_region watched = region(100, 100, 300, 300, VEXA_FORMAT_BGRA, 2, 0, 1);
    std::vector<uint8_t> out(150 * 150 * 4);
    vexa_region_info info{};
    ASSERT_EQ(
        vexa_capture_region(device.handle, 0, &watched, static_cast<int32_t>(out.size()), out.data(), &info),
        RESULT_OK);
    EXPECT_EQ(info.changed, VEXA_CHANGE_UNKNOWN);  // the first: nothing to compare with
    EXPECT_EQ(info.change_width, 0);
    ASSERT_EQ(
        vexa_capture_region(device.handle, 0, &watched, static_cast<int32_t>(out.size()), out.data(), &info),
        RESULT_OK);
    // The picture stood still between the two captures, so the answer is a definite 0 and not
    // unknown.
    EXPECT_EQ(info.changed, 0);
    EXPECT_EQ(info.change_width, 0);

    // Set between two captures, so the next frame is the first to show the marker, whole and
    // inside the region's 100 to 399.
    picture->marker_x = 150;
    picture->marker_y = 250;
    ASSERT_EQ(
        vexa_capture_region(device.handle, 0, &watched, static_cast<int32_t>(out.size()), out.data(), &info),
        RESULT_OK);
    EXPECT_EQ(info.changed, 1);
    // The box is in frame coordinates at full size. In the scaled output the marker would start at
    // (150 - 100) / 2 = 25 and (250 - 100) / 2 = 75 and be 10 wide.
    EXPECT_EQ(info.change_x, 150);
    EXPECT_EQ(info.change_y, 250);
    EXPECT_EQ(info.change_width, 20);
    EXPECT_EQ(info.change_height, 20);
    // Another display is another rectangle.
    ASSERT_EQ(
        vexa_capture_region(device.handle, 1, &watched, static_cast<int32_t>(out.size()), out.data(), &info),
        RESULT_OK);
    // What was captured on display 0 must not serve as the comparison for display 1, or a
    // difference between two displays would pass for a change.
    EXPECT_EQ(info.changed, VEXA_CHANGE_UNKNOWN);
}

TEST(RegionCapture, ARectangleTheMemoryNoLongerHoldsIsUnknownNeverChanged) {
    auto picture = std::make_shared<Picture>();
    ConnectedInstance device("region_forgotten", picture_script(picture));
    ASSERT_GT(device.handle, 0);
    std::vector<uint8_t> out(100 * 100 * 4);
    vexa_region_info info{};
    // Captures a 100 x 100 rectangle at x with a change report. It leaves the rest of the answer
    // in info, so the box can be checked after the call.
    auto capture = [&](int32_t x) {
        vexa_region r = region(x, 0, 100, 100, VEXA_FORMAT_BGRA, 1, 0, 1);
        EXPECT_EQ(
            vexa_capture_region(device.handle, 0, &r, static_cast<int32_t>(out.size()), out.data(), &info),
            RESULT_OK);
        return info.changed;
    };
    EXPECT_EQ(capture(0), VEXA_CHANGE_UNKNOWN);
    // Still held, so it can be compared. Without this step an unknown further down would not prove
    // that the rectangle had been forgotten.
    EXPECT_EQ(capture(0), 0);
    // A rectangle inside one held is a rectangle of its own.
    vexa_region inside = region(10, 10, 20, 20, VEXA_FORMAT_BGRA, 1, 0, 1);
    ASSERT_EQ(
        vexa_capture_region(device.handle, 0, &inside, static_cast<int32_t>(out.size()), out.data(), &info),
        RESULT_OK);
    EXPECT_EQ(info.changed, VEXA_CHANGE_UNKNOWN);
    // Eight other rectangles push the first out: it is unknown, with no box.
    for (int32_t x = 1; x <= VEXA_CHANGE_MEMORY_RECTANGLES; ++x)
        EXPECT_EQ(capture(x * 10), VEXA_CHANGE_UNKNOWN);
    // The picture never changed in this test, so calling it changed would be false; the only right
    // answer for a forgotten rectangle is unknown.
    EXPECT_EQ(capture(0), VEXA_CHANGE_UNKNOWN);
    EXPECT_EQ(info.change_width, 0);
    // The capture just before was remembered in its turn, so this one has something to compare
    // with again.
    EXPECT_EQ(capture(0), 0);
}

TEST(RegionCapture, ChangeReportsOnManyDisplaysKeepTheMemoryBounded) {
    auto picture = std::make_shared<Picture>();
    ConnectedInstance device("region_displays", picture_script(picture));
    ASSERT_GT(device.handle, 0);
    vexa_region dot = region(0, 0, 1, 1, VEXA_FORMAT_BGRA, 1, 0, 1);
    uint8_t pixel[4];
    vexa_region_info info{};
    // One capture before measuring, so that what the first call allocates for good counts in the
    // baseline.
    ASSERT_EQ(vexa_capture_region(device.handle, 0, &dot, 4, pixel, &info), RESULT_OK);
    const size_t before = testing_support::private_bytes();
    // Counts the calls that did not succeed, for a single check after the loop.
    int32_t failed = 0;
    for (int32_t display = 0; display < 1200; ++display)
        failed += vexa_capture_region(device.handle, display, &dot, 4, pixel, &info) != RESULT_OK;
    // A frame is 540 * 960 * 4 = 2,073,600 bytes. Kept for 1200 displays that would be about 2.4
    // GB, far beyond the 64 MB allowed below.
    const size_t after = testing_support::private_bytes();
    EXPECT_EQ(failed, 0);
    // A frame kept per display would take 2 MB each.
    EXPECT_LT(after, before + (64u << 20)) << before << " -> " << after;
    std::printf("[ figure   ] 1200 displays: private bytes %zu -> %zu KB\n", before / 1024, after / 1024);
}

TEST(RegionCapture, ChangeReportsAndWaitsOverReconnectsLeaveMemoryFlat) {
    auto picture = std::make_shared<Picture>();
    ConnectedInstance device("region_reconnects", picture_script(picture));
    ASSERT_GT(device.handle, 0);
    // Room for a whole BGRA frame, the largest capture of the cycle, so each format and rectangle
    // below fits.
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 4);
    vexa_region_info info{};
    // Whole frames and rectangles with change reports (more than the memory
    // holds), and a wait, then a reconnect.
    auto cycle = [&] {
        // Even rounds take the whole frame and odd ones a rectangle at x = i, which gives six
        // different rectangles: 1, 3, 5, 7, 9 and 11.
        for (int32_t i = 0; i < 12; ++i) {
            vexa_region r = i % 2 ? region(i, 0, 100, 100, VEXA_FORMAT_BGRA, 1, 0, 1)
                                  : region(0, 0, 0, 0, VEXA_FORMAT_BGRA, 1, 0, 1);
            // Runs through the five formats on both kinds: the whole frames at i = 0, 2, 4, 6, 8
            // and 10 take formats 0, 2, 4, 1, 3 and 0.
            r.format = i % 5;
            vexa_capture_region(device.handle, 0, &r, static_cast<int32_t>(out.size()), out.data(), &info);
        }
        vexa_region whole = region(0, 0, 0, 0);
        // Nothing changes the picture here, so the wait runs into its 5 ms timeout, which still is
        // RESULT_OK.
        vexa_wait wait{VEXA_WAIT_CHANGE, 0, 0, 5, 0, 0, 0};
        EXPECT_EQ(vexa_wait_region(device.handle, 0, &whole, &wait, static_cast<int32_t>(out.size()),
                                   out.data(), &info),
                  RESULT_OK);
        // The disconnect has to give back what the handle remembered. The next cycle reads
        // device.handle afresh and so uses the new handle.
        device.disconnect();
        device.connect();
    };
    // Three cycles to warm up, so that allocations made once and kept are in the baseline.
    for (int i = 0; i < 3; ++i) cycle();
    const size_t before = testing_support::private_bytes();
    for (int i = 0; i < 30; ++i) cycle();
    // Thirty cycles that each lost 10 MB would add about 300 MB, against a limit of 24.
    const size_t after = testing_support::private_bytes();
    // Each cycle remembers about 10 MB; a leak of it would show many times over.
    EXPECT_LT(after, before + (24u << 20)) << before << " -> " << after;
    std::printf("[ figure   ] 30 reconnects with change reports and waits: private bytes %zu -> %zu KB\n",
                before / 1024, after / 1024);
}

TEST(RegionCapture, AWholeFrameTakesAStrideAndAnEmptyFrameIsTheRenderersFault) {
    auto picture = std::make_shared<Picture>();
    ConnectedInstance device("region_whole_stride", picture_script(picture));
    ASSERT_GT(device.handle, 0);
    // Grey rows of 540 bytes padded to 544, as a bitmap wants them.
    vexa_region whole = region(0, 0, 0, 0, VEXA_FORMAT_GREY, 1, 544);
    // A full 544 bytes for the last row too, which leaves 4 bytes after the region's end to check.
    std::vector<uint8_t> out(544 * kHeight, 0xEE);
    vexa_region_info info{};
    ASSERT_EQ(
        vexa_capture_region(device.handle, 0, &whole, static_cast<int32_t>(out.size()), out.data(), &info),
        RESULT_OK);
    // 544 * 959 + 540 = 522,236 bytes: the padding after the last row is not counted.
    EXPECT_EQ(info.bytes, 544 * (kHeight - 1) + 540);
    // The weights give 77 * 5 + 150 * 2 + 29 * 3 + 128 = 900, and 900 / 256 is 3. The pixel lies
    // at 2 * 544 + 3, so a copy that ignored the stride would put it elsewhere.
    const uint32_t b = 3, g = 2, r = 5;  // pixel (3, 2)
    EXPECT_EQ(out[2 * 544 + 3], static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) / 256));
    // The first padding byte of the first row, and below that the first one after the last row:
    // padding is left as the caller had it.
    EXPECT_EQ(out[540], 0xEE);
    EXPECT_EQ(out[544 * (kHeight - 1) + 540], 0xEE);
    // One byte short of a grey row of 540. The region itself names no width, so the stride has to
    // be held against the frame's.
    vexa_region narrow = region(0, 0, 0, 0, VEXA_FORMAT_GREY, 1, 539);
    EXPECT_EQ(
        vexa_capture_region(device.handle, 0, &narrow, static_cast<int32_t>(out.size()), out.data(), &info),
        RESULT_INVALID_ARGUMENT);

    // From here on the renderer answers with a frame of 0 x 0, so no ordinary capture can follow
    // in this test.
    FakeEmulator::instance().update(device.name,
                                    [](Script& script) { script.claimed_size = std::make_pair(0, 0); });
    // The 1 x 1 region does lie outside a 0 x 0 frame, yet the result must be the renderer's
    // rejection and not the caller's invalid argument. The empty frame therefore has to be noticed
    // before the rectangle is checked.
    for (vexa_region asked : {region(0, 0, 0, 0), region(0, 0, 1, 1)}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(vexa_capture_region(device.handle, 3, &asked, static_cast<int32_t>(out.size()), out.data(),
                                      &info),
                  RESULT_REJECTED);
        EXPECT_EQ(
            testing::internal::GetCapturedStderr(),
            "vexa_capture_region: the renderer answered display 3 with a frame of 0x0 pixels, which holds "
            "nothing to copy\n");
        // The info is filled in on this failure as well, with zeros and an unknown change, so
        // nothing of the capture before is left in it.
        EXPECT_EQ((std::vector<int32_t>{info.frame_width, info.frame_height, info.bytes, info.changed}),
                  (std::vector<int32_t>{0, 0, 0, VEXA_CHANGE_UNKNOWN}));
    }
}

TEST(RegionWait, EndsOnAChangeOnSettlingOrAtItsTimeoutAndSaysWhich) {
    auto picture = std::make_shared<Picture>();
    ConnectedInstance device("region_wait", picture_script(picture));
    ASSERT_GT(device.handle, 0);
    vexa_region watched = region(0, 0, 200, 200);
    std::vector<uint8_t> out(200 * 200 * 4);
    vexa_region_info info{};

    // Nothing changes: a wait for a change times out, a wait to settle settles.
    vexa_wait change{VEXA_WAIT_CHANGE, 0, 10, 150, 0, 0, 0};
    double start = now_ms();
    ASSERT_EQ(vexa_wait_region(device.handle, 0, &watched, &change, static_cast<int32_t>(out.size()),
                               out.data(), &info),
              RESULT_OK);
    double took = now_ms() - start;
    EXPECT_EQ(change.outcome, VEXA_WAITED_TIMED_OUT);
    EXPECT_GE(change.elapsed_ms, 150);
    EXPECT_LT(took, 400);
    // At most one capture every 10 ms.
    EXPECT_LE(change.captures, 17);
    EXPECT_GE(change.captures, 2);

    vexa_wait settle{VEXA_WAIT_SETTLE, 100, 5, 2000, 0, 0, 0};
    ASSERT_EQ(vexa_wait_region(device.handle, 0, &watched, &settle, static_cast<int32_t>(out.size()),
                               out.data(), &info),
              RESULT_OK);
    EXPECT_EQ(settle.outcome, VEXA_WAITED_SETTLED);
    EXPECT_GE(settle.elapsed_ms, 100);
    EXPECT_LT(settle.elapsed_ms, 400);

    // A marker drawn meanwhile ends a wait for a change, with its box.
    vexa_wait changed{VEXA_WAIT_CHANGE, 0, 5, 3000, 0, 0, 0};
    ASSERT_EQ(wait_with_marker(device.handle, *picture, watched, changed, out, info, 80, 50, 60), RESULT_OK);
    EXPECT_EQ(changed.outcome, VEXA_WAITED_CHANGED);
    EXPECT_GE(changed.elapsed_ms, 70);
    EXPECT_LT(changed.elapsed_ms, 1000);
    EXPECT_EQ(info.change_x, 50);
    EXPECT_EQ(info.change_y, 60);
    EXPECT_EQ(out[(60u * 200 + 50) * 4], 255);  // the last frame, with the marker, stays in the buffer
    std::printf("[ figure   ] settled after %d ms in %d captures; changed after %d ms\n", settle.elapsed_ms,
                settle.captures, changed.elapsed_ms);

    vexa_wait unknown{7, 0, 0, 10, 0, 0, 0};
    EXPECT_EQ(vexa_wait_region(device.handle, 0, &watched, &unknown, 100, out.data(), &info),
              RESULT_INVALID_ARGUMENT);
    vexa_wait negative{VEXA_WAIT_SETTLE, -1, 0, 10, 0, 0, 0};
    EXPECT_EQ(vexa_wait_region(device.handle, 0, &watched, &negative, 100, out.data(), &info),
              RESULT_INVALID_ARGUMENT);
}

TEST(RegionWait, AnotherThreadsChangeReportsNeitherHideAChangeNorShowOne) {
    auto picture = std::make_shared<Picture>();
    ConnectedInstance device("region_wait_shared", picture_script(picture));
    ASSERT_GT(device.handle, 0);
    vexa_region watched = region(0, 0, 200, 200, VEXA_FORMAT_BGRA, 1, 0, 1);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> reports{0};
    // Another thread captures the same rectangle through the same handle
    // with change reports all along.
    std::thread reporter([&] {
        std::vector<uint8_t> mine(200 * 200 * 4);
        vexa_region_info seen{};
        while (!stop) {
            vexa_capture_region(device.handle, 0, &watched, static_cast<int32_t>(mine.size()), mine.data(),
                                &seen);
            ++reports;
            Sleep(1);
        }
    });
    std::vector<uint8_t> out(200 * 200 * 4);
    vexa_region_info info{};
    // Nothing changes: the reports in between show the wait no change.
    vexa_wait quiet{VEXA_WAIT_CHANGE, 0, 5, 300, 0, 0, 0};
    ASSERT_EQ(vexa_wait_region(device.handle, 0, &watched, &quiet, static_cast<int32_t>(out.size()),
                               out.data(), &info),
              RESULT_OK);
    EXPECT_EQ(quiet.outcome, VEXA_WAITED_TIMED_OUT);
    // A change the reporter sees first still ends the wait.
    vexa_wait wait{VEXA_WAIT_CHANGE, 0, 50, 3000, 0, 0, 0};
    ASSERT_EQ(wait_with_marker(device.handle, *picture, watched, wait, out, info, 150, 10, 20), RESULT_OK);
    stop = true;
    reporter.join();
    EXPECT_GT(reports.load(), 10);
    EXPECT_EQ(wait.outcome, VEXA_WAITED_CHANGED);
    EXPECT_LT(wait.elapsed_ms, 2500);
    EXPECT_EQ((std::vector<int32_t>{info.changed, info.change_x, info.change_y, info.change_width,
                                    info.change_height}),
              (std::vector<int32_t>{1, 10, 20, 20, 20}));
}

TEST(RegionWait, EachCaptureKeepsToTheHandlesDeadline) {
    auto picture = std::make_shared<Picture>();
    Script script = picture_script(picture);
    // Off until the handle is connected and its timeout set, so that those steps get their
    // answers.
    std::atomic<bool> hang{false};
    // A manual reset event: once set it stays set, so each request held, and any that comes later,
    // passes.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Holds the answer back while hang is set. The limit of 5000 ms keeps the fake from being
    // stuck if the event is never set.
    script.observer = [&](const Request&) {
        if (hang) WaitForSingleObject(release, 5000);
    };
    ConnectedInstance device("region_deadline", script);
    ASSERT_GT(device.handle, 0);
    ASSERT_EQ(vexa_set_call_timeout(device.handle, 150), RESULT_OK);
    hang = true;
    vexa_region watched = region(0, 0, 10, 10);
    std::vector<uint8_t> out(400);
    vexa_region_info info{};
    // It would take 1000 ms to settle and 5000 to time out, so an end within 400 ms can only come
    // from the handle's 150 ms deadline.
    vexa_wait settle{VEXA_WAIT_SETTLE, 1000, 0, 5000, 0, 0, 0};
    testing::internal::CaptureStderr();
    double start = now_ms();
    // A capture that got no answer fails the call with RESULT_TIMED_OUT, unlike a wait that used
    // up its own timeout, which returns RESULT_OK.
    EXPECT_EQ(vexa_wait_region(device.handle, 0, &watched, &settle, 400, out.data(), &info),
              RESULT_TIMED_OUT);
    EXPECT_LT(now_ms() - start, 400);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vexa_wait_region timed out after 150 ms\n");
    // Lets the held request go, then allows it 100 ms to leave the observer, which uses this
    // function's locals and the event, before the event is closed.
    SetEvent(release);
    Sleep(100);
    CloseHandle(release);
}
