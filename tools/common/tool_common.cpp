#include "tool_common.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace vexa_tools {

void say(const std::string& line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void fail(int code, const std::string& message) { throw Exit(code, message); }

std::string system_message(unsigned long code) {
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length ? std::wstring(text, length) : std::wstring();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    if (message.empty()) return "system error " + std::to_string(code);
    return narrow(message) + " (system error " + std::to_string(code) + ")";
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                   nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, nullptr,
                        nullptr);
    return bytes;
}

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

std::wstring full_path(const std::wstring& path) {
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::vector<wchar_t> buffer(size + 1);
    if (size == 0 || GetFullPathNameW(path.c_str(), size + 1, buffer.data(), nullptr) == 0) return {};
    std::wstring full = buffer.data();
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    return full;
}

bool read_file(const std::wstring& path, std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bytes.clear();
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
    CloseHandle(file);
    return true;
}

namespace {

// "~<name>.<process>-<n>.tmp" in the folder of `path`.
std::wstring temporary_beside(const std::wstring& path) {
    static std::atomic<unsigned> made{0};
    const size_t slash = path.find_last_of(L"\\/");
    const size_t name = slash == std::wstring::npos ? 0 : slash + 1;
    return path.substr(0, name) + L"~" + path.substr(name) + L"." + std::to_wstring(GetCurrentProcessId()) +
           L"-" + std::to_wstring(made++) + L".tmp";
}

bool set_delete_on_close(HANDLE file, bool on) {
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(on)};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Every byte, or the first error: a write that takes no byte is a full disk.
DWORD write_all(HANDLE file, const void* bytes, size_t size) {
    const char* next = static_cast<const char*>(bytes);
    while (size > 0) {
        const DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, next, chunk, &written, nullptr)) return GetLastError();
        if (written == 0) return ERROR_DISK_FULL;
        next += written;
        size -= written;
    }
    return ERROR_SUCCESS;
}

}  // namespace

FileWrite write_file(const std::wstring& path, const void* bytes, size_t size, IfExists if_exists) {
    FileWrite outcome;
    const std::string cannot = "cannot write " + narrow(path) + ": ";
    const std::wstring temporary = temporary_beside(path);
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        outcome.message = cannot + system_message(GetLastError());
        return outcome;
    }
    // Until it is whole the file goes when its handle does, also when the
    // process is killed (where the file system allows it).
    const bool deletes_itself = set_delete_on_close(file, true);
    DWORD error = write_all(file, bytes, size);
    if (error == ERROR_SUCCESS && deletes_itself && !set_delete_on_close(file, false)) error = GetLastError();
    if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
    if (error != ERROR_SUCCESS) {
        DeleteFileW(temporary.c_str());
        outcome.message = cannot + system_message(error);
        return outcome;
    }
    const DWORD flags = if_exists == IfExists::replace ? MOVEFILE_REPLACE_EXISTING : 0;
    if (MoveFileExW(temporary.c_str(), path.c_str(), flags)) return outcome;
    error = GetLastError();
    DeleteFileW(temporary.c_str());
    outcome.taken =
        if_exists == IfExists::refuse && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
    outcome.message = outcome.taken ? narrow(path) + " exists already" : cannot + system_message(error);
    return outcome;
}

}  // namespace vexa_tools
