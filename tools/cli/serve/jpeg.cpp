/*
 * Encodes RGB pixels with the stb encoder compiled privately into this source; the encoder hands
 * its output piece by piece to a callback that appends to the caller's string.
 */
#include "jpeg.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include <new>

namespace vexa_serve {

namespace {

void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

bool append_jpeg(const uint8_t* rgb, int32_t width, int32_t height, int quality, std::string& out) {
    if (width <= 0 || height <= 0) return false;
    try {
        return stbi_write_jpg_to_func(append, &out, width, height, 3, rgb, quality) != 0;
    } catch (const std::bad_alloc&) {
        // Growing the string failed partway; `out` may already hold the first part of a JPEG.
        return false;
    }
}

}  // namespace vexa_serve
