#include "tool_common.h"

#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cwchar>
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

void usage_error(const std::string& message) { fail(kUsageError, message); }

int32_t whole_number(const std::wstring& text, const std::string& what, int32_t low, int32_t high) {
    wchar_t* end = nullptr;
    errno = 0;
    long long value = text.empty() ? 0 : std::wcstoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || errno != 0 || value < low || value > high) {
        bool any = low == std::numeric_limits<int32_t>::min() && high == std::numeric_limits<int32_t>::max();
        usage_error(what + " must be a whole number" +
                    (any ? std::string() : " from " + std::to_string(low) + " to " + std::to_string(high)) +
                    ", not '" + narrow(text) + "'");
    }
    return static_cast<int32_t>(value);
}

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

}  // namespace vexa_tools
