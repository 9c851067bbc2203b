// JPEG frames of the stream, by stb_image_write's encoder.
#pragma once

#include <cstdint>
#include <string>

namespace vexa_serve {

// Appends the JPEG of `width` x `height` RGB pixels (rows without a gap) at
// `quality` (1 to 100) to `out`; false when it cannot.
bool append_jpeg(const uint8_t* rgb, int32_t width, int32_t height, int quality, std::string& out);

}  // namespace vexa_serve
