#include "simulator.h"

#include <windows.h>

#include <atomic>

namespace tools_testing {

using testing_support::ChildProcess;
using testing_support::ChildResult;

std::wstring program(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1) + name;
}

ChildResult run_program(const std::wstring& exe, const std::vector<std::wstring>& args) {
    return testing_support::run_process(exe, args, kProcessTimeoutMs);
}

Simulator::Simulator(const testing_support::InstallDir& dir, std::vector<std::wstring> args,
                     const std::wstring& exe)
    : dir_(dir.path()) {
    static std::atomic<unsigned> runs{0};
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == L"--instance") stop_args_ = {args[i], args[i + 1]};
    args.insert(args.begin(), {L"--install", dir_});
    std::wstring run = std::to_wstring(runs++);
    log_ = dir_ + L"\\sim-" + run + L".log";
    child_ = std::make_unique<ChildProcess>(exe, args, log_, dir_ + L"\\sim-" + run + L".err");
    ready_ = wait_for_line("vexa-sim: serving");
}

Simulator::~Simulator() { stop(); }

std::string Simulator::log() const { return testing_support::read_file_bytes(log_); }

bool Simulator::wait_for_line(const std::string& text) const {
    for (DWORD waited = 0; waited < kProcessTimeoutMs; waited += 20) {
        if (log().find(text) != std::string::npos) return true;
        // The child may write the text and end after the check above, so the log is read once
        // more.
        if (!child_ || !child_->running()) return log().find(text) != std::string::npos;
        Sleep(20);
    }
    return false;
}

unsigned long Simulator::stop() {
    if (!child_) return stopped_code_;
    std::vector<std::wstring> args = {L"--stop", L"--install", dir_};
    args.insert(args.end(), stop_args_.begin(), stop_args_.end());
    run_program(program(L"vexa-sim.exe"), args);
    stopped_code_ = child_->wait(10000);
    child_.reset();
    return stopped_code_;
}

void Simulator::kill() {
    if (child_) child_->kill();
}

}  // namespace tools_testing
