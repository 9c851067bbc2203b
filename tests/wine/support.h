// Shared pieces of the Windows tests: install directories on disk, unique
// instance names, and child processes whose two streams are captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

// A fresh instance name for this process: "ginstance" + tag + a unique suffix.
std::string unique_instance_name(const std::string& tag);

std::wstring widen(const std::string& text);

// A steady clock in milliseconds, for the figures tests print.
double now_ms();

// The whole file, read while others may still write it; empty when it cannot
// be opened.
std::string read_file_bytes(const std::wstring& path);

// A temporary emulator install directory: vms\<folder>\<folder>.vexa files
// and, unless asked otherwise, the shell\sdk folder. Removed on destruction.
class InstallDir {
public:
    explicit InstallDir(bool with_sdk_folder = true);
    ~InstallDir();
    InstallDir(const InstallDir&) = delete;
    InstallDir& operator=(const InstallDir&) = delete;

    const std::wstring& path() const { return root_; }
    // Writes vms\<folder>\<folder>.vexa holding `config` byte for byte.
    void add_folder(const std::string& folder, const std::string& config);
    // A folder named "<tag>-<index>" whose configuration names instance_name.
    void add_instance(int32_t index, const std::string& instance_name);
    void write_file(const std::wstring& relative, const std::string& bytes);
    bool read_file(const std::wstring& relative, std::string& bytes) const;

private:
    std::wstring root_;
};

struct ChildResult {
    unsigned long exit_code;
    std::string out;
    std::string err;  // ends with kChildKilledLine when the child was killed
    bool killed = false;
};

// How long a child may run before it is killed as hung.
constexpr unsigned long kChildTimeoutMs = 60000;
// Appended to the standard error of a child killed as hung.
extern const char kChildKilledLine[];
// Told of every child killed as hung; a test program's main makes it a
// failure of the test that ran the child.
extern void (*report_killed_child)(const std::string& what);

// A child process whose standard output and error go to files. It belongs to
// a job that kills it when the job's handle closes, so no child outlives the
// test program, however that ends. A child that cannot be started prints its
// command line and the step that failed with GetLastError to standard error.
class ChildProcess {
public:
    ChildProcess(const std::wstring& exe, const std::vector<std::wstring>& args, const std::wstring& out_path,
                 const std::wstring& err_path);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The line printed when the child could not be started, or empty.
    const std::string& start_failure() const { return start_failure_; }
    bool running() const;
    // The exit code, or STILL_ACTIVE when it did not end in time.
    unsigned long wait(unsigned long ms);
    // Ends the child at once and waits (a bounded time) until it has gone.
    void kill();
    // Stops every thread of the child, as a debugger's break does, so that
    // nothing in it answers until it is killed; false when the system would not.
    bool suspend();

private:
    void start(const std::wstring& line, const std::wstring& out_path, const std::wstring& err_path);

    void* job_ = nullptr;
    void* process_ = nullptr;
    std::string start_failure_;
};

// Runs a program to its end, or until timeout_ms has passed (then it is
// killed and reported), and returns its exit code and what it wrote to each
// stream; one that cannot be started has exit code 0xFFFFFFFF and its
// standard error begins with the child's start_failure().
ChildResult run_process(const std::wstring& exe, const std::vector<std::wstring>& args,
                        unsigned long timeout_ms = kChildTimeoutMs);

// Runs the named child case (see CHILD_CASE) in a new process of this test
// program and returns its exit code and what it wrote to each stream.
ChildResult run_child(const std::string& case_name, unsigned long timeout_ms = kChildTimeoutMs);

using ChildCase = std::function<int()>;
bool register_child_case(const std::string& name, ChildCase body);
// Runs the child case named on the command line, if any; true when it ran.
bool run_child_case_from_command_line(int argc, char** argv, int& exit_code);

// One child case per row of a table, each named by the row's `child`.
template <class Row, size_t N>
bool register_child_rows(const Row (&rows)[N], int (*body)(const Row&)) {
    for (const Row& row : rows) register_child_case(row.child, [&row, body] { return body(row); });
    return true;
}

}  // namespace testing_support

// Inside a child case: a failed check ends the case with its line number as
// the exit code.
#define CHILD_CHECK(condition)             \
    do {                                   \
        if (!(condition)) return __LINE__; \
    } while (0)

#define CHILD_CASE(name)                                                \
    static int child_case_##name();                                     \
    static const bool child_case_registered_##name =                    \
        testing_support::register_child_case(#name, child_case_##name); \
    static int child_case_##name()
