// Region planning and copying over any request and frame: a plan never asks
// for more than the buffer, the copy writes only the plan's bytes (exact-size
// heap buffers, so AddressSanitizer sees a byte past them), each output pixel
// is the rounded mean of its block in the format, and the change report
// against the kept pixels finds exactly the pixel changed since.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_check.h"
#include "ops/region_copy.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    uint32_t take(int bytes) {
        uint32_t value = 0;
        for (int i = 0; i < bytes && size > 0; ++i, ++data, --size)
            value |= static_cast<uint32_t>(*data) << (8 * i);
        return value;
    }
    int32_t signed32() { return static_cast<int32_t>(take(4)); }
};

// Mostly small values near the frame's size, at times anything.
int32_t pick(Input& in, int32_t near) {
    const uint32_t kind = in.take(1);
    if (kind < 16) return in.signed32();
    return static_cast<int32_t>(in.take(1) % static_cast<uint32_t>(near + 3)) - 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vesperline;
    Input in{data, size};
    const int32_t frame_width = 1 + static_cast<int32_t>(in.take(1) % 48);
    const int32_t frame_height = 1 + static_cast<int32_t>(in.take(1) % 48);
    Rect rect{pick(in, frame_width), pick(in, frame_height), pick(in, frame_width), pick(in, frame_height)};
    if (in.take(1) < 64) rect = {};
    const int32_t format = pick(in, 5);
    const int32_t scale = pick(in, 4);
    const int32_t stride = in.take(1) < 200 ? static_cast<int32_t>(in.take(1)) : in.signed32();
    const int64_t buffer = in.take(1) < 200 ? static_cast<int64_t>(in.take(2)) : in.signed32();

    std::vector<uint8_t> frame(static_cast<size_t>(frame_width) * frame_height * 4);
    for (uint8_t& byte : frame) byte = static_cast<uint8_t>(in.take(1));

    RegionPlan plan{};
    const PlanProblem problem =
        plan_region_copy(rect, format, scale, stride, frame_width, frame_height, buffer, plan);
    const PlanProblem request = check_region_request(rect, format, scale, stride);
    // What the request alone refuses, any frame refuses.
    if (request != PlanProblem::none) FUZZ_CHECK(problem == request);
    if (problem != PlanProblem::none) return 0;

    const int32_t pixel = pixel_bytes(format);
    const uint64_t row = static_cast<uint64_t>(plan.out_width) * static_cast<uint64_t>(pixel);
    FUZZ_CHECK(plan.out_width >= 1 && plan.out_height >= 1 && plan.stride >= row);
    FUZZ_CHECK(plan.bytes == plan.stride * static_cast<uint64_t>(plan.out_height - 1) + row);
    FUZZ_CHECK(plan.bytes <= static_cast<uint64_t>(buffer));
    const Rect read = read_area(plan);
    FUZZ_CHECK(read.x >= 0 && read.y >= 0 && read.x + read.width <= frame_width &&
               read.y + read.height <= frame_height);

    std::unique_ptr<uint8_t[]> out(new uint8_t[plan.bytes]);
    std::memset(out.get(), 0xEE, plan.bytes);
    std::unique_ptr<uint8_t[]> kept(new uint8_t[kept_bytes(plan)]);
    ChangeBox first = copy_region(frame.data(), frame_width, plan, out.get(), kept.get(), true);
    FUZZ_CHECK(first.changed && first.box.x == read.x && first.box.y == read.y &&
               first.box.width == read.width && first.box.height == read.height);

    // One output pixel against the rounded means of its block.
    const int32_t ox = static_cast<int32_t>(in.take(2) % static_cast<uint32_t>(plan.out_width));
    const int32_t oy = static_cast<int32_t>(in.take(2) % static_cast<uint32_t>(plan.out_height));
    uint32_t sum[4] = {0, 0, 0, 0};
    for (int32_t dy = 0; dy < plan.scale; ++dy)
        for (int32_t dx = 0; dx < plan.scale; ++dx)
            for (int c = 0; c < 4; ++c)
                sum[c] += frame[(static_cast<size_t>(read.y + oy * plan.scale + dy) * frame_width + read.x +
                                 ox * plan.scale + dx) *
                                    4 +
                                c];
    const uint32_t n = static_cast<uint32_t>(plan.scale * plan.scale);
    uint8_t mean[4];
    for (int c = 0; c < 4; ++c) mean[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
    const uint8_t* got =
        out.get() + plan.stride * static_cast<uint64_t>(oy) + static_cast<uint64_t>(ox) * pixel;
    const uint8_t b = mean[0], g = mean[1], r = mean[2], a = mean[3];
    switch (plan.format) {
        case PixelFormat::bgra:
            FUZZ_CHECK(got[0] == b && got[1] == g && got[2] == r && got[3] == a);
            break;
        case PixelFormat::rgba:
            FUZZ_CHECK(got[0] == r && got[1] == g && got[2] == b && got[3] == a);
            break;
        case PixelFormat::bgr:
            FUZZ_CHECK(got[0] == b && got[1] == g && got[2] == r);
            break;
        case PixelFormat::rgb:
            FUZZ_CHECK(got[0] == r && got[1] == g && got[2] == b);
            break;
        case PixelFormat::grey:
            FUZZ_CHECK(got[0] == static_cast<uint8_t>((77u * r + 150u * g + 29u * b + 128u) >> 8));
            break;
    }
    // Between rows, the caller's bytes stay.
    if (plan.out_height > 1 && plan.stride > row) FUZZ_CHECK(out[row] == 0xEE);

    // Unchanged: nothing found. One frame pixel changed: exactly it when it
    // is read, nothing when it is outside the read area.
    FUZZ_CHECK(!copy_region(frame.data(), frame_width, plan, out.get(), kept.get(), false).changed);
    const int32_t x = static_cast<int32_t>(in.take(1) % static_cast<uint32_t>(frame_width));
    const int32_t y = static_cast<int32_t>(in.take(1) % static_cast<uint32_t>(frame_height));
    frame[(static_cast<size_t>(y) * frame_width + x) * 4 + in.take(1) % 4] ^=
        static_cast<uint8_t>(1 + in.take(1) % 255);
    ChangeBox change = copy_region(frame.data(), frame_width, plan, out.get(), kept.get(), false);
    const bool inside = x >= read.x && x < read.x + read.width && y >= read.y && y < read.y + read.height;
    FUZZ_CHECK(change.changed == inside);
    if (inside)
        FUZZ_CHECK(change.box.x == x && change.box.y == y && change.box.width == 1 && change.box.height == 1);
    FUZZ_CHECK(!copy_region(frame.data(), frame_width, plan, out.get(), kept.get(), false).changed);
    return 0;
}
