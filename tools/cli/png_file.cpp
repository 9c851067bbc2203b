#include "png_file.h"

#include <cstdio>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include "stb_image_write.h"

namespace vexa_cli {

namespace {

const PixelFormat kFormats[] = {
    {"bgra", 2, 1, 0},
    {"rgba", 0, 1, 2},
    {"argb", 1, 2, 3},
    {"abgr", 3, 2, 1},
};

void write_to(void* file, void* data, int size) {
    std::fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE*>(file));
}

}  // namespace

const PixelFormat* find_pixel_format(const std::string& name) {
    for (const PixelFormat& format : kFormats)
        if (name == format.name) return &format;
    return nullptr;
}

const PixelFormat& default_pixel_format() { return kFormats[0]; }

std::string pixel_format_names() {
    std::string names;
    for (const PixelFormat& format : kFormats) names += std::string(names.empty() ? "" : ", ") + format.name;
    return names;
}

bool write_png(const std::wstring& path, const uint8_t* pixels, int32_t width, int32_t height,
               const PixelFormat& format) {
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> rgb(count * 3);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* pixel = pixels + i * 4;
        rgb[i * 3] = pixel[format.red];
        rgb[i * 3 + 1] = pixel[format.green];
        rgb[i * 3 + 2] = pixel[format.blue];
    }
    FILE* file = _wfopen(path.c_str(), L"wb");
    if (!file) return false;
    bool written = stbi_write_png_to_func(write_to, file, width, height, 3, rgb.data(), width * 3) != 0;
    written = !std::ferror(file) && written;
    return std::fclose(file) == 0 && written;
}

}  // namespace vexa_cli
