#include "template_file.h"

#include <cstring>

#include "tool_common.h"

#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>

namespace vexa_cli {

bool read_template(const std::wstring& path, TemplateFile& out, std::string& why) {
    std::string bytes;
    if (!vexa_tools::read_file(path, bytes)) {
        why = "cannot read it";
        return false;
    }
    return decode_template(bytes, out, why);
}

bool decode_template(const std::string& bytes, TemplateFile& out, std::string& why) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0 || bytes.size() > INT32_MAX) {
        why = "it is not a PNG file";
        return false;
    }
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int size = static_cast<int>(bytes.size());
    int width = 0, height = 0, channels = 0;
    if (!stbi_info_from_memory(data, size, &width, &height, &channels)) {
        why = std::string("it cannot be read as a PNG (") + stbi_failure_reason() + ")";
        return false;
    }
    // The library's limits, checked before the pixels are decoded.
    if (width < 1 || height < 1 || width > VEXA_IMAGE_LARGEST_SIDE || height > VEXA_IMAGE_LARGEST_SIDE ||
        int64_t{width} * height > VEXA_IMAGE_LARGEST_PIXELS) {
        why = "it is " + std::to_string(width) + "x" + std::to_string(height) + ": a template is 1 to " +
              std::to_string(VEXA_IMAGE_LARGEST_SIDE) + " pixels a side, at most " +
              std::to_string(VEXA_IMAGE_LARGEST_PIXELS) + " in all";
        return false;
    }
    const bool grey = channels == 1;
    const int wanted = grey ? 1 : 4;
    stbi_uc* pixels = stbi_load_from_memory(data, size, &width, &height, &channels, wanted);
    if (!pixels) {
        why = std::string("its pixels cannot be read (") + stbi_failure_reason() + ")";
        return false;
    }
    out.width = width;
    out.height = height;
    out.format = grey ? vesperline::Format::grey : vesperline::Format::rgba;
    out.alpha_mask = channels == 2 || channels == 4;
    out.pixels.assign(pixels, pixels + size_t(width) * size_t(height) * size_t(wanted));
    stbi_image_free(pixels);
    return true;
}

}  // namespace vexa_cli
