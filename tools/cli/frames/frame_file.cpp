#include "frame_file.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "call_guard.h"
#include "exit_codes.h"
#include "jpeg.h"
#include "png_file.h"
#include "tool_common.h"

namespace vexa_cli {

namespace {

using vexa_tools::fail;

// The pixels as `channels` bytes each: R, G, B for 3, B, G, R, A for 4 (an
// alpha the format lacks is opaque).
bool convert(const uint8_t* pixels, size_t count, const PixelFormat& format, int channels,
             std::vector<uint8_t>& out) {
    try {
        out.resize(count * static_cast<size_t>(channels));
    } catch (const std::bad_alloc&) {
        return false;
    }
    const size_t step = static_cast<size_t>(format.bytes);
    // The byte that is none of red, green and blue in a four-byte pixel.
    const int alpha = 6 - format.red - format.green - format.blue;
    uint8_t* target = out.data();
    for (size_t i = 0; i < count; ++i, pixels += step) {
        if (channels == 3) {
            *target++ = pixels[format.red];
            *target++ = pixels[format.green];
            *target++ = pixels[format.blue];
        } else {
            *target++ = pixels[format.blue];
            *target++ = pixels[format.green];
            *target++ = pixels[format.red];
            *target++ = format.bytes == 4 ? pixels[alpha] : 255;
        }
    }
    return true;
}

void to_standard_output(const void* bytes, size_t size) {
    std::fflush(stdout);
    if (std::fwrite(bytes, 1, size, stdout) != size || std::fflush(stdout) != 0)
        fail(kFailed, std::string("cannot write the image to standard output: ") + std::strerror(errno));
}

}  // namespace

ImageTarget image_target(const std::string& path, bool quality_given, int quality) {
    ImageTarget target;
    target.path = path;
    target.quality = quality;
    if (!image_form_of(path, target.form))
        throw vexa_tools::UsageError("-o " + vexa_tools::quoted_word(path) +
                                     " names no image form vexa writes: " + "end it in " + kImageForms +
                                     ", or give - for a PNG on standard output");
    if (quality_given && target.form != ImageForm::jpeg)
        throw vexa_tools::UsageError("--quality is a JPEG's: -o takes it with a .jpg or .jpeg file");
    return target;
}

std::string target_name(const ImageTarget& target) {
    return target.standard_output() ? std::string("standard output") : target.path;
}

void write_image(const ImageTarget& target, const uint8_t* pixels, int32_t width, int32_t height,
                 const PixelFormat& format) {
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    PngScratch scratch;
    std::vector<uint8_t> converted;
    std::string jpeg;
    const void* bytes = nullptr;
    size_t size = 0;
    bool encoded = true;
    switch (target.form) {
        case ImageForm::png:
            size = encode_png(scratch, pixels, width, height, 0, format);
            bytes = scratch.encoded();
            encoded = size != 0;
            break;
        case ImageForm::jpeg:
            encoded = convert(pixels, count, format, 3, converted) &&
                      vexa_serve::append_jpeg(converted.data(), width, height, target.quality, jpeg);
            bytes = jpeg.data();
            size = jpeg.size();
            break;
        case ImageForm::raw:
            bytes = pixels;
            size = count * static_cast<size_t>(format.bytes);
            break;
        case ImageForm::bgra:
            encoded = convert(pixels, count, format, 4, converted);
            bytes = converted.data();
            size = converted.size();
            break;
    }
    if (!encoded) fail(kFailed, "cannot encode the image for " + target_name(target) + ": out of memory");
    WholeStep whole;
    if (target.standard_output()) return to_standard_output(bytes, size);
    const vexa_tools::FileWrite written =
        vexa_tools::write_file(vexa_tools::widen(target.path), bytes, size, vexa_tools::IfExists::replace);
    if (!written.done()) fail(kFailed, written.message);
}

}  // namespace vexa_cli
