// vexa_find_image through the exports, against a fake renderer that draws a
// known texture: a template cut from a region capture is found where it was
// cut, in colour and grey, at scale 1 and 2, inside a rectangle and with an
// alpha mask over pixels that differ; the frame's copy equals the region
// capture's; one capture per search; and every refusal writes nothing and
// says why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "connected_instance.h"

using namespace device_testing;

namespace {

constexpr int32_t kWidth = 540, kHeight = 960;

uint8_t texture(int32_t x, int32_t y, int32_t c) {
    uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u ^
                 static_cast<uint32_t>(c) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return static_cast<uint8_t>(h >> 15);
}

Script texture_script() {
    Script script;
    script.renderer = [](uint8_t* section, size_t size, int32_t width, int32_t height, int32_t) {
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const size_t at = (static_cast<size_t>(y) * width + x) * 4;
                if (at + 4 > size) return;
                for (int32_t c = 0; c < 3; ++c) section[at + c] = texture(x, y, c);
                section[at + 3] = 255;
            }
    };
    return script;
}

vexa_region region(int32_t x, int32_t y, int32_t w, int32_t h, int32_t format = VEXA_FORMAT_BGRA,
                   int32_t scale = 1) {
    return vexa_region{x, y, w, h, format, scale, 0, 0};
}

std::vector<uint8_t> capture(int32_t handle, const vexa_region& r) {
    std::vector<uint8_t> out(static_cast<size_t>(r.width / r.scale) * (r.height / r.scale) *
                             VEXA_FORMAT_BYTES(r.format));
    vexa_region_info info{};
    EXPECT_EQ(vexa_capture_region(handle, 0, &r, static_cast<int32_t>(out.size()), out.data(), &info),
              RESULT_OK);
    return out;
}

vexa_search search_for(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, int32_t format,
                       vexa_region where = region(0, 0, 0, 0)) {
    return template_search(pixels.data(), width, height, format, where, 0.9);
}

}  // namespace

TEST(FindImage, ATemplateCutFromTheFrameIsFoundWhereItWasCut) {
    ConnectedInstance device("find_image", texture_script());
    ASSERT_GT(device.handle, 0);
    const struct {
        const char* name;
        vexa_region cut;    // what the template is, captured
        vexa_region where;  // where it is looked for
        int32_t x, y;       // where it is, in the frame
    } cases[] = {
        {"colour", region(300, 700, 24, 16, VEXA_FORMAT_BGRA), region(0, 0, 0, 0), 300, 700},
        {"rgb at the corner", region(516, 944, 24, 16, VEXA_FORMAT_RGB), region(0, 0, 0, 0), 516, 944},
        {"grey in a rectangle", region(110, 220, 20, 20, VEXA_FORMAT_GREY), region(100, 200, 64, 48), 110,
         220},
        {"grey at scale 2", region(200, 400, 40, 32, VEXA_FORMAT_GREY, 2),
         region(0, 0, 0, 0, VEXA_FORMAT_BGRA, 2), 200, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> pattern = capture(device.handle, c.cut);
        vexa_search s =
            search_for(pattern, c.cut.width / c.cut.scale, c.cut.height / c.cut.scale, c.cut.format, c.where);
        vexa_match matches[4];
        s.matches = matches;
        s.capacity = 4;
        vexa_found found{};
        device.take_requests();
        ASSERT_EQ(vexa_find_image(device.handle, 0, &s, &found), RESULT_OK);
        EXPECT_EQ(device.take_requests().size(), 1u);
        EXPECT_EQ(found.best.x, c.x);
        EXPECT_EQ(found.best.y, c.y);
        EXPECT_EQ(found.best.width, c.cut.width);
        EXPECT_EQ(found.best.height, c.cut.height);
        EXPECT_NEAR(found.best.score, 1.0, 1e-9);
        EXPECT_EQ(found.found, 1);
        // The texture matches itself alone.
        ASSERT_EQ(found.count, 1);
        EXPECT_EQ(matches[0].x, c.x);
        EXPECT_EQ(matches[0].y, c.y);
        EXPECT_EQ(found.info.frame_width, kWidth);
        EXPECT_EQ(found.info.frame_height, kHeight);
        EXPECT_EQ(found.info.bytes, 0);
    }
}

TEST(FindImage, AnAlphaMaskLeavesOutThePixelsThatDiffer) {
    ConnectedInstance device("find_alpha", texture_script());
    ASSERT_GT(device.handle, 0);
    std::vector<uint8_t> pattern = capture(device.handle, region(50, 60, 30, 30, VEXA_FORMAT_RGBA));
    // The left half is transparent and differs.
    for (int32_t y = 0; y < 30; ++y)
        for (int32_t x = 0; x < 15; ++x) {
            uint8_t* p = &pattern[(static_cast<size_t>(y) * 30 + x) * 4];
            p[0] = static_cast<uint8_t>(x * 17), p[1] = 0, p[2] = static_cast<uint8_t>(y * 5), p[3] = 0;
        }
    vexa_search s = search_for(pattern, 30, 30, VEXA_FORMAT_RGBA);
    vexa_found found{};
    ASSERT_EQ(vexa_find_image(device.handle, 0, &s, &found), RESULT_OK);
    EXPECT_LT(found.best.score, 0.9);
    EXPECT_EQ(found.found, 0);
    s.image.alpha_mask = 1;
    ASSERT_EQ(vexa_find_image(device.handle, 0, &s, &found), RESULT_OK);
    EXPECT_EQ(found.best.x, 50);
    EXPECT_EQ(found.best.y, 60);
    EXPECT_NEAR(found.best.score, 1.0, 1e-9);
    // A mask of bytes says the same.
    std::vector<uint8_t> mask(30 * 30);
    for (size_t i = 0; i < mask.size(); ++i) mask[i] = i % 30 >= 15 ? 1 : 0;
    s.image.alpha_mask = 0;
    s.image.mask = mask.data();
    ASSERT_EQ(vexa_find_image(device.handle, 0, &s, &found), RESULT_OK);
    EXPECT_EQ(found.best.x, 50);
    EXPECT_NEAR(found.best.score, 1.0, 1e-9);
}

TEST(FindImage, TheFrameCopyIsTheRegionCapturesAndRefusalsWriteNothing) {
    ConnectedInstance device("find_refusals", texture_script());
    ASSERT_GT(device.handle, 0);
    const vexa_region where = region(40, 80, 100, 60, VEXA_FORMAT_BGR);
    const std::vector<uint8_t> expected = capture(device.handle, where);
    const std::vector<uint8_t> pattern = capture(device.handle, region(60, 90, 16, 16, VEXA_FORMAT_BGR));
    std::vector<uint8_t> pixels(expected.size(), 0xEE);
    vexa_search s = search_for(pattern, 16, 16, VEXA_FORMAT_BGR, where);
    s.pixels = pixels.data();
    s.buffer_size = static_cast<int32_t>(pixels.size());
    vexa_found found{};
    ASSERT_EQ(vexa_find_image(device.handle, 0, &s, &found), RESULT_OK);
    EXPECT_EQ(pixels, expected);
    EXPECT_EQ(found.info.width, 100);
    EXPECT_EQ(found.info.height, 60);
    EXPECT_EQ(found.info.bytes, static_cast<int32_t>(expected.size()));
    EXPECT_EQ(found.best.x, 60);
    EXPECT_EQ(found.best.y, 90);

    const std::vector<uint8_t> none(16 * 16);
    const struct {
        const char* says;
        int32_t reason;
        void (*spoil)(vexa_search&);
    } cases[] = {
        {nullptr, VEXA_REFUSED_SEARCH, [](vexa_search& t) { t.size = 8; }},
        {"a search reports no changes", VEXA_REFUSED_SEARCH,
         [](vexa_search& t) { t.region.report_changes = 1; }},
        {"the threshold is not -1 to 1", VEXA_REFUSED_THRESHOLD, [](vexa_search& t) { t.threshold = 1.5; }},
        {"the threshold is not -1 to 1", VEXA_REFUSED_THRESHOLD,
         [](vexa_search& t) { std::memset(&t.threshold, 0xFF, sizeof t.threshold); }},
        {"the capacity is negative", VEXA_REFUSED_MATCHES, [](vexa_search& t) { t.capacity = -1; }},
        {"no matches were given for a capacity above 0", VEXA_REFUSED_MATCHES,
         [](vexa_search& t) { t.matches = nullptr, t.capacity = 2; }},
        {"no pixels were given for a buffer above 0", VEXA_REFUSED_PIXELS,
         [](vexa_search& t) { t.pixels = nullptr; }},
        {"the template has no pixels", VEXA_REFUSED_IMAGE, [](vexa_search& t) { t.image.pixels = nullptr; }},
        {"a template of 0x16 is not 1x1 to 16384x16384, at most 4194304 pixels", VEXA_REFUSED_IMAGE,
         [](vexa_search& t) { t.image.width = 0; }},
        {"the template's format 7 does not exist", VEXA_REFUSED_IMAGE,
         [](vexa_search& t) { t.image.format = 7; }},
        {"the template's stride 47 is not 0 and shorter than its row of 48 bytes", VEXA_REFUSED_IMAGE,
         [](vexa_search& t) { t.image.stride = 47; }},
        {"an alpha mask needs a template of 4 bytes a pixel", VEXA_REFUSED_IMAGE,
         [](vexa_search& t) { t.image.alpha_mask = 1; }},
        {"a template of 16x16 is larger than the 100x7 rectangle at scale 1", VEXA_REFUSED_LARGER,
         [](vexa_search& t) { t.region.height = 7; }},
        {"scale 5 is not 1 to 4", VEXA_REFUSED_SCALE, [](vexa_search& t) { t.region.scale = 5; }},
        {"region 500,80 100x60 leaves the frame of 540x960", VEXA_REFUSED_OUTSIDE,
         [](vexa_search& t) { t.region.x = 500; }},
        {"a buffer of 17999 bytes is short of the 18000 bytes the region takes", VEXA_REFUSED_BUFFER,
         [](vexa_search& t) { t.buffer_size = 17999; }},
    };
    char said[256];
    for (const auto& c : cases) {
        vexa_search spoilt = s;
        vexa_match match{7, 7, 7, 7, 7.0};
        spoilt.matches = &match;
        spoilt.capacity = 1;
        c.spoil(spoilt);
        std::fill(pixels.begin(), pixels.end(), 0xEE);
        SCOPED_TRACE(c.says ? c.says : "size");
        EXPECT_EQ(vexa_find_image(device.handle, 0, &spoilt, &found), RESULT_INVALID_ARGUMENT);
        EXPECT_EQ(vexa_region_refusal(said, sizeof said), c.reason);
        EXPECT_EQ(said,
                  std::string(c.says ? c.says
                                     : "the search's size 8 is below the " +
                                           std::to_string(sizeof(vexa_search)) + " bytes of a vexa_search"));
        EXPECT_EQ(match.x, 7);
        EXPECT_EQ(match.score, 7.0);
        EXPECT_EQ(pixels, std::vector<uint8_t>(expected.size(), 0xEE));
    }
    // A mask that counts no pixel.
    vexa_search masked = s;
    masked.image.mask = none.data();
    EXPECT_EQ(vexa_find_image(device.handle, 0, &masked, &found), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_region_refusal(said, sizeof said), VEXA_REFUSED_IMAGE);
    EXPECT_STREQ(said, "no pixel of the template counts");
    EXPECT_EQ(vexa_find_image(device.handle, 0, nullptr, &found), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_region_refusal(said, sizeof said), VEXA_REFUSED_SEARCH);
    EXPECT_EQ(vexa_find_image(device.handle, 0, &s, nullptr), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_find_image(987654, 0, &s, &found), RESULT_NO_CONNECTION);
}
