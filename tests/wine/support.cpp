#include "support.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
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

// The map is built on first use because CHILD_CASE registers from static initialisers, which may
// run before this file's own globals are set up.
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

// Empties the folder depth first, since RemoveDirectoryW takes only empty ones. Failures are
// ignored, so a file still held open leaves its folders behind.
void remove_tree(const std::wstring& path) {
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((path + L"\\*").c_str(), &entry);
    if (listing != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = entry.cFileName;
            // Following these two entries would recurse without end. The continue still evaluates
            // the loop condition, so the listing moves on.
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

// Sharing write access lets the open succeed while a writer has the file open. A read that fails
// midway returns the bytes gathered so far.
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

// Tag "explain" in process 42 with the counter at 3 gives "ginstanceexplain-42-3".
std::string unique_instance_name(const std::string& tag) {
    return "ginstance" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

// Each char is widened by itself without decoding, so the text must be ASCII.
std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

double now_ms() {
    LARGE_INTEGER ticks, frequency;
    QueryPerformanceCounter(&ticks);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(ticks.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// CreateDirectoryW makes one level at a time, so every parent comes before its child.
InstallDir::InstallDir(bool with_sdk_folder) : root_(temp_folder()) {
    CreateDirectoryW(root_.c_str(), nullptr);
    CreateDirectoryW((root_ + L"\\vms").c_str(), nullptr);
    if (with_sdk_folder) {
        CreateDirectoryW((root_ + L"\\shell").c_str(), nullptr);
        CreateDirectoryW((root_ + L"\\shell\\sdk").c_str(), nullptr);
    }
}

InstallDir::~InstallDir() { remove_tree(root_); }

// The folder must exist before write_file runs, which creates no folders and throws when it cannot
// open the file.
void InstallDir::add_folder(const std::string& folder, const std::string& config) {
    std::wstring name = widen(folder);
    CreateDirectoryW((root_ + L"\\vms\\" + name).c_str(), nullptr);
    write_file(L"vms\\" + name + L"\\" + name + L".vexa", config);
}

// The name is inserted unescaped, so it must hold no quote or backslash. The comma and newline
// make it a finished line.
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

// Returns false and leaves bytes alone when nothing is there; a file that exists but cannot be
// opened gives true with empty bytes.
bool InstallDir::read_file(const std::wstring& relative, std::string& bytes) const {
    std::wstring full = root_ + L"\\" + relative;
    if (GetFileAttributesW(full.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    bytes = read_file_bytes(full);
    return true;
}

// The constant true lets a static variable's initialiser make the call. A second case of the same
// name replaces the first.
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
        // An unknown name ends with 99 and still counts as handled; otherwise the child would go
        // on to run the whole test program.
        exit_code = found == child_cases().end() ? 99 : found->second();
        return true;
    }
    return false;
}

namespace {

// Quotes keep paths with spaces whole. Nothing is escaped, so an argument must hold no quote and
// not end in a backslash.
std::wstring command_line(const std::wstring& exe, const std::vector<std::wstring>& args) {
    std::wstring line = L"\"" + exe + L"\"";
    for (const std::wstring& arg : args) line += L" \"" + arg + L"\"";
    return line;
}

// The child can use the handle only because it is marked inheritable. Any earlier content is cut
// off.
HANDLE inheritable_file(const std::wstring& path) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                            nullptr, nullptr);
    return bytes;
}

// "CreateProcessW failed with error 2 (The system cannot find the file
// specified.)": the step and its GetLastError.
std::string failed(const std::string& step, DWORD error) {
    char text[256] = "";
    // System messages may hold placeholders such as %1; ignoring inserts keeps them from being
    // looked up in arguments that are not passed.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                  0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        text[--length] = 0;
    return step + " failed with error " + std::to_string(error) +
           (length ? " (" + std::string(text) + ")" : "");
}

}  // namespace

ChildProcess::ChildProcess(const std::wstring& exe, const std::vector<std::wstring>& args,
                           const std::wstring& out_path, const std::wstring& err_path) {
    const std::wstring line = command_line(exe, args);
    start(line, out_path, err_path);
    if (!start_failure_.empty()) {
        start_failure_ = "test support: cannot start " + narrow(line) + ": " + start_failure_ + "\n";
        std::fputs(start_failure_.c_str(), stderr);
        std::fflush(stderr);
    }
}

// Ends with either process_ set or start_failure_ filled, never both. Early returns leave job_ for
// the destructor to close.
void ChildProcess::start(const std::wstring& line, const std::wstring& out_path,
                         const std::wstring& err_path) {
    job_ = CreateJobObjectW(nullptr, nullptr);
    if (!job_) {
        start_failure_ = failed("CreateJobObjectW", GetLastError());
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        start_failure_ = failed("SetInformationJobObject", GetLastError());
        return;
    }
    HANDLE out = inheritable_file(out_path);
    if (out == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();  // before narrow() makes calls of its own
        start_failure_ = failed("CreateFileW of " + narrow(out_path), error);
        return;
    }
    HANDLE err = inheritable_file(err_path);
    if (err == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();  // before narrow() makes calls of its own
        start_failure_ = failed("CreateFileW of " + narrow(err_path), error);
        CloseHandle(out);
        return;
    }
    // CreateProcessW may write into its command line, so it gets a modifiable, zero-terminated
    // copy.
    std::vector<wchar_t> writable(line.begin(), line.end());
    writable.push_back(0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process = {};
    // Started suspended, the child can neither run nor start children of its own before it is in
    // the job. TRUE passes on the inheritable handles.
    if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &process)) {
        start_failure_ = failed("CreateProcessW", GetLastError());
    } else if (!AssignProcessToJobObject(job_, process.hProcess)) {
        // Outside the job it could outlive the test program.
        start_failure_ = failed("AssignProcessToJobObject", GetLastError());
        TerminateProcess(process.hProcess, 99);
    } else if (ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
        start_failure_ = failed("ResumeThread", GetLastError());
        TerminateProcess(process.hProcess, 99);
    } else {
        process_ = process.hProcess;
    }
    if (process.hThread) CloseHandle(process.hThread);
    // Reached when the process was created but then terminated for a failed step; it is given a
    // bounded time to go.
    if (!process_ && process.hProcess) {
        WaitForSingleObject(process.hProcess, kEndWaitMs);
        CloseHandle(process.hProcess);
    }
    // The child has its own copies by now, so these close on success and failure alike.
    CloseHandle(out);
    CloseHandle(err);
}

ChildProcess::~ChildProcess() {
    if (process_) {
        kill();
        CloseHandle(process_);
    }
    // Closing the job also ends processes the child started that are still in it.
    if (job_) CloseHandle(job_);
}

// A child that has already ended keeps its own exit code. TerminateProcess returns before the
// process is gone, hence the second wait.
void ChildProcess::kill() {
    if (!process_ || WaitForSingleObject(process_, 0) != WAIT_TIMEOUT) return;
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, kEndWaitMs);
}

bool ChildProcess::suspend() {
    using Suspend = LONG(WINAPI*)(HANDLE);
    static const Suspend suspend_process = reinterpret_cast<Suspend>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSuspendProcess")));
    return process_ && suspend_process && suspend_process(process_) == 0;
}

bool ChildProcess::running() const { return process_ && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

unsigned long ChildProcess::wait(unsigned long ms) {
    if (!process_) return 0xFFFFFFFF;
    WaitForSingleObject(process_, ms);
    // A child still running yields STILL_ACTIVE, 259, which one could also return itself;
    // running() tells the two apart.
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
    std::string start_failure;
    {
        ChildProcess child(exe, args, out_path, err_path);
        start_failure = child.start_failure();
        result.exit_code = child.wait(timeout_ms);
        // Must be read before the scope ends, as the destructor kills the child. A hung child
        // therefore reports 259 as its exit code, not the 99 it is killed with.
        result.killed = child.running();
    }
    result.out = read_file_bytes(out_path);
    result.err = start_failure + read_file_bytes(err_path);
    if (result.killed) {
        result.err += kChildKilledLine;
        if (report_killed_child)
            report_killed_child("a child of the test was still running after " + std::to_string(timeout_ms) +
                                " ms and was killed");
    }
    // Both files have been read into the result by now.
    remove_tree(folder);
    return result;
}

// Case "hangs" becomes the argument --child-case=hangs to this program's own executable.
ChildResult run_child(const std::string& case_name, unsigned long timeout_ms) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return run_process(self, {L"--child-case=" + widen(case_name)}, timeout_ms);
}

}  // namespace testing_support
