// The stored templates of vexa serve's image search: PNG files in the folder
// that --templates names, asked for by their plain file name. A name never
// leads out of the folder: it is refused unless it is letters, digits, _ -
// and . alone, with no leading dot, ending .png, and names no device.
#pragma once

#include <cstddef>
#include <string>

#include "template_file.h"

namespace vexa_serve {

class TemplateStore {
public:
    // `folder` empty: no stored templates.
    explicit TemplateStore(std::wstring folder = std::wstring()) : folder_(std::move(folder)) {}

    // The largest template file read.
    static constexpr size_t kLargestFile = 16 * 1024 * 1024;
    static constexpr size_t kLongestName = 128;

    enum class Found { yes, refused, none };
    // The template `name`; `why` says what is wrong when it is not found.
    Found read(const std::string& name, vexa_cli::TemplateFile& out, std::string& why) const;

    static bool plain_name(const std::string& name);

private:
    std::wstring folder_;
};

}  // namespace vexa_serve
