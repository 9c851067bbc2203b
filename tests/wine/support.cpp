#include "support.h"

#include <windows.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <vector>

namespace testing_support {

const char kChildKilledLine[] = "\n[the child did not end in time and was killed]\n";
void (*report_killed_child)(const std::string& what) = nullptr;

namespace {

// Bounds the waits that end a child, which go on however the child behaves.
constexpr DWORD kEndWaitMs = 10000;

std::atomic<unsigned> counter{0};

std::map<std::string, ChildCase>& child_cases() {
    static std::map<std::string, ChildCase> cases;
    return cases;
}

// Wine hands a process id to a new process soon after the last one ended, so
// the id alone could name the folder of an earlier test program whose
// simulator is still stopping; the program's start time tells them apart.
std::wstring temp_folder() {
    static const ULONGLONG started = GetTickCount64();
    wchar_t base[MAX_PATH];
    GetTempPathW(MAX_PATH, base);
    return std::wstring(base) + L"vesperline-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(started) + L"-" + std::to_wstring(counter++);
}

void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring full = path + L"\\" + name;
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(full);
            else
                DeleteFileW(full.c_str());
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

double now_ms() {
    LARGE_INTEGER ticks, frequency;
    QueryPerformanceCounter(&ticks);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(ticks.QuadPart) / static_cast<double>(frequency.QuadPart);
}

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

namespace {

std::wstring command_line(const std::wstring& exe, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"" + exe + L"\"";
    for (const std::wstring& arg : args) line += L" \"" + arg + L"\"";
    return line;
}

HANDLE inheritable_file(const std::wstring& path) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ChildProcess::ChildProcess(const std::wstring& exe, const std::vector<std::wstring>& args,
                           const std::wstring& out_path, const std::wstring& err_path) {
    job_ = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    HANDLE out = inheritable_file(out_path), err = inheritable_file(err_path);
    std::wstring line = command_line(exe, args);
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    if (CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                       &startup, &process)) {
        AssignProcessToJobObject(job_, process.hProcess);
        ResumeThread(process.hThread);
        CloseHandle(process.hThread);
        process_ = process.hProcess;
    }
    CloseHandle(out);
    CloseHandle(err);
}

ChildProcess::~ChildProcess() {
    if (process_) {
        kill();
        CloseHandle(process_);
    }
    CloseHandle(job_);
}

void ChildProcess::kill() {
    if (!process_ || WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return;
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, kEndWaitMs);
}

bool ChildProcess::running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

unsigned long ChildProcess::wait(unsigned long ms) {
    if (!process_) return 0xFFFFFFFF;
    WaitForSingleObject(process_, ms);
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
}

ChildResult run_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                        unsigned long timeout_ms) {
    std::wstring folder = temp_folder();
    CreateDirectoryW(folder.c_str(), nullptr);
    std::wstring out_path = folder + L"\\out.txt", err_path = folder + L"\\err.txt";
    ChildResult result{0xFFFFFFFF, "", ""};
    {
        ChildProcess child(exe, args, out_path, err_path);
        result.exit_code = child.wait(timeout_ms);
        result.killed = child.running();
    }
    result.out = read_file_bytes(out_path);
    result.err = read_file_bytes(err_path);
    if (result.killed) {
        result.err += kChildKilledLine;
        if (report_killed_child)
            report_killed_child("a child of the test was still running after " + std::to_string(timeout_ms) +
                                " ms and was killed");
    }
    remove_tree(folder);
    return result;
}

ChildResult run_child(const std::string& case_name, unsigned long timeout_ms) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return run_process(self, {L"--child-case=" + widen(case_name)}, timeout_ms);
}

}  // namespace testing_support
