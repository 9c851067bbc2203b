#include "instance/resolve.h"

#include <string_view>

#include "instance/config_scan.h"
#include "platform/os.h"

namespace vesperline {

namespace {

std::u16string_view as_utf16(const wchar_t* text) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(text));
}

constexpr DWORD kConfigChunkSize = 1024;

}  // namespace

std::wstring find_instance_folder(const std::wstring& vms_path, int32_t instance_index) {
    std::u16string suffix = make_index_suffix(instance_index);
    WIN32_FIND_DATAW entry;
    HANDLE listing = os.find_first_file((vms_path + L"*").c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring folder;
    do {
        bool is_directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (is_instance_folder(as_utf16(entry.cFileName), is_directory, suffix)) {
            folder = entry.cFileName;
            break;
        }
    } while (os.find_next_file(listing, &entry));
    os.find_close(listing);
    return folder;
}

std::string read_instance_name(const std::wstring& config_path) {
    HANDLE file = os.create_file(config_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    InstanceNameScanner scanner;
    char chunk[kConfigChunkSize];
    DWORD read = 0;
    while (os.read_file(file, chunk, kConfigChunkSize, &read, nullptr) && read > 0) {
        if (scanner.feed(chunk, read)) break;
    }
    os.close_handle(file);
    return scanner.name();
}

std::string resolve_instance_name(const wchar_t* install_path, int32_t instance_index) {
    // Paths are composed without a fixed limit; one too long for the file
    // system simply fails to open.
    std::wstring vms_path = std::wstring(install_path) + L"\\vms\\";
    std::wstring folder = find_instance_folder(vms_path, instance_index);
    if (folder.empty()) return std::string();
    return read_instance_name(vms_path + folder + L"\\" + folder + L".vexa");
}

}  // namespace vesperline
