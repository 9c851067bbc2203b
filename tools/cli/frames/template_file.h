// The templates of vexa find: a PNG file's pixels as the library's image
// search takes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vesperline.hpp"

namespace vexa_cli {

// A template's pixels, rows packed: grey for a grey PNG, else RGBA, its
// alpha a mask (only pixels whose alpha is above 0 count) when the file has
// alpha.
struct TemplateFile {
    int32_t width = 0, height = 0;
    vesperline::Format format = vesperline::Format::rgba;
    bool alpha_mask = false;
    std::vector<uint8_t> pixels;

    vesperline::Image image() const {
        vesperline::Image image;
        image.width = width;
        image.height = height;
        image.format = format;
        image.pixels = pixels.data();
        image.alpha_mask = alpha_mask;
        return image;
    }
};

// The PNG file at `path`; false with `why` when it cannot be read, is no
// PNG, or is larger than the library's largest template.
bool read_template(const std::wstring& path, TemplateFile& out, std::string& why);

// The same of a PNG file's bytes.
bool decode_template(const std::string& bytes, TemplateFile& out, std::string& why);

}  // namespace vexa_cli
