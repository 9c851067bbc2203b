#include "frame_checks.h"

#include <algorithm>

namespace soak {

namespace {

// The mark of an output row of a region that ends at the frame's right edge,
// in a format that keeps the mark's bytes: its last two pixels, turned back
// into blue, green, red, alpha.
std::optional<vexa_sim::FrameMark> region_row_mark(const uint8_t* row, int32_t width, int32_t format) {
    const int32_t size = format == VEXA_FORMAT_BGR || format == VEXA_FORMAT_RGB ? 3 : 4;
    const bool red_first = format == VEXA_FORMAT_RGBA || format == VEXA_FORMAT_RGB;
    uint8_t bgra[8];
    for (int p = 0; p < 2; ++p) {
        const uint8_t* in = row + static_cast<size_t>(width - 2 + p) * size;
        bgra[p * 4] = red_first ? in[2] : in[0];
        bgra[p * 4 + 1] = in[1];
        bgra[p * 4 + 2] = red_first ? in[0] : in[2];
        bgra[p * 4 + 3] = size == 4 ? in[3] : 255;
    }
    return vexa_sim::row_mark(bgra, 2);
}

}  // namespace

std::vector<uint8_t>& region_room(size_t bytes) {
    static thread_local std::vector<uint8_t> room;
    room.resize(bytes);
    std::fill(room.begin(), room.end(), 0xEE);
    return room;
}

long check_region(const vexa_region& region, const vexa_region_info& info, const std::vector<uint8_t>& out,
                  int32_t display, bool marked, int32_t frame_width, int32_t frame_height) {
    const int32_t size = region.format == VEXA_FORMAT_GREY ? 1 : region.format >= VEXA_FORMAT_BGR ? 3 : 4;
    const int32_t width = (region.width ? region.width : frame_width) / region.scale;
    const int32_t height = (region.height ? region.height : frame_height) / region.scale;
    const int32_t stride = region.stride ? region.stride : width * size;
    if (info.frame_width != frame_width || info.frame_height != frame_height || info.width != width ||
        info.height != height || info.bytes != stride * (height - 1) + width * size)
        return kWrongRegionInfo;
    if (info.changed < -1 || info.changed > 1) return kWrongRegionInfo;
    if (info.changed == 1 &&
        (info.change_x < region.x || info.change_y < region.y || info.change_width < 1 ||
         info.change_height < 1 || info.change_x + info.change_width > region.x + width * region.scale ||
         info.change_y + info.change_height > region.y + height * region.scale))
        return kWrongRegionInfo;
    if (info.changed != 1 && (info.change_x | info.change_y | info.change_width | info.change_height) != 0)
        return kWrongRegionInfo;
    if (std::find_if(out.begin() + info.bytes, out.end(), [](uint8_t b) { return b != 0xEE; }) != out.end())
        return kWrittenPastRegion;
    if (!marked) return RESULT_OK;
    std::optional<vexa_sim::FrameMark> first;
    for (int32_t y = 0; y < height; ++y) {
        std::optional<vexa_sim::FrameMark> mark =
            region_row_mark(out.data() + static_cast<size_t>(y) * stride, width, region.format);
        if (!mark || mark->display != display || (first && !(*mark == *first))) return kTornOrForeignFrame;
        first = mark;
    }
    return RESULT_OK;
}

long check_wait(const vexa_wait& wait, const vexa_region_info& info, bool marked) {
    if (wait.outcome < VEXA_WAITED_CHANGED || wait.outcome > VEXA_WAITED_TIMED_OUT || wait.captures < 1 ||
        (wait.outcome == VEXA_WAITED_CHANGED) != (wait.until == VEXA_WAIT_CHANGE && info.changed == 1) ||
        (wait.outcome == VEXA_WAITED_SETTLED && wait.until != VEXA_WAIT_SETTLE) ||
        (wait.captures == 1 && info.changed != VEXA_CHANGE_UNKNOWN) ||
        (marked && wait.until == VEXA_WAIT_SETTLE && wait.settle_ms > 0 &&
         wait.outcome == VEXA_WAITED_SETTLED && wait.captures > 1))
        return kWrongWait;
    return RESULT_OK;
}

vexa_wait pick_wait(Random& random) {
    return vexa_wait{static_cast<int32_t>(random.below(2)),
                     static_cast<int32_t>(random.below(2)) * 20,
                     static_cast<int32_t>(random.below(10)),
                     10 + static_cast<int32_t>(random.below(40)),
                     0,
                     0,
                     0};
}

vexa_region pick_region(Random& random, bool& marked) {
    vexa_region region{};
    marked = random.below(3) != 0;
    region.scale = marked ? 1 : static_cast<int32_t>(random.below(4)) + 1;
    region.format = static_cast<int32_t>(random.below(marked ? 4 : 5));
    if (random.below(5) == 0) {
        region.x = region.y = region.width = region.height = 0;
    } else {
        region.x = static_cast<int32_t>(random.below(kWidth - 8));
        region.y = static_cast<int32_t>(random.below(kHeight - 8));
        region.width =
            marked ? kWidth - region.x
                   : 8 + static_cast<int32_t>(random.below(static_cast<uint32_t>(kWidth - region.x - 7)));
        region.height = 8 + static_cast<int32_t>(
                                random.below(static_cast<uint32_t>(std::min(kHeight - region.y - 7, 200))));
    }
    const int32_t size = region.format == VEXA_FORMAT_GREY ? 1 : region.format >= VEXA_FORMAT_BGR ? 3 : 4;
    const int32_t row = (region.width ? region.width : kWidth) / region.scale * size;
    region.stride = random.below(2) ? 0 : row + static_cast<int32_t>(random.below(32));
    region.report_changes = static_cast<int32_t>(random.below(2));
    return region;
}

vexa_region whole_frame_region(Random& random) {
    vexa_region region{};
    region.scale = 1;
    region.format = static_cast<int32_t>(random.below(4));
    region.report_changes = static_cast<int32_t>(random.below(2));
    return region;
}

long check_frame(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, int32_t display) {
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    for (size_t i = 3; i < bytes; i += 4) {
        if (pixels[i] != 255) return kUndrawnFrame;
    }
    std::optional<vexa_sim::FrameMark> mark = vexa_sim::whole_frame_mark(pixels.data(), width, height);
    if (!mark || mark->display != display) return kTornOrForeignFrame;
    return RESULT_OK;
}

}  // namespace soak
