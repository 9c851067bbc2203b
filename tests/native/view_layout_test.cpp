// vexa view's mapping between window and frame pixels, and the picture drawn
// by it: the pixel a click or the readout names is the first of those that
// the window pixel shows, and the window pixel is their mean.
#include "view_layout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace vexa_cli {
namespace {

// A BGRA frame whose pixel x,y is (x, y, x + y, 255) and, every 10 columns, a
// grid line of 200.
std::vector<uint8_t> test_frame(int32_t width, int32_t height) {
    // The cast comes first so that the whole product is computed in size_t rather than in 32 bits.
    std::vector<uint8_t> frame(static_cast<size_t>(width) * height * 4);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            uint8_t* p = &frame[(static_cast<size_t>(y) * width + x) * 4];
            const bool grid = x % 10 == 0;
            // The casts keep the low byte, so values repeat every 256 pixels: column 539 stores
            // 27. Column 0 counts as a grid line too.
            p[0] = grid ? 200 : static_cast<uint8_t>(x);
            p[1] = grid ? 200 : static_cast<uint8_t>(y);
            p[2] = grid ? 200 : static_cast<uint8_t>(x + y);
            p[3] = 255;
        }
    return frame;
}

// Counts how often each frame pixel is shown. A count of 0 would be a pixel lost from the picture,
// a count of 2 one that two window pixels claim.
TEST(ViewLayout, EveryFramePixelIsShownByExactlyOneWindowPixelBelowOneToOne) {
    for (long drawn : {1L, 37L, 50L, 70L, 99L, 100L}) {
        Span span(drawn, 100);
        std::vector<int> shown(100, 0);
        for (long i = 0; i < drawn; ++i) {
            ASSERT_LE(span.first(i), span.last(i));
            for (int32_t v = span.first(i); v <= span.last(i); ++v) ++shown[v];
        }
        for (int32_t v = 0; v < 100; ++v) {
            EXPECT_EQ(shown[v], 1) << "frame pixel " << v << " at " << drawn;
            // window_first and window_last go the other way, from frame to window. Below one to
            // one both must name the single window pixel whose range holds v.
            const long w = span.window_first(v);
            EXPECT_EQ(w, span.window_last(v)) << v << " at " << drawn;
            EXPECT_TRUE(span.first(w) <= v && v <= span.last(w)) << v << " at " << drawn;
        }
    }
}

// At 250 window pixels for 100 frame pixels, a frame pixel is shown by two or three window pixels,
// so window_first and window_last now differ while first and last agree.
TEST(ViewLayout, AboveOneToOneEachWindowPixelShowsOneFramePixel) {
    Span span(250, 100);
    for (long i = 0; i < 250; ++i) EXPECT_EQ(span.first(i), span.last(i));
    EXPECT_EQ(span.first(0), 0);
    EXPECT_EQ(span.first(249), 99);
    EXPECT_EQ(span.window_first(99), 248);  // window pixels 248 and 249 show frame pixel 99
    EXPECT_EQ(span.window_last(99), 249);
    for (int32_t v = 0; v < 100; ++v) {
        EXPECT_EQ(span.first(span.window_first(v)), v);
        EXPECT_EQ(span.first(span.window_last(v)), v);
        // The window pixel just before the first one must already show the previous frame pixel,
        // which proves that window_first is the lowest. The guard skips frame pixel 0, which has
        // nothing before it.
        if (span.window_first(v) > 0) EXPECT_EQ(span.first(span.window_first(v) - 1), v - 1);
    }
}

// Recomputes each sampled window pixel from the raw frame and compares it with scale_picture. The
// client sizes keep the frame's 9:16 shape, for example 378 by 672, with the status height added
// on top.
TEST(ViewLayout, TheClickTheReadoutAndThePictureAgree) {
    const int32_t width = 540, height = 960;
    const std::vector<uint8_t> frame = test_frame(width, height);
    for (int status : {0, 20}) {
        for (long client_w : {270L, 540L, 378L, 1080L}) {
            const Layout layout =
                Layout::of(width, height, client_w, client_w * height / width + status, status);
            std::vector<uint8_t> picture;
            scale_picture(frame.data(), width, height, layout, picture);
            ASSERT_EQ(picture.size(), static_cast<size_t>(layout.drawn_width()) * layout.drawn_height() * 4);
            // Steps of 7 rows and 3 columns sample the picture instead of checking each pixel of
            // it.
            for (long wy = 0; wy < layout.drawn_height(); wy += 7) {
                for (long wx = 0; wx < layout.drawn_width(); wx += 3) {
                    const FramePixel a = layout.device(layout.picture.left + wx, layout.picture.top + wy);
                    const FramePixel b =
                        layout.device_last(layout.picture.left + wx, layout.picture.top + wy);
                    // The block from a to b includes both corners. At client width 270 it is 2 by
                    // 2 frame pixels, so count is 4 and adding count / 2 before the division
                    // rounds the mean to nearest.
                    uint32_t sum[3] = {0, 0, 0}, count = 0;
                    for (int32_t y = a.y; y <= b.y; ++y)
                        for (int32_t x = a.x; x <= b.x; ++x, ++count)
                            for (int c = 0; c < 3; ++c)
                                sum[c] += frame[(static_cast<size_t>(y) * width + x) * 4 + c];
                    const uint8_t* drawn =
                        &picture[(static_cast<size_t>(wy) * layout.drawn_width() + wx) * 4];
                    for (int c = 0; c < 3; ++c)
                        ASSERT_EQ(drawn[c], (sum[c] + count / 2) / count)
                            << wx << "," << wy << " of " << client_w;
                    if (layout.drawn_width() >= width) {
                        // One to one and above: the pixel drawn is the one the readout names.
                        ASSERT_EQ(a, b);
                    }
                }
            }
        }
    }
}

// At half size a window pixel averages two columns, so a one-pixel line is dimmed but not dropped.
TEST(ViewLayout, LinesOnePixelWideStayVisibleAtHalfSize) {
    const int32_t width = 100, height = 40;
    const std::vector<uint8_t> frame = test_frame(width, height);
    const Layout layout = Layout::of(width, height, 50, 20, 0);
    ASSERT_EQ(layout.drawn_width(), 50);
    std::vector<uint8_t> picture;
    scale_picture(frame.data(), width, height, layout, picture);
    // Window column 5 shows frame columns 10 (a grid line) and 11.
    const uint8_t* line = &picture[(3 * 50 + 5) * 4];
    const uint8_t* beside = &picture[(3 * 50 + 6) * 4];
    // Blue does not depend on the row, so averaging two rows changes nothing: columns 10 and 11
    // give (200 + 11 + 1) / 2 = 106. The neighbour averages columns 12 and 13 to 13.
    EXPECT_EQ(line[0], (200 + 11 + 1) / 2);
    EXPECT_GT(line[0], beside[0] + 50);
}

// The two frame corners are inclusive, while the box's right and bottom are exclusive. Columns 100
// and 101 share window column 50, so right is 51; rows 200 to 203 fall on window rows 100 and 101,
// so bottom is 102.
TEST(ViewLayout, TheSelectionBoxCoversTheWindowPixelsThatShowIt) {
    const Layout layout = Layout::of(540, 960, 270, 500, 20);
    const Box box = layout.client_box({100, 200}, {101, 203});
    EXPECT_EQ(box.left - layout.picture.left, 50);
    EXPECT_EQ(box.right - layout.picture.left, 51);
    EXPECT_EQ(box.top - layout.picture.top, 100);
    EXPECT_EQ(box.bottom - layout.picture.top, 102);
}

}  // namespace
}  // namespace vexa_cli
