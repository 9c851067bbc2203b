// The region copy against a plain per-pixel reference: every format and
// factor, rectangles at the frame's edges, strides with room between rows
// (the whole frame's too), every refusal, the change box of a known change,
// and that the copy, which runs inside the remote-call guard, allocates
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ops/region_copy.h"

namespace vesperline {
namespace {

// Plans copies of a small repeatable frame with plan_region_copy and, where pixels matter, runs
// copy_region on the accepted plan. The plan carries the resolved stride, output size and byte
// count, so it has to succeed before buffers are sized from it. Output is compared with
// reference_pixel. A kept buffer passed from one copy to the next is what change boxes are
// measured against. The operator new at the end counts allocations for the last test.
constexpr int32_t kWidth = 37, kHeight = 23;  // odd sizes, so that blocks leave rests

std::vector<uint8_t> test_frame(uint32_t seed = 1, int32_t width = kWidth, int32_t height = kHeight) {
    std::vector<uint8_t> frame(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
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
                                     int32_t oy, int32_t frame_width = kWidth) {
    uint32_t channel[4] = {0, 0, 0, 0};
    const uint32_t n = static_cast<uint32_t>(plan.scale * plan.scale);
    for (int32_t dy = 0; dy < plan.scale; ++dy)
        for (int32_t dx = 0; dx < plan.scale; ++dx) {
            size_t at =
                (static_cast<size_t>(plan.rect.y + oy * plan.scale + dy) * static_cast<size_t>(frame_width) +
                 static_cast<size_t>(plan.rect.x) + ox * plan.scale + dx) *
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
    // The all-zero rectangle stands for the whole frame. 17 by 11 leaves rests at scales 2, 3 and
    // 4, the fourth rectangle ends exactly at the right and bottom edges, and the last is a single
    // block at scale 4.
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
                    // The division comes first, so pixels that fill no block are dropped before
                    // bytes are counted: width 17 at scale 4 with 3 bytes each is 4 * 3 = 12, not
                    // 51 / 4.
                    int32_t row = (rect.width ? rect.width : kWidth) / scale * pixel_bytes(format);
                    // Stride 0 asks for packed rows; otherwise 7 bytes are left between rows.
                    int32_t stride = extra_stride ? row + extra_stride : 0;
                    ASSERT_EQ(plan_region_copy(rect, format, scale, stride, kWidth, kHeight, 1 << 20, plan),
                              PlanProblem::none);
                    // The 0xEE filling marks untouched bytes. The expected buffer starts out the
                    // same, so comparing both in full also catches a write into a gap between rows
                    // or into the 64 bytes past the end.
                    std::vector<uint8_t> out(plan.bytes + 64, 0xEE);
                    copy_region(frame.data(), kWidth, plan, out.data(), nullptr, false);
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

// Rows wide enough to be taken in several runs, each run's blocks in steps
// of two and a block left over.
TEST(RegionCopy, AWideFrameScaledDownMatchesTheReferenceInEveryRun) {
    constexpr int32_t kWide = 1031, kRows = 9;
    const std::vector<uint8_t> frame = test_frame(7, kWide, kRows);
    for (int32_t format = 0; format <= 4; ++format)
        for (int32_t scale = 2; scale <= kLargestScale; ++scale) {
            SCOPED_TRACE(testing::Message() << "format " << format << " scale " << scale);
            RegionPlan plan{};
            ASSERT_EQ(
                plan_region_copy({1, 0, kWide - 1, kRows}, format, scale, 0, kWide, kRows, 1 << 22, plan),
                PlanProblem::none);
            std::vector<uint8_t> out(plan.bytes, 0xEE), expected;
            copy_region(frame.data(), kWide, plan, out.data(), nullptr, false);
            for (int32_t oy = 0; oy < plan.out_height; ++oy)
                for (int32_t ox = 0; ox < plan.out_width; ++ox) {
                    const std::vector<uint8_t> pixel = reference_pixel(frame, plan, ox, oy, kWide);
                    expected.insert(expected.end(), pixel.begin(), pixel.end());
                }
            ASSERT_EQ(out, expected);
        }
}

// The planner is given the buffer's size and no pointer to it, so a refusal comes before any pixel
// can be written.
TEST(RegionCopy, EveryRefusalIsMadeBeforeAnythingIsWritten) {
    struct Case {
        Rect rect;
        int32_t format, scale, stride;
        int64_t buffer;
        PlanProblem problem;
    };
    // Far above the 3404 bytes of the whole frame, so that these cases are not refused for their
    // size.
    const int64_t plenty = 1 << 20;
    // Most cases break one rule by a small step. A 4 by 4 rectangle of 4-byte pixels needs a
    // stride of 16 and 64 bytes, so 15 and 63 fail. Zero width and height are allowed only at the
    // origin. The rectangle at 0x7FFFFFF0 has a right edge that overflows 32 bits and must still
    // count as outside. With stride 100, two rows of 6 bytes need 100 + 6 = 106, as the last row
    // has no gap after it.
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

TEST(RegionCopy, TheChangeBoxBoundsWhatChangedSinceTheKeptPixels) {
    std::vector<uint8_t> frame = test_frame();
    RegionPlan plan{};
    ASSERT_EQ(plan_region_copy({2, 2, 30, 18}, 0, 1, 0, kWidth, kHeight, 1 << 20, plan), PlanProblem::none);
    std::vector<uint8_t> out(plan.bytes);
    std::vector<uint8_t> kept(kept_bytes(plan));
    auto copy = [&](bool fresh) {
        return copy_region(frame.data(), kWidth, plan, out.data(), kept.data(), fresh);
    };

    ChangeBox first = copy(true);
    EXPECT_TRUE(first.changed);
    EXPECT_EQ(first.box.x, 2);
    EXPECT_EQ(first.box.width, 30);
    EXPECT_EQ(first.box.height, 18);
    EXPECT_FALSE(copy(false).changed);

    // Two pixels change inside the rectangle, one outside it.
    frame[(5u * kWidth + 7) * 4] ^= 1;
    frame[(12u * kWidth + 20) * 4 + 2] ^= 0x80;
    frame[(0u * kWidth + 0) * 4] ^= 1;
    ChangeBox change = copy(false);
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(change.box.x, 7);
    EXPECT_EQ(change.box.y, 5);
    EXPECT_EQ(change.box.width, 14);
    EXPECT_EQ(change.box.height, 8);
    // The pixels copied with the report are the frame's, changed ones too.
    for (int32_t row = 0; row < 18; ++row)
        ASSERT_EQ(0, std::memcmp(out.data() + static_cast<size_t>(row) * 30 * 4,
                                 frame.data() + (static_cast<size_t>(row + 2) * kWidth + 2) * 4, 30 * 4))
            << "row " << row;
    EXPECT_FALSE(copy(false).changed);

    // Scaled, the read area is whole blocks: a change in the rest left out is not seen.
    RegionPlan scaled{};
    ASSERT_EQ(plan_region_copy({0, 0, 0, 0}, 4, 4, 0, kWidth, kHeight, 1 << 20, scaled), PlanProblem::none);
    std::vector<uint8_t> grey(scaled.bytes), kept_scaled(kept_bytes(scaled));
    EXPECT_EQ(kept_scaled.size(), 36u * 20 * 4);
    copy_region(frame.data(), kWidth, scaled, grey.data(), kept_scaled.data(), true);
    frame[(22u * kWidth + 36) * 4] ^= 1;
    EXPECT_FALSE(copy_region(frame.data(), kWidth, scaled, grey.data(), kept_scaled.data(), false).changed);
    frame[(19u * kWidth + 35) * 4] ^= 1;
    ChangeBox corner = copy_region(frame.data(), kWidth, scaled, grey.data(), kept_scaled.data(), false);
    EXPECT_EQ((std::vector<int32_t>{corner.changed, corner.box.x, corner.box.y, corner.box.width,
                                    corner.box.height}),
              (std::vector<int32_t>{1, 35, 19, 1, 1}));
}

// A whole frame takes a stride like any rectangle: padded rows, for a bitmap.
TEST(RegionCopy, AWholeFrameTakesAStrideThatHoldsItsRow) {
    // This check is given no frame size, so it cannot hold the stride against a whole frame's row;
    // plan_region_copy does that below.
    EXPECT_EQ(check_region_request({0, 0, 0, 0}, 4, 1, 40), PlanProblem::none);
    RegionPlan plan{};
    // A row takes 37 * 3 = 111 bytes, so 22 strides and one bare row fit exactly. Stride 110 or
    // one byte less of buffer is refused.
    ASSERT_EQ(plan_region_copy({0, 0, 0, 0}, 2, 1, 120, kWidth, kHeight, 120 * 22 + 111, plan),
              PlanProblem::none);
    EXPECT_EQ(plan.stride, 120u);
    EXPECT_EQ(plan.bytes, 120u * 22 + 111);
    EXPECT_EQ(plan_region_copy({0, 0, 0, 0}, 2, 1, 110, kWidth, kHeight, 1 << 20, plan),
              PlanProblem::bad_stride);
    EXPECT_EQ(plan_region_copy({0, 0, 0, 0}, 2, 1, 120, kWidth, kHeight, 120 * 22 + 110, plan),
              PlanProblem::short_buffer);
}

// Sizes above 32 bits are computed, not wrapped: a stride near 2^31 over many
// rows asks for more than any buffer.
TEST(RegionCopy, SizesAreComputedInSixtyFourBits) {
    RegionPlan plan{};
    EXPECT_EQ(plan_region_copy({0, 0, 1, 23}, 0, 1, 0x7FFFFFFF, kWidth, kHeight, 0x7FFFFFFF, plan),
              PlanProblem::short_buffer);
    // The size is filled in although the plan was refused. Wrapped to a signed 32-bit number it
    // would be -18, which would pass as fitting.
    EXPECT_EQ(plan.bytes, 0x7FFFFFFFull * 22 + 4);
    // The row of 0x7FFFFFFF pixels needs four times the stride; wrapped to 32 bits it would be -4
    // and seem to fit.
    EXPECT_EQ(check_region_request({0, 0, 0x7FFFFFFF, 1}, 0, 1, 0x7FFFFFFF), PlanProblem::bad_stride);
}

// Counts the allocations made on this thread while `counting` is set.
thread_local bool counting = false;
// Not reset anywhere, so the last test reads 0 after its copies and then 1.
thread_local int allocations = 0;

TEST(RegionCopy, TheCopyAllocatesNothing) {
    const std::vector<uint8_t> frame = test_frame();
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 4 + 64);
    std::vector<uint8_t> kept(static_cast<size_t>(kWidth) * kHeight * 4);
    for (int32_t format = 0; format <= 4; ++format)
        for (int32_t scale = 1; scale <= kLargestScale; ++scale) {
            RegionPlan plan{};
            ASSERT_EQ(plan_region_copy({0, 0, 0, 0}, format, scale, 0, kWidth, kHeight, 1 << 20, plan),
                      PlanProblem::none);
            // Counting covers only the three calls: a fresh copy, one compared with kept pixels,
            // and one without them. Buffers, plan and assertions stay outside because they may
            // allocate.
            counting = true;
            copy_region(frame.data(), kWidth, plan, out.data(), kept.data(), true);
            copy_region(frame.data(), kWidth, plan, out.data(), kept.data(), false);
            copy_region(frame.data(), kWidth, plan, out.data(), nullptr, false);
            counting = false;
        }
    EXPECT_EQ(allocations, 0);
    // The count sees an allocation.
    counting = true;
    // Without this, a count of 0 could also mean that the operator below was not in use.
    std::vector<uint8_t> one(1);
    counting = false;
    EXPECT_EQ(allocations, 1);
}

}  // namespace
}  // namespace vesperline

// Replaces the operator for the whole test program, which is why it stands outside the namespaces.
// It counts only while the calling thread has counting set.
void* operator new(std::size_t size) {
    if (vesperline::counting) ++vesperline::allocations;
    // malloc may return null for size 0, which would be taken for a failure, so at least one byte
    // is requested.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must give it back with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
