// vexa-sim run as a process of its own for the end-to-end tests, and the
// programs beside the test program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace tools_testing {

// How long one run of a program may take before it is killed as hung.
constexpr unsigned long kProcessTimeoutMs = 60000;

// A program in the test program's own folder.
std::wstring program(const wchar_t* name);

// Runs a program to its end, giving it at most kProcessTimeoutMs.
testing_support::ChildResult run_program(const std::wstring& exe, const std::vector<std::wstring>& args);

// vexa-sim serving an install directory (or, with --instance, one instance
// of it), stopped on destruction. A second one on the same directory after
// the first has gone is a restart; each writes a log of its own.
class Simulator {
public:
    // `exe` is vexa-sim.exe beside the test program unless another is named.
    Simulator(const testing_support::InstallDir& dir, std::vector<std::wstring> args,
              const std::wstring& exe = program(L"vexa-sim.exe"));
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool ready() const { return ready_; }
    std::string log() const;
    // Waits until the log holds `text` (true), or the simulator has ended or
    // kProcessTimeoutMs has passed (false).
    bool wait_for_line(const std::string& text) const;

    // The simulator's exit code after vexa-sim --stop.
    unsigned long stop();
    // Ends the process at once, as a crash would.
    void kill();

private:
    std::wstring dir_;
    std::wstring log_;
    std::vector<std::wstring> stop_args_;  // --instance N, which --stop needs too
    std::unique_ptr<testing_support::ChildProcess> child_;
    bool ready_ = false;
    unsigned long stopped_code_ = 0xFFFFFFFF;
};

}  // namespace tools_testing
