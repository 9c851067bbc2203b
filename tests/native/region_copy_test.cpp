// The region copy against a plain per-pixel reference: every format and
// factor, rectangles at the frame's edges, strides with room between rows,
// every refusal, and the change box of a known change.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ops/region_copy.h"

namespace vesperline {
namespace {

constexpr int32_t kWidth = 37, kHeight = 23;  // odd sizes, so that blocks leave rests

std::vector<uint8_t> test_frame(uint32_t seed = 1) {
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 4);
    uint32_t state = seed;
    for (uint8_t& byte : frame) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    return frame;
}

// Output pixel (ox, oy) as the reference computes it: the rounded mean of
// each channel over the block, then the format's bytes (grey from the means).
std::vector<uint8_t> reference_pixel(const std::vector<uint8_t>& frame, const RegionPlan& plan, int32_t ox,
                                     int32_t oy) {
    uint32_t channel[4] = {0, 0, 0, 0};
    const uint32_t n = static_cast<uint32_t>(plan.scale * plan.scale);
    for (int32_t dy = 0; dy < plan.scale; ++dy)
        for (int32_t dx = 0; dx < plan.scale; ++dx) {
            size_t at = (static_cast<size_t>(plan.rect.y + oy * plan.scale + dy) * kWidth + plan.rect.x +
                         ox * plan.scale + dx) *
                        4;
            for (int c = 0; c < 4; ++c) channel[c] += frame[at + c];
        }
    uint32_t b = (channel[0] + n / 2) / n, g = (channel[1] + n / 2) / n, r = (channel[2] + n / 2) / n,
             a = (channel[3] + n / 2) / n;
    auto u8 = [](uint32_t v) { return static_cast<uint8_t>(v); };
    switch (plan.format) {
        case PixelFormat::bgra:
            return {u8(b), u8(g), u8(r), u8(a)};
        case PixelFormat::rgba:
            return {u8(r), u8(g), u8(b), u8(a)};
        case PixelFormat::bgr:
            return {u8(b), u8(g), u8(r)};
        case PixelFormat::rgb:
            return {u8(r), u8(g), u8(b)};
        case PixelFormat::grey:
            // The documented weights: 77, 150 and 29 of 256, rounded.
            return {u8((77 * r + 150 * g + 29 * b + 128) / 256)};
    }
    return {};
}

TEST(RegionCopy, EveryFormatAndFactorMatchesThePerPixelReferenceAndWritesNothingElse) {
    const std::vector<uint8_t> frame = test_frame();
    const Rect rects[] = {{0, 0, 0, 0},
                          {0, 0, kWidth, kHeight},
                          {5, 3, 17, 11},
                          {kWidth - 9, kHeight - 8, 9, 8},
                          {0, kHeight - 4, 4, 4}};
    for (int32_t format = 0; format <= 4; ++format)
        for (int32_t scale = 1; scale <= kLargestScale; ++scale)
            for (const Rect& rect : rects)
                for (int32_t extra_stride : {0, 7}) {
                    SCOPED_TRACE(testing::Message() << "format " << format << " scale " << scale << " rect "
                                                    << rect.x << "," << rect.y << "," << rect.width << ","
                                                    << rect.height << " stride +" << extra_stride);
                    RegionPlan plan{};
                    int32_t row = (rect.width ? rect.width : kWidth) / scale * pixel_bytes(format);
                    int32_t stride = extra_stride ? row + extra_stride : 0;
                    ASSERT_EQ(plan_region_copy(rect, format, scale, stride, kWidth, kHeight, 1 << 20, plan),
                              PlanProblem::none);
                    std::vector<uint8_t> out(plan.bytes + 64, 0xEE);
                    std::vector<uint32_t> scratch(scratch_size(plan));
                    copy_region(frame.data(), kWidth, plan, out.data(), scratch.data(), nullptr, false);
                    std::vector<uint8_t> expected(plan.bytes + 64, 0xEE);
                    for (int32_t oy = 0; oy < plan.out_height; ++oy)
                        for (int32_t ox = 0; ox < plan.out_width; ++ox) {
                            std::vector<uint8_t> pixel = reference_pixel(frame, plan, ox, oy);
                            std::copy(
                                pixel.begin(), pixel.end(),
                                expected.begin() + static_cast<long>(plan.stride * oy + pixel.size() * ox));
                        }
                    ASSERT_EQ(out, expected);
                }
}

TEST(RegionCopy, EveryRefusalIsMadeBeforeAnythingIsWritten) {
    struct Case {
        Rect rect;
        int32_t format, scale, stride;
        int64_t buffer;
        PlanProblem problem;
    };
    const int64_t plenty = 1 << 20;
    const Case cases[] = {
        {{0, 0, 4, 4}, 5, 1, 0, plenty, PlanProblem::bad_format},
        {{0, 0, 4, 4}, -1, 1, 0, plenty, PlanProblem::bad_format},
        {{0, 0, 4, 4}, 0, 0, 0, plenty, PlanProblem::bad_scale},
        {{0, 0, 4, 4}, 0, 5, 0, plenty, PlanProblem::bad_scale},
        {{0, 0, 4, 4}, 0, 1, -4, plenty, PlanProblem::bad_stride},
        {{0, 0, 4, 4}, 0, 1, 15, plenty, PlanProblem::bad_stride},
        {{-1, 0, 4, 4}, 0, 1, 0, plenty, PlanProblem::bad_rect},
        {{0, 0, -4, 4}, 0, 1, 0, plenty, PlanProblem::bad_rect},
        {{0, 0, 4, 0}, 0, 1, 0, plenty, PlanProblem::bad_rect},
        {{3, 0, 0, 0}, 0, 1, 0, plenty, PlanProblem::bad_rect},
        {{kWidth - 3, 0, 4, 4}, 0, 1, 0, plenty, PlanProblem::outside_frame},
        {{0, kHeight, 1, 1}, 0, 1, 0, plenty, PlanProblem::outside_frame},
        {{0x7FFFFFF0, 0, 0x7FFFFFF0, 1}, 0, 1, 0, plenty, PlanProblem::outside_frame},
        {{0, 0, 3, 3}, 0, 4, 0, plenty, PlanProblem::too_small},
        {{0, 0, 4, 4}, 0, 1, 0, 63, PlanProblem::short_buffer},
        {{0, 0, 4, 4}, 4, 1, 0, 16, PlanProblem::none},
        {{0, 0, 4, 4}, 3, 2, 100, 106, PlanProblem::none},
        {{0, 0, 4, 4}, 3, 2, 100, 105, PlanProblem::short_buffer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect.x << "," << c.rect.y << "," << c.rect.width << ","
                                        << c.rect.height << " format " << c.format << " scale " << c.scale
                                        << " stride " << c.stride << " buffer " << c.buffer);
        RegionPlan plan{};
        EXPECT_EQ(plan_region_copy(c.rect, c.format, c.scale, c.stride, kWidth, kHeight, c.buffer, plan),
                  c.problem);
    }
}

TEST(RegionCopy, TheChangeBoxBoundsWhatChangedSinceTheLastCopyOfTheRectangle) {
    std::vector<uint8_t> frame = test_frame();
    RegionPlan plan{};
    ASSERT_EQ(plan_region_copy({2, 2, 30, 18}, 0, 1, 0, kWidth, kHeight, 1 << 20, plan), PlanProblem::none);
    std::vector<uint8_t> out(plan.bytes);
    FrameMemory memory;
    auto copy = [&](const std::vector<uint8_t>& from, int32_t width, int32_t height, const RegionPlan& by) {
        bool fresh = fit_memory(memory, width, height, read_area(by));
        return copy_region(from.data(), width, by, out.data(), nullptr, &memory, fresh);
    };

    ChangeBox first = copy(frame, kWidth, kHeight, plan);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.box.x, 2);
    EXPECT_EQ(first.box.width, 30);
    EXPECT_EQ(first.box.height, 18);
    EXPECT_FALSE(copy(frame, kWidth, kHeight, plan).changed);

    // Two pixels change inside the rectangle, one outside it.
    frame[(5u * kWidth + 7) * 4] ^= 1;
    frame[(12u * kWidth + 20) * 4 + 2] ^= 0x80;
    frame[(0u * kWidth + 0) * 4] ^= 1;
    ChangeBox change = copy(frame, kWidth, kHeight, plan);
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(change.box.x, 7);
    EXPECT_EQ(change.box.y, 5);
    EXPECT_EQ(change.box.width, 14);
    EXPECT_EQ(change.box.height, 8);
    EXPECT_FALSE(copy(frame, kWidth, kHeight, plan).changed);

    // A rectangle not inside one read before has nothing to compare with,
    // even where its pixels match what the memory held (zeros), and one
    // inside it has.
    std::vector<uint8_t> black(frame.size(), 0);
    RegionPlan corner{}, inside{};
    ASSERT_EQ(plan_region_copy({0, 0, 2, 2}, 0, 1, 0, kWidth, kHeight, 1 << 20, corner), PlanProblem::none);
    ASSERT_EQ(plan_region_copy({1, 1, 1, 1}, 0, 1, 0, kWidth, kHeight, 1 << 20, inside), PlanProblem::none);
    EXPECT_TRUE(copy(black, kWidth, kHeight, corner).changed);
    EXPECT_FALSE(copy(black, kWidth, kHeight, inside).changed);
    EXPECT_FALSE(copy(black, kWidth, kHeight, corner).changed);

    // A frame of another size starts over.
    RegionPlan small{};
    ASSERT_EQ(plan_region_copy({0, 0, 4, 4}, 0, 1, 0, 8, 8, 1 << 20, small), PlanProblem::none);
    std::vector<uint8_t> other(8 * 8 * 4, 1);
    EXPECT_TRUE(copy(other, 8, 8, small).changed);
}

}  // namespace
}  // namespace vesperline
