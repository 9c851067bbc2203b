// vexa-sim: a simulated emulator. It lays out an install directory that the
// library resolves like a real one and serves the renderer and shell services
// of every instance in it until it is stopped. Its command line is the table
// in sim_options.cpp.
//
// Stopping: the running simulator waits on a named event, "vexa-sim-" and a
// hash of DIR's full path (case folded), and "-N" for one that serves
// instance N alone; Ctrl-C or --stop sets it.
#include <windows.h>
#include <rpc.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwchar>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "fake_emulator.h"
#include "sim_options.h"
#include "simulated_instance.h"
#include "tool_common.h"

namespace {

using vexa_sim::AppTable;
using vexa_sim::Geometry;
using vexa_sim::say;
using vexa_tools::CommandLine;
using vexa_tools::Exit;
using vexa_tools::narrow;
using vexa_tools::read_file;
using vexa_tools::UsageError;
using vexa_tools::widen;

using vexa_sim::kFailure;
// The message stop throws names this span as 10 seconds, so the two must change together.
constexpr DWORD kStopWaitMs = 10000;

struct Options {
    // Instances first to first + instances - 1 are served.
    int32_t first = 0;
    int32_t instances = 1;
    bool alone = false;  // --instance: the one instance, apart from DIR's others
    Geometry geometry;
    std::wstring apps_file;
    vexa_sim::Hang::Kind hang_on = vexa_sim::Hang::Kind::none;
    int32_t hang_instance = -1;  // -1: every instance hangs
    vexa_sim::Behaviour behaviour;
    // --rotate-after: when (from the start of serving) and to what; -1: never.
    int32_t turn_after_ms = -1;
    int32_t turn_to = 0;
};

// The periodic count of frames drawn stands in for a line a frame.
constexpr DWORD kFrameCountEveryMs = 5000;

Options serving_options(const CommandLine& line) {
    Options options;
    if (line.has("--instance") && line.has("--instances"))
        throw UsageError("--instance serves one instance; --instances cannot go with it");
    options.instances = line.number("--instances");
    if (line.has("--instance")) {
        options.first = line.number("--instance");
        options.instances = 1;
        options.alone = true;
    }
    vexa_sim::parse_size(line.value("--size"), options.geometry.width, options.geometry.height);
    options.geometry.rotation = static_cast<float>(line.number("--rotation"));
    options.apps_file = widen(line.value("--apps"));
    // The option's table admits only the names of hang_kind.
    options.hang_on = vexa_sim::hang_kind(line.value("--hang-on")).value_or(vexa_sim::Hang::Kind::none);
    if (line.has("--hang-instance")) options.hang_instance = line.number("--hang-instance");
    if (line.has("--refuse-input-display"))
        options.behaviour.refuse_input_display = line.number("--refuse-input-display");
    if (line.has("--settle-after-input"))
        options.behaviour.moves_for_ms = line.number("--settle-after-input");
    if (line.has("--rotate-after"))
        vexa_sim::parse_turn(line.value("--rotate-after"), options.turn_after_ms, options.turn_to);
    options.behaviour.displays = line.number("--displays");
    options.behaviour.frame_lines = line.has("--frame-lines");
    options.behaviour.mark = !line.has("--no-mark");
    return options;
}

// Lines "package display"; blank lines and lines starting with # are
// skipped. Each display must be one the instances have.
AppTable read_apps(const std::wstring& path, int32_t displays) {
    if (path.empty()) return {{"com.android.launcher", 0}, {"com.example.app", 0}, {"com.example.second", 1}};
    std::string bytes;
    if (!read_file(path, bytes))
        throw UsageError("cannot read the apps file " + vexa_tools::quoted_word(narrow(path)));
    std::istringstream file(bytes);
    AppTable apps;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        std::string package, rest;
        long display = 0;
        // Extraction skips leading blanks, so an indented # line is a comment too.
        if (!(fields >> package) || package[0] == '#') continue;
        // A third word is an error. It also catches 1.5, which reads as display 1 and leaves .5 in
        // rest, so it is refused rather than cut to 1. A number too large for long fails the first
        // extraction.
        if (!(fields >> display) || (fields >> rest))
            throw UsageError(narrow(path) + " line " + std::to_string(number) +
                             ": expected 'package display'");
        if (display < 0 || display >= displays)
            throw UsageError(narrow(path) + " line " + std::to_string(number) + ": display " +
                             std::to_string(display) + " is not one of the instances' displays, 0 to " +
                             std::to_string(displays - 1) + " (--displays " + std::to_string(displays) + ")");
        // A package listed twice keeps the display of its last line.
        apps[package] = static_cast<int32_t>(display);
    }
    return apps;
}

// FNV-1a over the case-folded path: the same directory however it is spelled.
std::string path_key(const std::wstring& full) {
    std::wstring folded = full;
    CharLowerBuffW(&folded[0], static_cast<DWORD>(folded.size()));
    uint64_t hash = 1469598103934665603ull;
    for (wchar_t c : folded) {
        hash ^= static_cast<uint16_t>(c);
        hash *= 1099511628211ull;
    }
    // Room for the 16 hex digits of a 64-bit value, padded with zeros, and the terminating null.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// The event of the simulator that serves all of DIR's instances it serves,
// or instance `alone` by itself (-1: none by itself).
std::wstring stop_event_name(const std::wstring& full, int32_t alone) {
    std::string key = path_key(full);
    if (alone >= 0) key += "-" + std::to_string(alone);
    return L"vexa-sim-" + std::wstring(key.begin(), key.end());
}

void make_directory(const std::wstring& path) {
    // A folder that exists already counts as success, so a directory can be served again after an
    // earlier run.
    if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return;
    throw Exit(kFailure, "cannot create the folder " + narrow(path) + ": " +
                             vexa_tools::system_message(GetLastError()));
}

void make_directories(const std::wstring& full) {
    for (size_t i = full.find_first_of(L"\\/", 3); i != std::wstring::npos;
         i = full.find_first_of(L"\\/", i + 1))
        make_directory(full.substr(0, i));
    make_directory(full);
}

void write_file(const std::wstring& path, const std::string& bytes) {
    vexa_tools::FileWrite done =
        vexa_tools::write_file(path, bytes.data(), bytes.size(), vexa_tools::IfExists::replace);
    if (!done.done()) throw Exit(kFailure, done.message);
}

std::wstring folder_of(int32_t index) { return L"sim-" + std::to_wstring(index); }

// Another folder ending in -<i> could be found instead of ours, so the
// simulator refuses to share the vms folder with one.
void check_no_rival_folders(const std::wstring& vms, const Options& options) {
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((vms + L"\\*").c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) return;
    std::string rival;
    do {
        std::wstring name = entry.cFileName;
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        for (int32_t i = options.first; i < options.first + options.instances && rival.empty(); ++i) {
            std::wstring suffix = L"-" + std::to_wstring(i);
            if (name != folder_of(i) && name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                rival = narrow(vms + L"\\" + name) + " also ends in " + narrow(suffix);
        }
    } while (rival.empty() && FindNextFileW(listing, &entry));
    FindClose(listing);
    if (!rival.empty())
        throw Exit(kFailure, rival +
                                 ", so a client might find it instead of the simulator's instance; use an "
                                 "install directory of the simulator's own");
}

// vms\sim-<i>\sim-<i>.vexa for every instance, and shell\sdk for the
// library's connect stamp. Existing files of other names are left alone.
std::vector<std::string> lay_out(const std::wstring& full, const Options& options) {
    make_directories(full);
    const std::wstring vms = full + L"\\vms";
    make_directory(vms);
    make_directory(full + L"\\shell");
    make_directory(full + L"\\shell\\sdk");
    check_no_rival_folders(vms, options);
    const Geometry& g = options.geometry;
    std::vector<std::string> names;
    for (int32_t i = options.first; i < options.first + options.instances; ++i) {
        std::string name = "ginstance-sim-" + path_key(full) + "-" + std::to_string(i);
        std::wstring folder = vms + L"\\" + folder_of(i);
        make_directory(folder);
        write_file(folder + L"\\" + folder_of(i) + L".vexa",
                   "{\n    \"instance_name\": \"" + name +
                       "\",\n    \"made_by\": \"vexa-sim\",\n    \"display\": \"" + std::to_string(g.width) +
                       "x" + std::to_string(g.height) +
                       "\",\n    \"rotation\": " + std::to_string(static_cast<int>(g.rotation)) + "\n}\n");
        names.push_back(name);
    }
    return names;
}

// The command line that stops the simulator serving `full` (or its instance
// `alone`), ready to paste.
std::string stop_command(const std::wstring& full, int32_t alone) {
    const std::string path = narrow(full);
    return "vexa-sim --stop --install " + (path.find(' ') == std::string::npos ? path : "\"" + path + "\"") +
           (alone >= 0 ? " --instance " + std::to_string(alone) : std::string());
}

HANDLE stop_event = nullptr;

// Windows calls this on a separate thread, so it only sets the event and leaves the shutdown to
// serve. Returning TRUE on Ctrl-C keeps the default handler from ending the process at once.
BOOL WINAPI on_console_event(DWORD) {
    SetEvent(stop_event);
    return TRUE;
}

int stop(const std::wstring& full, int32_t alone) {
    std::wstring name = stop_event_name(full, alone);
    const std::string what =
        narrow(full) + (alone >= 0 ? " instance " + std::to_string(alone) : std::string());
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!event) throw Exit(kFailure, "no vexa-sim is serving " + what);
    SetEvent(event);
    CloseHandle(event);
    // The event goes away with the simulator's handle, as it exits.
    for (DWORD waited = 0; waited < kStopWaitMs; waited += 50) {
        HANDLE still = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (!still) {
            say("vexa-sim: the simulator serving " + what + " has stopped");
            return 0;
        }
        CloseHandle(still);
        Sleep(50);
    }
    throw Exit(kFailure, "the simulator serving " + what + " did not stop within 10 seconds");
}

int serve(const std::wstring& full, const Options& options) {
    AppTable apps = read_apps(options.apps_file, options.behaviour.displays);
    const int32_t alone = options.alone ? options.first : -1;
    stop_event = CreateEventW(nullptr, TRUE, FALSE, stop_event_name(full, alone).c_str());
    if (!stop_event) throw Exit(kFailure, "cannot create the stop event");
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        throw Exit(kFailure, "another vexa-sim already serves " + narrow(full) + "; stop it with " +
                                 stop_command(full, alone));
    std::vector<std::string> names = lay_out(full, options);
    std::deque<vexa_sim::SimulatedInstance> instances;
    auto& emulator = vesperline::fake::FakeEmulator::instance();
    for (int32_t i = options.first; i < options.first + options.instances; ++i) {
        const bool hangs = options.hang_instance < 0 || options.hang_instance == i;
        instances.emplace_back(
            i, options.geometry, apps,
            vexa_sim::Hang{hangs ? options.hang_on : vexa_sim::Hang::Kind::none, stop_event},
            options.behaviour);
        try {
            emulator.serve(names[static_cast<size_t>(i - options.first)], instances.back().script());
        } catch (const std::exception& error) {
            throw Exit(kFailure, "cannot serve instance " + std::to_string(i) + ": " + error.what());
        }
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    const Geometry& g = options.geometry;
    say("vexa-sim: serving " +
        (options.alone
             ? "instance " + std::to_string(options.first)
             : std::to_string(options.instances) + " instance" + (options.instances > 1 ? "s" : "")) +
        " of " + std::to_string(g.width) + "x" + std::to_string(g.height) + ", rotation " +
        std::to_string(static_cast<int>(g.rotation)) + ", " + std::to_string(options.behaviour.displays) +
        " display" + (options.behaviour.displays > 1 ? "s" : "") + " each, under " + narrow(full) +
        "; stop with Ctrl-C or " + stop_command(full, alone));
    if (!options.behaviour.frame_lines)
        say("vexa-sim: frames drawn are counted every 5 s (--frame-lines prints a line for each)");
    // The services keep a log of every request; a long run has no use for it.
    DWORD since_count = 0;
    const ULONGLONG started = GetTickCount64();
    bool turned = options.turn_after_ms < 0;
    auto next_wait = [&]() -> DWORD {
        if (turned) return 1000;
        const ULONGLONG due = started + static_cast<ULONGLONG>(options.turn_after_ms), now = GetTickCount64();
        return due <= now ? 0 : static_cast<DWORD>(due - now < 1000 ? due - now : 1000);
    };
    for (DWORD waited = next_wait(); WaitForSingleObject(stop_event, waited) == WAIT_TIMEOUT;
         waited = next_wait()) {
        if (!turned && GetTickCount64() >= started + static_cast<ULONGLONG>(options.turn_after_ms)) {
            turned = true;
            for (size_t i = 0; i < instances.size(); ++i) {
                const Geometry now = instances[i].turn(static_cast<float>(options.turn_to));
                emulator.update(names[i], [&](vesperline::fake::Script& s) {
                    s.width = now.width;
                    s.height = now.height;
                    s.rotation = now.rotation;
                });
            }
        }
        if (waited < 1000) continue;
        for (const std::string& name : names) emulator.clear_requests(name);
        if ((since_count += 1000) < kFrameCountEveryMs || options.behaviour.frame_lines) continue;
        since_count = 0;
        for (vexa_sim::SimulatedInstance& instance : instances) {
            const std::string count = instance.frames_since_last_count();
            if (!count.empty()) say(count);
        }
    }
    RpcMgmtStopServerListening(nullptr);
    RpcMgmtWaitServerListen();  // calls in flight still use the instances
    say("vexa-sim: stopped; " + narrow(full) + " stays as it is");
    CloseHandle(stop_event);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const vexa_tools::Grammar& grammar = vexa_sim::sim_grammar();
    try {
        std::vector<std::string> words;
        for (int i = 1; i < argc; ++i) words.push_back(narrow(argv[i]));
        const CommandLine line = vexa_tools::parse_command_line(grammar, words);
        if (line.has("--help")) return std::fputs(vexa_tools::usage_text(grammar).c_str(), stdout), 0;
        if (line.has("--version")) return std::puts("vexa-sim " VESPERLINE_VERSION), 0;
        const std::wstring install = widen(line.value("--install"));
        const std::wstring full = vexa_tools::full_path(install);
        if (full.empty())
            throw UsageError(vexa_tools::quoted_word(narrow(install)) + " is not a usable path");
        return line.has("--stop") ? stop(full, line.has("--instance") ? line.number("--instance") : -1)
                                  : serve(full, serving_options(line));
    } catch (const UsageError& error) {
        std::fputs(vexa_tools::usage_error_text(grammar, error).c_str(), stderr);
        return vexa_tools::kUsageError;
    } catch (const Exit& exit) {
        std::fprintf(stderr, "vexa-sim: %s\n", exit.what());
        return exit.code;
    }
}
