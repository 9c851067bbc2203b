#include "support.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <vector>

namespace testing_support {

namespace {

std::atomic<unsigned> counter{0};

std::map<std::string, ChildCase>& child_cases() {
    static std::map<std::string, ChildCase> cases;
    return cases;
}

std::wstring temp_folder() {
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    return std::wstring(base) + L"vesperline-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter++);
}

void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring full = path + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) remove_tree(full);
            else DeleteFileW(full.c_str());
        } while (FindNextFileW(listing, &entry));
        FindClose(listing);
    }
    RemoveDirectoryW(path.c_str());
}

}  // namespace

std::string read_file_bytes(const std::wstring& path) {
    std::string bytes;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    char chunk[4096];
    DWORD read = 0;
    while (ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
    CloseHandle(file);
    return bytes;
}

std::string unique_instance_name(const std::string& tag) {
    return "ginstance" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

InstallDir::InstallDir(bool with_sdk_folder) : root_(temp_folder()) {
    CreateDirectoryW(root_.c_str(), nullptr);
    CreateDirectoryW((root_ + L"\\vms").c_str(), nullptr);
    if (with_sdk_folder) {
        CreateDirectoryW((root_ + L"\\shell").c_str(), nullptr);
        CreateDirectoryW((root_ + L"\\shell\\sdk").c_str(), nullptr);
    }
}

InstallDir::~InstallDir() { remove_tree(root_); }

void InstallDir::add_folder(const std::string& folder, const std::string& config) {
    std::wstring name = widen(folder);
    CreateDirectoryW((root_ + L"\\vms\\" + name).c_str(), nullptr);
    write_file(L"vms\\" + name + L"\\" + name + L".vexa", config);
}

void InstallDir::add_instance(int32_t index, const std::string& instance_name) {
    add_folder("box-" + std::to_string(index), "{\n  \"instance_name\": \"" + instance_name + "\",\n}\n");
}

void InstallDir::write_file(const std::wstring& relative, const std::string& bytes) {
    HANDLE file = CreateFileW((root_ + L"\\" + relative).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot write a test file");
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

bool InstallDir::read_file(const std::wstring& relative, std::string& bytes) const {
    std::wstring full = root_ + L"\\" + relative;
    if (GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    bytes = read_file_bytes(full);
    return true;
}

bool register_child_case(const std::string& name, ChildCase body) {
    child_cases()[name] = std::move(body);
    return true;
}

bool run_child_case_from_command_line(int argc, char** argv, int& exit_code) {
    const std::string flag = "--child-case=";
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument.rfind(flag, 0) != 0) continue;
        auto found = child_cases().find(argument.substr(flag.size()));
        exit_code = found == child_cases().end() ? 99 : found->second();
        return true;
    }
    return false;
}

ChildResult run_child(const std::string& case_name) {
    std::wstring folder = temp_folder();
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring out_path = folder + L"\\out.txt", err_path = folder + L"\\err.txt";
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileW(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --child-case=" + widen(case_name);
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    ChildResult result{0xFFFFFFFF, "", ""};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result.exit_code = code;
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out);
    CloseHandle(err);
    result.out = read_file_bytes(out_path);
    result.err = read_file_bytes(err_path);
    remove_tree(folder);
    return result;
}

}  // namespace testing_support
