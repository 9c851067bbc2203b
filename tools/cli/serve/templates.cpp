#include "templates.h"

#include <windows.h>

#include <cctype>

#include "tool_common.h"

namespace vexa_serve {

namespace {

// The names that Windows takes as devices in any folder, with any extension.
bool device_name(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CLOCK$"})
        if (stem == device) return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           std::isdigit(static_cast<unsigned char>(stem[3]));
}

// The file's bytes, when it is a plain file of at most `largest` bytes.
bool read_plain_file(const std::wstring& path, size_t largest, std::string& bytes, std::string& why) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        why = "there is no such file";
        return false;
    }
    // A link may lead anywhere: only the folder's own files are read.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        why = "it is a link, which is not followed";
        return false;
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        why = "it cannot be read";
        return false;
    }
    LARGE_INTEGER size{};
    const bool plain = GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size);
    bool ok = plain && size.QuadPart >= 0 && static_cast<unsigned long long>(size.QuadPart) <= largest;
    if (!ok) why = plain ? "it is over " + std::to_string(largest) + " bytes" : "it is not a plain file";
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        size_t got = 0;
        DWORD read = 0;
        while (got < bytes.size() &&
               ReadFile(file, &bytes[got], static_cast<DWORD>(bytes.size() - got), &read, nullptr) &&
               read > 0)
            got += read;
        bytes.resize(got);
    }
    CloseHandle(file);
    return ok;
}

}  // namespace

bool TemplateStore::plain_name(const std::string& name) {
    static const std::string kEnd = ".png";
    if (name.size() <= kEnd.size() || name.size() > kLongestName || name[0] == '.' ||
        name.compare(name.size() - kEnd.size(), kEnd.size(), kEnd) != 0)
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
    return !device_name(name);
}

TemplateStore::Found TemplateStore::read(const std::string& name, vexa_cli::TemplateFile& out,
                                         std::string& why) const {
    if (!plain_name(name)) {
        why =
            "a template is named by its file name alone: letters, digits, _ - and ., ending .png, with no "
            "leading dot";
        return Found::refused;
    }
    if (folder_.empty()) {
        why = "the server keeps no templates (vexa serve --templates DIR)";
        return Found::none;
    }
    std::string bytes;
    if (!read_plain_file(folder_ + L"\\" + vexa_tools::widen(name), kLargestFile, bytes, why)) {
        why = "the template " + name + ": " + why;
        return Found::none;
    }
    if (!vexa_cli::decode_template(bytes, out, why)) {
        why = "the template " + name + ": " + why;
        return Found::refused;
    }
    return Found::yes;
}

}  // namespace vexa_serve
