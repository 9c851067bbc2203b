#include "parent.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "soak_shared.h"
#include "support.h"

namespace soak {

namespace {

using testing_support::ChildProcess;

std::wstring own_path() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

// The last line of `text` that begins with `prefix`, without the prefix.
std::string last_line(const std::string& text, const char* prefix) {
    std::string found;
    size_t at = 0;
    while ((at = text.find(prefix, at)) != std::string::npos) {
        if (at == 0 || text[at - 1] == '\n') {
            size_t end = text.find('\n', at);
            found = text.substr(at + std::strlen(prefix),
                                end == std::string::npos ? end : end - at - std::strlen(prefix));
        }
        at += 1;
    }
    return found;
}

bool wait_for_text(const std::wstring& path, const char* text, DWORD ms) {
    for (DWORD waited = 0; waited < ms; waited += 100) {
        if (testing_support::read_file_bytes(path).find(text) != std::string::npos) return true;
        Sleep(100);
    }
    return false;
}

// Sleeps until `until`, or until `stop` is set; false when it was.
bool sleep_until(ULONGLONG until, const std::atomic<bool>& stop) {
    while (!stop && GetTickCount64() < until)
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(100, until - GetTickCount64())));
    return !stop;
}

// The troubled instance's vexa-sim, run after run: from its start each
// serves for three fifths of a cycle, then hangs (every thread of it
// stopped) for a fifth, is killed and stays dead for the last fifth, and the
// next comes up at the next run's geometry.
// It tells the clients on the board before each step that they may see.
class Troubled {
public:
    Troubled(const std::wstring& bin, const std::wstring& install, Board& board, double cycle_seconds)
        : bin_(bin),
          install_(install),
          board_(board),
          cycle_ms_(static_cast<ULONGLONG>(cycle_seconds * 1000)) {}

    // Serves run `run`; false, with its log, when it did not come up.
    bool start(uint32_t run) {
        board_.state = board_state(run, kServing);
        const RunGeometry& g = run_geometry(run);
        logs_.push_back(install_ + L"\\troubled-" + std::to_wstring(run) + L".out");
        geometries_.push_back(g);
        sim_ = std::make_unique<ChildProcess>(
            bin_ + L"vexa-sim.exe",
            std::vector<std::wstring>{L"--install", install_, L"--instance", std::to_wstring(kTroubled),
                                      L"--displays", std::to_wstring(kDisplays), L"--size",
                                      std::to_wstring(g.width) + L"x" + std::to_wstring(g.height),
                                      L"--rotation", std::to_wstring(g.rotation)},
            logs_.back(), install_ + L"\\troubled-" + std::to_wstring(run) + L".err");
        if (wait_for_text(logs_.back(), "vexa-sim: serving", 30000)) return true;
        std::fprintf(
            stderr, "soak: the troubled instance's run %lu did not start:\n%s%s\n",
            static_cast<unsigned long>(run), testing_support::read_file_bytes(logs_.back()).c_str(),
            testing_support::read_file_bytes(install_ + L"\\troubled-" + std::to_wstring(run) + L".err")
                .c_str());
        failed_ = true;
        return false;
    }

    // Cycles until `stop` is set, from run 0 (already started).
    void cycle(const std::atomic<bool>& stop) {
        ULONGLONG began = GetTickCount64();
        for (uint32_t run = 0;; ++run) {
            if (run > 0) {
                began = GetTickCount64();
                if (!start(run)) break;
            }
            if (!sleep_until(began + cycle_ms_ * 3 / 5, stop)) break;
            ++served_;
            if (!sim_->suspend()) {
                std::fprintf(stderr, "soak: cannot stop the troubled instance's threads\n");
                failed_ = true;
                break;
            }
            // Once its threads have stopped, no call is answered.
            Sleep(200);
            board_.state = board_state(run, kHung);
            if (!sleep_until(began + cycle_ms_ * 4 / 5, stop)) break;
            board_.state = board_state(run, kDead);
            sim_->kill();
            if (!sleep_until(began + cycle_ms_, stop)) break;
            ++cycles_;
        }
        board_.state = board_state(run_of(board_.state.load()), kDead);
        if (sim_) sim_->kill();
    }

    int cycles() const { return cycles_; }
    int served() const { return served_; }
    bool failed() const { return failed_; }
    const std::vector<std::wstring>& logs() const { return logs_; }
    const std::vector<RunGeometry>& geometries() const { return geometries_; }
    ULONGLONG cycle_ms() const { return cycle_ms_; }

private:
    const std::wstring bin_;
    const std::wstring install_;
    Board& board_;
    const ULONGLONG cycle_ms_;
    std::unique_ptr<ChildProcess> sim_;
    std::vector<std::wstring> logs_;
    std::vector<RunGeometry> geometries_;
    int cycles_ = 0;  // runs hung, killed and followed by another
    int served_ = 0;  // runs that served their whole time
    bool failed_ = false;
};

// What vexa-sim's logs say of the threads' presses (displays 0 and 1).
struct PressCheck {
    long presses = 0;
    long off_grid = 0;
    long not_down = 0;
    std::vector<std::string> shown;
};

// Every press and move on displays 0 and 1 in one run's log lands on the
// grid inside that run's geometry; on a healthy instance no release there
// finds its press gone.
void check_presses(const std::string& log, const RunGeometry& g, bool healthy, PressCheck& check) {
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        at = end + 1;
        const size_t on = line.find(" on display ");
        if (on == std::string::npos) continue;
        const int display = std::atoi(line.c_str() + on + 12);
        if (display != 0 && display != 1) continue;
        size_t press = line.find(" down at ");
        if (press == std::string::npos) press = line.find(" move to ");
        bool bad = false;
        if (press != std::string::npos && press < on) {
            int x = -1, y = -1;
            std::sscanf(line.c_str() + press + 9, "%d,%d", &x, &y);
            ++check.presses;
            bad =
                x < 0 || y < 0 || x >= g.width || y >= g.height || x % kGrid != kGridX || y % kGrid != kGridY;
            check.off_grid += bad;
        } else if (healthy && line.find(", which was not down") != std::string::npos) {
            bad = true;
            ++check.not_down;
        }
        if (bad && check.shown.size() < kShownWrong) check.shown.push_back(line);
    }
}

// What the clients' figures lines add up to.
struct Figures {
    long by_kind[kInstances][kKinds] = {};
    long failures[kReasons] = {};
    long slowest_us = 0;
    long slowest_call = 0;
    long renewals = 0;
    void add(const std::string& line) {
        std::istringstream in(line);
        for (auto& row : by_kind)
            for (long& n : row) {
                long v = 0;
                in >> v;
                n += v;
            }
        for (long& n : failures) {
            long v = 0;
            in >> v;
            n += v;
        }
        long slowest = 0, which = 0;
        long renewed = 0;
        in >> slowest >> which >> renewed;
        renewals += renewed;
        if (slowest > slowest_us) {
            slowest_us = slowest;
            slowest_call = which;
        }
    }
};

}  // namespace

int run_parent(double seconds, double cycle_seconds) {
    const std::wstring self = own_path();
    const std::wstring bin = self.substr(0, self.find_last_of(L"\\/") + 1);
    testing_support::InstallDir dir;
    const std::wstring& install = dir.path();
    const std::wstring sim_out = install + L"\\sim.out";
    const std::wstring board_name = L"soak-board-" + std::to_wstring(GetCurrentProcessId());
    HANDLE board_section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Board),
                                              board_name.c_str());
    Board* board =
        board_section ? static_cast<Board*>(MapViewOfFile(board_section, FILE_MAP_WRITE, 0, 0, sizeof(Board)))
                      : nullptr;
    if (!board) {
        std::fprintf(stderr, "soak: cannot make the board, err: %lu\n", GetLastError());
        return 1;
    }
    long calls = 0, wrong = 0, crashed = 0, unanswered_runs = 0;
    Figures figures;
    std::vector<std::string> usage(kClients, "threads 0 -> 0, handles 0 -> 0, memory 0 -> 0 KB");
    std::vector<std::string> answered(kClients);
    Troubled troubled(bin, install, *board, cycle_seconds);
    {
        ChildProcess sim(bin + L"vexa-sim.exe",
                         {L"--install", install, L"--instances", std::to_wstring(kHealthy), L"--displays",
                          std::to_wstring(kDisplays), L"--size", kSize},
                         sim_out, install + L"\\sim.err");
        if (!wait_for_text(sim_out, "vexa-sim: serving", 30000)) {
            std::fprintf(stderr, "soak: vexa-sim did not start:\n%s%s\n",
                         testing_support::read_file_bytes(sim_out).c_str(),
                         testing_support::read_file_bytes(install + L"\\sim.err").c_str());
            return 1;
        }
        if (!troubled.start(0)) return 1;
        std::printf(
            "soak: vexa-sim serves instances 0 to %d at %ls, and instance %d in a process of its own that "
            "hangs, "
            "dies and comes back at another size and rotation every %.0f s; %d clients of %d threads for "
            "%.0f s\n",
            kHealthy - 1, kSize, kTroubled, cycle_seconds, kClients, kCallThreads, seconds);
        std::fflush(stdout);
        std::atomic<bool> stop{false};
        std::thread cycling([&] { troubled.cycle(stop); });

        const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
        std::mutex tally_lock;
        // One client process after another until the time is out: a new one
        // when the last died or hung.
        auto run_clients = [&](int lane) {
            for (int run = 0;; ++run) {
                double left = static_cast<double>(deadline - std::min(deadline, GetTickCount64())) / 1000;
                if (run > 0 && left < 1) break;
                const std::wstring base =
                    install + L"\\client-" + std::to_wstring(lane) + L"-" + std::to_wstring(run);
                unsigned long code;
                {
                    wchar_t text[32];
                    std::swprintf(text, 32, L"%.1f", std::max(left, 1.0));
                    ChildProcess client(self,
                                        {L"--client", install, text, std::to_wstring(lane), board_name,
                                         std::to_wstring(cycle_seconds)},
                                        base + L".out", base + L".err");
                    // A client that outlives its time by a minute hangs; it is killed.
                    code = client.wait(static_cast<unsigned long>(left * 1000) + 60000);
                }
                std::string log = testing_support::read_file_bytes(base + L".out");
                std::string done = last_line(log, kDone);
                long run_calls = 0, run_wrong = 0;
                std::sscanf(done.empty() ? last_line(log, kProgress).c_str() : done.c_str(),
                            "%ld calls, %ld wrong", &run_calls, &run_wrong);
                std::lock_guard<std::mutex> hold(tally_lock);
                for (size_t at = log.find(kWrong); at != std::string::npos; at = log.find(kWrong, at + 1)) {
                    size_t end = log.find('\n', at);
                    std::printf("%s\n", log.substr(at, end - at).c_str());
                }
                calls += run_calls;
                wrong += run_wrong;
                const std::string counted = last_line(log, kFigures);
                if (!counted.empty()) figures.add(counted);
                if (code == 0 && !done.empty()) {
                    usage[lane] = done.substr(done.find("threads"));
                    // The runs that answered it, of those that served while it ran.
                    std::istringstream tail(counted);
                    std::vector<long> numbers;
                    for (long n = 0; tail >> n;) numbers.push_back(n);
                    if (run == 0 && numbers.size() >= 2) {
                        const long runs_answered = numbers[numbers.size() - 2];
                        answered[lane] =
                            std::to_string(runs_answered) + " of " + std::to_string(numbers.back());
                        // Every run that served its whole time must answer.
                        if (runs_answered < troubled.served()) {
                            unanswered_runs += troubled.served() - runs_answered;
                            std::printf(
                                "soak: client %d had no answer from %ld runs of the troubled instance\n",
                                lane, troubled.served() - runs_answered);
                        }
                    }
                    break;
                }
                ++crashed;
                std::printf("soak: a client ended with code 0x%08lx after %ld calls\n", code, run_calls);
                std::fflush(stdout);
            }
        };
        std::vector<std::thread> lanes;
        for (int lane = 0; lane < kClients; ++lane) lanes.emplace_back(run_clients, lane);
        for (std::thread& lane : lanes) lane.join();
        stop = true;
        cycling.join();
        testing_support::run_process(bin + L"vexa-sim.exe", {L"--stop", L"--install", install}, 20000);
        sim.wait(20000);
    }
    UnmapViewOfFile(board);
    CloseHandle(board_section);

    PressCheck presses;
    check_presses(testing_support::read_file_bytes(sim_out), kHealthyGeometry, true, presses);
    for (size_t run = 0; run < troubled.logs().size(); ++run)
        check_presses(testing_support::read_file_bytes(troubled.logs()[run]), troubled.geometries()[run],
                      false, presses);
    for (const std::string& line : presses.shown) std::printf("soak: vexa-sim logged %s\n", line.c_str());
    wrong += presses.off_grid + presses.not_down + unanswered_runs + (troubled.failed() ? 1 : 0);

    for (int instance = 0; instance < kInstances; ++instance) {
        std::string line;
        for (int kind = 0; kind < kKinds; ++kind)
            if (figures.by_kind[instance][kind])
                line += std::string(line.empty() ? "" : ", ") + kKindNames[kind] + " " +
                        std::to_string(figures.by_kind[instance][kind]);
        std::printf("soak: calls to instance %d%s: %s\n", instance,
                    instance == kTroubled ? " (troubled)" : "", line.c_str());
    }
    std::string reasons;
    for (int reason = 1; reason < kReasons; ++reason)
        if (figures.failures[reason])
            reasons += std::string(reasons.empty() ? "" : ", ") + kReasonNames[reason] + " " +
                       std::to_string(figures.failures[reason]);
    std::printf("soak: failures by vexa_last_failure: %s\n", reasons.empty() ? "none" : reasons.c_str());
    std::printf(
        "soak: slowest call to a healthy instance: %ld ms beyond its own time (%s on instance %ld; "
        "more than %ld ms is wrong)\n",
        figures.slowest_us / 1000, kKindNames[figures.slowest_call % kKinds], figures.slowest_call / kKinds,
        static_cast<long>(kHealthyBoundUs / 1000));
    for (int lane = 0; lane < kClients; ++lane)
        std::printf(
            "soak: client %d: %s (the most in the first round of the troubled instance's runs -> in the "
            "last); the troubled instance "
            "answered it in %s runs\n",
            lane, usage[lane].c_str(), answered[lane].empty() ? "?" : answered[lane].c_str());
    std::string runs;
    for (size_t run = 0; run < troubled.geometries().size() && run < kRunCount; ++run)
        runs += std::string(run ? ", " : "") + std::to_string(troubled.geometries()[run].width) + "x" +
                std::to_string(troubled.geometries()[run].height) + " rotation " +
                std::to_string(troubled.geometries()[run].rotation);
    std::printf(
        "soak: troubled instance: %d cycles of %.0f s (serving three fifths, hung a fifth, dead a fifth), "
        "its runs "
        "at %s, ...; the clients let go of all their handles to it at once %ld times\n",
        troubled.cycles(), cycle_seconds, runs.c_str(), figures.renewals);
    std::printf(
        "soak: presses in vexa-sim's logs: %ld, off the grid %ld; releases on a healthy instance of what "
        "was not down: %ld\n",
        presses.presses, presses.off_grid, presses.not_down);
    std::printf(
        "soak: %ld calls, %ld wrong, %ld crashed, %d troubled cycles, slowest healthy call %ld ms, client 0 "
        "%s\n",
        calls, wrong, crashed, troubled.cycles(), figures.slowest_us / 1000, usage[0].c_str());
    return wrong == 0 && crashed == 0 ? 0 : 1;
}

}  // namespace soak
