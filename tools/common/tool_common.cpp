#include "tool_common.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

namespace vexa_tools {

namespace {
std::atomic<bool> say_to_error{false};
}  // namespace

void say(const std::string& line) {
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    FILE* stream = say_to_error ? stderr : stdout;
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void say_on_standard_error() { say_to_error = true; }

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

// The process id in a temporary file's name ("~frame.png.1234-5.tmp"), or 0
// when the name is not one of ours.
DWORD writer_of(const std::wstring& name) {
    const std::wstring tail = L".tmp";
    if (name.size() < 8 || name[0] != L'~' || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    const size_t end = name.size() - tail.size();
    const size_t dash = name.rfind(L'-', end);
    const size_t dot = dash == std::wstring::npos ? std::wstring::npos : name.rfind(L'.', dash);
    if (dot == std::wstring::npos || dash == dot + 1 || end == dash + 1) return 0;
    unsigned long long id = 0;
    for (size_t i = dot + 1; i < dash; ++i) {
        if (name[i] < L'0' || name[i] > L'9' || id > 0xFFFFFFFFull) return 0;
        id = id * 10 + static_cast<unsigned>(name[i] - L'0');
    }
    for (size_t i = dash + 1; i < end; ++i)
        if (name[i] < L'0' || name[i] > L'9') return 0;
    return id <= 0xFFFFFFFFull ? static_cast<DWORD>(id) : 0;
}

// A process that has ended, or whose id names none any more. One that cannot
// be looked at (another user's) counts as alive.
bool process_gone(DWORD id) {
    if (id == GetCurrentProcessId()) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}

// The folder of `path`, with its separator ("" for the current one).
std::wstring folder_of(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Removes, once a process for each folder, the temporary files that writers
// killed before they could finish left in it: those whose process is gone.
void sweep_dead_writers(const std::wstring& folder) {
    static std::mutex lock;
    static std::vector<std::wstring> swept;
    {
        std::lock_guard<std::mutex> hold(lock);
        for (const std::wstring& done : swept)
            if (done == folder) return;
        swept.push_back(folder);
    }
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"~*.tmp").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const DWORD writer = writer_of(found.cFileName);
        if (writer != 0 && process_gone(writer)) DeleteFileW((folder + found.cFileName).c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

bool set_delete_on_close(HANDLE file, bool on) {
    FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(on)};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// The system's own form of a path for a rename through a handle
// ("\??\C:\dir\file", "\??\UNC\server\share\file"), which every version of
// Windows reads the same; empty when the path has no full form.
std::wstring native_path(const std::wstring& path) {
    const std::wstring full = full_path(path);
    if (full.empty()) return {};
    if (full.compare(0, 4, L"\\\\?\\") == 0) return L"\\??\\" + full.substr(4);
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\??\\UNC\\" + full.substr(2);
    return L"\\??\\" + full;
}

// Gives the open file the name `path`.
DWORD rename_open_file(HANDLE file, const std::wstring& path, bool replace) {
    const std::wstring name = native_path(path);
    if (name.empty()) return ERROR_INVALID_NAME;
    const size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> storage(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy(name.begin(), name.end(), info->FileName);
    if (SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(storage.size())))
        return ERROR_SUCCESS;
    return GetLastError();
}

// How long a replace waits for the readers of the file it replaces: 100
// tries 20 ms apart, 2 s in all.
constexpr int kReplaceTries = 100;
constexpr DWORD kReplaceRetryMs = 20;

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
    sweep_dead_writers(folder_of(path));
    const std::wstring temporary = temporary_beside(path);
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        outcome.message = cannot + system_message(GetLastError());
        return outcome;
    }
    // Until it is whole the file goes when its handle does, also when the
    // process is killed (where the file system allows it). It takes its name
    // through the same handle, so no step between leaves it behind but the
    // instants around the rename, whose leftovers the next writer in the
    // folder sweeps (the writer's process id is in the name).
    const bool deletes_itself = set_delete_on_close(file, true);
    DWORD error = write_all(file, bytes, size);
    if (error == ERROR_SUCCESS && deletes_itself && !set_delete_on_close(file, false)) error = GetLastError();
    if (error == ERROR_SUCCESS) {
        error = rename_open_file(file, path, if_exists == IfExists::replace);
        // A file that another process has open (a reader for a moment) cannot
        // be renamed over; the rename is tried again for a while.
        for (int tries = 0; tries < kReplaceTries && if_exists == IfExists::replace &&
                            (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION);
             ++tries) {
            Sleep(kReplaceRetryMs);
            error = rename_open_file(file, path, true);
        }
        outcome.taken =
            if_exists == IfExists::refuse && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
        // A file whose name was not taken goes when its handle does.
        if (error != ERROR_SUCCESS && deletes_itself) set_delete_on_close(file, true);
    }
    if (!CloseHandle(file) && error == ERROR_SUCCESS) error = GetLastError();
    if (error == ERROR_SUCCESS) return outcome;
    DeleteFileW(temporary.c_str());
    outcome.message = outcome.taken ? narrow(path) + " exists already" : cannot + system_message(error);
    return outcome;
}

}  // namespace vexa_tools
