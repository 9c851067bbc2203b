#include "pixel_format.h"

namespace vexa_cli {

namespace {

// Order matters: entry 0 is the default. Each entry leaves bytes at its initial 4.
const PixelFormat kFormats[] = {
    {"bgra", 2, 1, 0},
    {"rgba", 0, 1, 2},
    {"argb", 1, 2, 3},
    {"abgr", 3, 2, 1},
};

}  // namespace

const PixelFormat* find_pixel_format(const std::string& name) {
    for (const PixelFormat& format : kFormats)
        if (name == format.name) return &format;
    return nullptr;
}

const PixelFormat& default_pixel_format() { return kFormats[0]; }

std::vector<std::string> pixel_format_names() {
    std::vector<std::string> names;
    for (const PixelFormat& format : kFormats) names.push_back(format.name);
    return names;
}

}  // namespace vexa_cli
