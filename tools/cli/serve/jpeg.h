// vexa's one JPEG encoder, libjpeg-turbo's: the stream's frames and the
// .jpg files of capture and wait.
#pragma once

#include <cstdint>
#include <string>

namespace vexa_serve {

// Appends the JPEG of `width` x `height` RGB pixels (rows without a gap) at
// `quality` (1 to 100) to `out`; false when it cannot. Chroma is halved both
// ways up to quality 90 and kept whole above. Each thread reuses one
// compressor and its output buffer.
bool append_jpeg(const uint8_t* rgb, int32_t width, int32_t height, int quality, std::string& out);

}  // namespace vexa_serve
