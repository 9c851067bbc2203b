#include "ops/search_planes.h"

#include <algorithm>

#include "ops/region_copy.h"

namespace vesperline {

int32_t search_channels(int32_t format) {
    const int32_t bytes = pixel_bytes(format);
    return bytes == 0 ? 0 : bytes == 1 ? 1 : 3;
}

Planes planes_of(const uint8_t* pixels, int32_t width, int32_t height, size_t stride, int32_t format) {
    Planes planes;
    planes.width = width;
    planes.height = height;
    planes.channels = search_channels(format);
    const size_t area = static_cast<size_t>(width) * static_cast<size_t>(height);
    planes.bytes.resize(area * static_cast<size_t>(planes.channels));
    const size_t step = static_cast<size_t>(pixel_bytes(format));
    // Where blue, green and red sit in a pixel of the format.
    const bool red_first =
        format == static_cast<int32_t>(PixelFormat::rgba) || format == static_cast<int32_t>(PixelFormat::rgb);
    const size_t offsets[3] = {red_first ? 2u : 0u, 1u, red_first ? 0u : 2u};
    for (int32_t c = 0; c < planes.channels; ++c) {
        uint8_t* out = planes.bytes.data() + static_cast<size_t>(c) * area;
        for (int32_t y = 0; y < height; ++y) {
            const uint8_t* in = pixels + static_cast<size_t>(y) * stride + offsets[c];
            for (int32_t x = 0; x < width; ++x) *out++ = in[static_cast<size_t>(x) * step];
        }
    }
    return planes;
}

std::vector<uint8_t> counted_pixels(const uint8_t* pixels, int32_t width, int32_t height, size_t stride,
                                    int32_t format, const uint8_t* mask, size_t mask_stride, bool alpha) {
    const bool use_alpha = alpha && pixel_bytes(format) == 4;
    if (!mask && !use_alpha) return {};
    std::vector<uint8_t> counted(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const bool in_mask =
                !mask || mask[static_cast<size_t>(y) * mask_stride + static_cast<size_t>(x)] != 0;
            const bool opaque =
                !use_alpha || pixels[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4 + 3] != 0;
            counted[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                in_mask && opaque ? 1 : 0;
        }
    return counted;
}

}  // namespace vesperline
