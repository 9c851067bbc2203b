#include "instance/resolve.h"

#include <string_view>
#include <utility>

#include "instance/config_scan.h"
#include "platform/os.h"

namespace vesperline {

namespace {

std::u16string_view as_utf16(const wchar_t* text) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(text));
}

constexpr DWORD kConfigChunkSize = 1024;

// The first qualifying folder of the vms folder; `listed` says whether the
// folder could be listed at all.
std::wstring scan_vms_folder(const std::wstring& vms_path, int32_t instance_index, bool& listed) {
    std::u16string suffix = make_index_suffix(instance_index);
    WIN32_FIND_DATAW entry;
    ScopedFind listing(os.find_first_file((vms_path + L"*").c_str(), &entry));
    listed = listing.valid();
    if (!listed) return std::wstring();
    do {
        bool is_directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (is_instance_folder(as_utf16(entry.cFileName), is_directory, suffix)) return entry.cFileName;
    } while (os.find_next_file(listing.get(), &entry));
    return std::wstring();
}

// Feeds the first kConfigReadLimit bytes of the file to `scanner` until a
// line decides; false when it cannot be opened or is not a file on disk.
bool scan_config_file(const std::wstring& config_path, InstanceNameScanner& scanner) {
    ScopedFile file(os.create_file(config_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() || os.get_file_type(file.get()) != FILE_TYPE_DISK) return false;
    char chunk[kConfigChunkSize];
    DWORD read = 0;
    for (uint32_t total = 0; total < kConfigReadLimit; total += read) {
        if (!os.read_file(file.get(), chunk, kConfigChunkSize, &read, nullptr) || read == 0) break;
        if (scanner.feed(chunk, read)) break;
    }
    return true;
}

std::wstring vms_path_of(const wchar_t* install_path) {
    // Paths are composed without a fixed limit; one too long for the file
    // system simply fails to open.
    return std::wstring(install_path) + L"\\vms\\";
}

// The steps after the folder: its configuration and the name in it.
void read_configuration(InstanceResolution& found) {
    found.config_path = found.vms_path + found.folder + L"\\" + found.folder + L".vexa";
    InstanceNameScanner scanner;
    found.config_opened = scan_config_file(found.config_path, scanner);
    found.decided = scanner.decided();
    found.unfinished_key_line = scanner.unfinished_key_line();
    found.name = scanner.name();
}

}  // namespace

InstanceResolution resolve_instance(const wchar_t* install_path, int32_t instance_index) {
    InstanceResolution found;
    found.vms_path = vms_path_of(install_path);
    found.folder = scan_vms_folder(found.vms_path, instance_index, found.vms_listed);
    if (!found.folder.empty()) read_configuration(found);
    return found;
}

InstanceResolution resolve_in_folder(const wchar_t* install_path, std::wstring folder) {
    InstanceResolution found;
    found.vms_path = vms_path_of(install_path);
    found.vms_listed = true;
    found.folder = std::move(folder);
    read_configuration(found);
    return found;
}

std::string resolve_instance_name(const wchar_t* install_path, int32_t instance_index) {
    return resolve_instance(install_path, instance_index).name;
}

}  // namespace vesperline
