#include "view_layout.h"

#include <algorithm>
#include <cmath>

namespace vexa_cli {

namespace {

int32_t held(long long v, int32_t size) {
    return static_cast<int32_t>((std::max)(0LL, (std::min)(v, static_cast<long long>(size) - 1)));
}

}  // namespace

int32_t Span::first(long i) const {
    if (drawn_ <= 0 || size_ <= 0) return 0;
    return held(static_cast<long long>(i) * size_ / drawn_, size_);
}

int32_t Span::last(long i) const {
    if (drawn_ <= 0 || size_ <= 0) return 0;
    // Frame pixels first(i) up to first(i + 1), not counting it.
    const long long next = (static_cast<long long>(i) + 1) * size_ / drawn_;
    return (std::max)(first(i), held(next - 1, size_));
}

long Span::window_last(int32_t v) const {
    if (drawn_ <= 0 || size_ <= 0) return 0;
    // The first i with first(i + 1) > v: i = ceil((v + 1) * drawn / size) - 1.
    const long long w = ((static_cast<long long>(v) + 1) * drawn_ + size_ - 1) / size_ - 1;
    return static_cast<long>((std::max)(0LL, (std::min)(w, static_cast<long long>(drawn_) - 1)));
}

long Span::window_first(int32_t v) const {
    if (drawn_ <= 0 || size_ <= 0) return 0;
    // The first i with first(i) >= v, unless v is inside the block of one before it.
    const long long w = (static_cast<long long>(v) * drawn_ + size_ - 1) / size_;
    return (std::min)(static_cast<long>(w), window_last(v));
}

Layout Layout::of(int32_t frame_width, int32_t frame_height, long client_width, long client_height,
                  int status_height) {
    Layout layout;
    layout.frame_width = frame_width;
    layout.frame_height = frame_height;
    layout.status = {0, (std::max)(0L, client_height - status_height), client_width, client_height};
    const long room_w = client_width, room_h = layout.status.top;
    if (frame_width <= 0 || frame_height <= 0 || room_w <= 0 || room_h <= 0) return layout;
    const double scale = (std::min)(double(room_w) / frame_width, double(room_h) / frame_height);
    const long w = (std::max)(1L, std::lround(frame_width * scale));
    const long h = (std::max)(1L, std::lround(frame_height * scale));
    layout.picture.left = (room_w - w) / 2;
    layout.picture.top = (room_h - h) / 2;
    layout.picture.right = layout.picture.left + w;
    layout.picture.bottom = layout.picture.top + h;
    layout.columns = Span(w, frame_width);
    layout.rows = Span(h, frame_height);
    return layout;
}

bool Layout::inside(long x, long y) const {
    return drawn_width() > 0 && x >= picture.left && x < picture.right && y >= picture.top &&
           y < picture.bottom;
}

FramePixel Layout::device(long x, long y) const {
    return {columns.first(x - picture.left), rows.first(y - picture.top)};
}

FramePixel Layout::device_last(long x, long y) const {
    return {columns.last(x - picture.left), rows.last(y - picture.top)};
}

Box Layout::client_box(FramePixel a, FramePixel b) const {
    const FramePixel low{(std::min)(a.x, b.x), (std::min)(a.y, b.y)};
    const FramePixel high{(std::max)(a.x, b.x), (std::max)(a.y, b.y)};
    return {picture.left + columns.window_first(low.x), picture.top + rows.window_first(low.y),
            picture.left + columns.window_last(high.x) + 1, picture.top + rows.window_last(high.y) + 1};
}

void scale_picture(const uint8_t* frame, int32_t width, int32_t height, const Layout& layout,
                   std::vector<uint8_t>& picture) {
    const long w = layout.drawn_width(), h = layout.drawn_height();
    picture.resize(static_cast<size_t>((std::max)(0L, w)) * static_cast<size_t>((std::max)(0L, h)) * 4);
    if (w <= 0 || h <= 0 || width != layout.frame_width || height != layout.frame_height) return;
    const size_t stride = static_cast<size_t>(width) * 4;
    if (w == width && h == height) {
        std::copy(frame, frame + stride * static_cast<size_t>(height), picture.begin());
        return;
    }
    std::vector<uint32_t> sums(static_cast<size_t>(w) * 4);
    std::vector<int32_t> x0(static_cast<size_t>(w)), x1(static_cast<size_t>(w));
    for (long column = 0; column < w; ++column) {
        x0[static_cast<size_t>(column)] = layout.columns.first(column);
        x1[static_cast<size_t>(column)] = layout.columns.last(column);
    }
    const bool single_columns = w >= width;  // each window column shows one frame column
    uint8_t* out = picture.data();
    for (long row = 0; row < h; ++row) {
        const int32_t y0 = layout.rows.first(row), y1 = layout.rows.last(row);
        if (single_columns && y0 == y1) {
            // One frame pixel a window pixel: copied, not averaged.
            const uint8_t* line = frame + static_cast<size_t>(y0) * stride;
            for (long column = 0; column < w; ++column, out += 4)
                std::copy_n(line + static_cast<size_t>(x0[static_cast<size_t>(column)]) * 4, 4, out);
            continue;
        }
        std::fill(sums.begin(), sums.end(), 0u);
        for (int32_t y = y0; y <= y1; ++y) {
            const uint8_t* p = frame + static_cast<size_t>(y) * stride;
            if (single_columns) {
                for (size_t column = 0; column < static_cast<size_t>(w); ++column) {
                    const uint8_t* q = p + static_cast<size_t>(x0[column]) * 4;
                    for (int c = 0; c < 4; ++c) sums[column * 4 + c] += q[c];
                }
                continue;
            }
            // The columns' blocks cover the row once each, in order.
            size_t column = 0;
            for (int32_t x = 0; x < width; ++x, p += 4) {
                if (x > x1[column]) ++column;
                uint32_t* sum = &sums[column * 4];
                sum[0] += p[0];
                sum[1] += p[1];
                sum[2] += p[2];
                sum[3] += p[3];
            }
        }
        for (size_t column = 0; column < static_cast<size_t>(w); ++column) {
            const uint32_t count =
                static_cast<uint32_t>(x1[column] - x0[column] + 1) * static_cast<uint32_t>(y1 - y0 + 1);
            const uint32_t* sum = &sums[column * 4];
            if (count < 256) {
                // n / count as n * ceil(2^24 / count) >> 24, exact for every n below 2^24 / count.
                const uint64_t inverse = ((uint64_t{1} << 24) + count - 1) / count;
                for (int c = 0; c < 4; ++c)
                    *out++ = static_cast<uint8_t>(((uint64_t{sum[c]} + count / 2) * inverse) >> 24);
            } else {
                for (int c = 0; c < 4; ++c) *out++ = static_cast<uint8_t>((sum[c] + count / 2) / count);
            }
        }
    }
}

}  // namespace vexa_cli
