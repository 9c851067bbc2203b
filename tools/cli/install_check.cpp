/*
 * Works out from the disk alone why an instance cannot be connected, without asking the library or
 * the instance. explain_failed_connect follows the path from the vms folder to the instance's
 * folder to its configuration file and reports the first that fails its check. If all three pass,
 * it concludes by elimination that the services are not running.
 */
#include "install_check.h"

#include <windows.h>

#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::narrow;

namespace {

bool is_directory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // pass as a directory.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The folder the library picks: the first directory whose name is longer
// than "-<index>" and ends with it.
std::wstring instance_folder(const std::wstring& vms, int32_t index) {
    // For index 1 the suffix is -1: a folder player-1 matches, player-11 does not.
    std::wstring suffix = L"-" + std::to_wstring(index);
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((vms + L"\\*").c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) return {};
    std::wstring found;
    do {
        std::wstring name = entry.cFileName;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            found = name;
    } while (found.empty() && FindNextFileW(listing, &entry));
    FindClose(listing);
    return found;
}

bool names_an_instance(const std::wstring& config) {
    // Sharing for writing lets this open a file that another process has open to write.
    HANDLE file = CreateFileW(config.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string text;
    char chunk[4096];
    DWORD read = 0;
    // Ends at the end of the file, where ReadFile succeeds with 0 bytes, or once 1048576 bytes are
    // held.
    while (text.size() < (1u << 20) && ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0)
        text.append(chunk, read);
    CloseHandle(file);
    size_t key = text.find("instance_name");
    // The value is looked for from the first key onwards, so a ginstance earlier in the file does
    // not count.
    return key != std::string::npos && text.find("ginstance", key) != std::string::npos;
}

}  // namespace

std::string explain_failed_connect(const std::wstring& install, int32_t index) {
    const std::wstring vms = install + L"\\vms";
    const std::string dir = narrow(install);
    if (!is_directory(vms))
        return "no vms folder in " + dir + ": it is not an emulator install directory (pass the emulator's, or "
               "start vexa-sim --install " + dir + ")";
    std::wstring folder = instance_folder(vms, index);
    if (folder.empty())
        return "no instance folder ending in -" + std::to_string(index) + " under " + narrow(vms) +
               ": there is no instance " + std::to_string(index) + " (check --index)";
    // The file is named after its folder: player-1 holds player-1.vexa.
    std::wstring config = vms + L"\\" + folder + L"\\" + folder + L".vexa";
    if (!names_an_instance(config))
        return narrow(config) + " names no instance (no \"instance_name\" with a value starting \"ginstance\")";
    return "instance " + std::to_string(index) + " (" + narrow(vms + L"\\" + folder) +
           ") does not answer: its services are not running; start the emulator, or vexa-sim --install " + dir +
           ", and try again";
}

}  // namespace vexa_cli
