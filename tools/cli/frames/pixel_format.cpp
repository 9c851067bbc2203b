#include "pixel_format.h"

namespace vexa_cli {

namespace {

const PixelFormat kFormats[] = {
    {"bgra", 2, 1, 0},
    {"rgba", 0, 1, 2},
    {"argb", 1, 2, 3},
    {"abgr", 3, 2, 1},
};

template <typename Format, size_t N>
const Format* find(const Format (&formats)[N], const std::string& name,
                   const PixelFormat& (*pixels)(const Format&)) {
    for (const Format& format : formats)
        if (name == pixels(format).name) return &format;
    return nullptr;
}

template <typename Format, size_t N>
std::vector<std::string> names(const Format (&formats)[N], const PixelFormat& (*pixels)(const Format&)) {
    std::vector<std::string> list;
    for (const Format& format : formats) list.push_back(pixels(format).name);
    return list;
}

const PixelFormat& itself(const PixelFormat& format) { return format; }
const PixelFormat& its_pixels(const RegionFormat& format) { return format.pixels; }

}  // namespace

const PixelFormat* find_pixel_format(const std::string& name) { return find(kFormats, name, itself); }

const PixelFormat& default_pixel_format() { return kFormats[0]; }

std::vector<std::string> pixel_format_names() { return names(kFormats, itself); }

const RegionFormat* find_region_format(const std::string& name) {
    return find(kRegionFormats, name, its_pixels);
}

const RegionFormat& default_region_format() { return kRegionFormats[0]; }

std::vector<std::string> region_format_names() { return names(kRegionFormats, its_pixels); }

}  // namespace vexa_cli
