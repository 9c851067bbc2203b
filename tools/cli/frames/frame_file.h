// A captured image written where -o of capture and wait says: a file in the
// form its extension names (commands.h), written whole or not at all, or a
// PNG on standard output.
#pragma once

#include <cstdint>
#include <string>

#include "commands.h"
#include "pixel_format.h"

namespace vexa_cli {

struct ImageTarget {
    std::string path;  // -o as given; kStandardOutput for standard output
    ImageForm form = ImageForm::png;
    int quality = 0;  // a JPEG's, 1 to 100
    bool standard_output() const { return path == kStandardOutput; }
};

// -o's path and --quality (`quality_given`, its value `quality`); throws
// UsageError for an extension it does not know, and for --quality given for
// another form than JPEG.
ImageTarget image_target(const std::string& path, bool quality_given, int quality);

// "a.png", or "standard output".
std::string target_name(const ImageTarget& target);

// Writes `width` x `height` pixels of `format`, rows without a gap, as the
// target says; a write that fails ends the run with why (vexa_tools::fail).
// A file is written whole before Ctrl-C may end the run.
void write_image(const ImageTarget& target, const uint8_t* pixels, int32_t width, int32_t height,
                 const PixelFormat& format);

}  // namespace vexa_cli
