// vexa-sim: a simulated emulator. It lays out an install directory that the
// library resolves like a real one and serves the renderer and shell services
// of every instance in it until it is stopped.
//
//   vexa-sim --install DIR [--instances N] [--size WxH] [--rotation DEG] [--apps FILE]
//            [--hang-on capture|input|text|lookup]
//   vexa-sim --stop --install DIR
//
// Stopping: the running simulator waits on a named event, "vexa-sim-" and a
// hash of DIR's full path (case folded); Ctrl-C or --stop sets it.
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
#include "simulated_instance.h"
#include "tool_common.h"

namespace {

using vexa_sim::AppTable;
using vexa_sim::Geometry;
using vexa_sim::say;
using vexa_tools::narrow;
using vexa_tools::read_file;

using vexa_tools::Exit;
using vexa_tools::usage_error;
using vexa_tools::whole_number;

using vexa_sim::kFailure;
constexpr DWORD kStopWaitMs = 10000;
// Two endpoints each; the fake services listen at no more than 63.
constexpr int32_t kMaxInstances = 31;

const char kUsage[] =
    "usage: vexa-sim --install DIR [--instances N] [--size WxH] [--rotation DEG] [--apps FILE]\n"
    "                [--hang-on capture|input|text|lookup]\n"
    "       vexa-sim --stop --install DIR\n"
    "       vexa-sim --help | --version\n";

struct Options {
    std::wstring install;
    bool stop = false;
    bool help = false;
    bool version = false;
    int32_t instances = 1;
    Geometry geometry;
    std::wstring apps_file;
    vexa_sim::Hang::Kind hang_on = vexa_sim::Hang::Kind::none;
};

Options parse_options(int argc, wchar_t** argv) {
    Options options;
    std::wstring serving_only;  // an option given that only serving uses
    for (int i = 1; i < argc; ++i) {
        std::wstring flag = argv[i];
        if (flag == L"--stop" || flag == L"--help" || flag == L"-h" || flag == L"--version") {
            (flag == L"--stop" ? options.stop : flag == L"--version" ? options.version : options.help) = true;
            continue;
        }
        if (flag != L"--install" && flag != L"--instances" && flag != L"--size" && flag != L"--rotation" &&
            flag != L"--apps" && flag != L"--hang-on")
            usage_error("unknown argument '" + narrow(flag) + "'");
        if (i + 1 >= argc) usage_error(narrow(flag) + " needs a value");
        if (flag != L"--install") serving_only = flag;
        std::wstring value = argv[++i];
        if (flag == L"--install") {
            options.install = value;
        } else if (flag == L"--instances") {
            options.instances = whole_number(value, "--instances", 1, kMaxInstances);
        } else if (flag == L"--size") {
            size_t x = value.find(L'x');
            if (x == std::wstring::npos) usage_error("--size must be WIDTHxHEIGHT, such as 540x960");
            options.geometry.width = whole_number(value.substr(0, x), "the width", 1, 8192);
            options.geometry.height = whole_number(value.substr(x + 1), "the height", 1, 8192);
        } else if (flag == L"--rotation") {
            int32_t degrees = whole_number(value, "--rotation", 0, 270);
            if (degrees % 90 != 0) usage_error("--rotation must be 0, 90, 180 or 270");
            options.geometry.rotation = static_cast<float>(degrees);
        } else if (flag == L"--hang-on") {
            std::optional<vexa_sim::Hang::Kind> kind = vexa_sim::hang_kind(narrow(value));
            if (!kind) usage_error("--hang-on must be capture, input, text or lookup");
            options.hang_on = *kind;
        } else {
            options.apps_file = value;
        }
    }
    if (options.help || options.version) return options;
    if (options.install.empty()) usage_error("--install DIR is required");
    if (options.stop && !serving_only.empty())
        usage_error(narrow(serving_only) + " does not apply to --stop");
    return options;
}

// Lines "package display"; blank lines and lines starting with # are skipped.
AppTable read_apps(const std::wstring& path) {
    if (path.empty()) return {{"com.android.launcher", 0}, {"com.example.app", 0}, {"com.example.second", 1}};
    std::string bytes;
    if (!read_file(path, bytes)) usage_error("cannot read the apps file '" + narrow(path) + "'");
    std::istringstream file(bytes);
    AppTable apps;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        std::string package, rest;
        long display = 0;
        if (!(fields >> package) || package[0] == '#') continue;
        if (!(fields >> display) || (fields >> rest))
            usage_error(narrow(path) + " line " + std::to_string(number) + ": expected 'package display'");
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
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

std::wstring stop_event_name(const std::wstring& full) {
    std::string key = path_key(full);
    return L"vexa-sim-" + std::wstring(key.begin(), key.end());
}

void make_directory(const std::wstring& path) {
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
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    bool ok = file != INVALID_HANDLE_VALUE &&
              WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
              written == bytes.size();
    const DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!ok) throw Exit(kFailure, "cannot write " + narrow(path) + ": " + vexa_tools::system_message(error));
}

std::wstring folder_of(int32_t index) { return L"sim-" + std::to_wstring(index); }

// Another folder ending in -<i> could be found instead of ours, so the
// simulator refuses to share the vms folder with one.
void check_no_rival_folders(const std::wstring& vms, int32_t instances) {
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((vms + L"\\*").c_str(), &entry);
    if (listing == INVALID_HANDLE_VALUE) return;
    std::string rival;
    do {
        std::wstring name = entry.cFileName;
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        for (int32_t i = 0; i < instances && rival.empty(); ++i) {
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
    check_no_rival_folders(vms, options.instances);
    const Geometry& g = options.geometry;
    std::vector<std::string> names;
    for (int32_t i = 0; i < options.instances; ++i) {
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

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    SetEvent(stop_event);
    return TRUE;
}

int stop(const std::wstring& full) {
    std::wstring name = stop_event_name(full);
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
    if (!event) throw Exit(kFailure, "no vexa-sim is serving " + narrow(full));
    SetEvent(event);
    CloseHandle(event);
    // The event goes away with the simulator's handle, as it exits.
    for (DWORD waited = 0; waited < kStopWaitMs; waited += 50) {
        HANDLE still = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (!still) {
            say("vexa-sim: the simulator serving " + narrow(full) + " has stopped");
            return 0;
        }
        CloseHandle(still);
        Sleep(50);
    }
    throw Exit(kFailure, "the simulator serving " + narrow(full) + " did not stop within 10 seconds");
}

int serve(const std::wstring& full, const Options& options) {
    AppTable apps = read_apps(options.apps_file);
    stop_event = CreateEventW(nullptr, TRUE, FALSE, stop_event_name(full).c_str());
    if (!stop_event) throw Exit(kFailure, "cannot create the stop event");
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        throw Exit(kFailure, "another vexa-sim already serves " + narrow(full) +
                                 "; stop it with vexa-sim --stop --install DIR");
    std::vector<std::string> names = lay_out(full, options);
    std::deque<vexa_sim::SimulatedInstance> instances;
    auto& emulator = vesperline::fake::FakeEmulator::instance();
    for (int32_t i = 0; i < options.instances; ++i) {
        instances.emplace_back(i, options.geometry, apps, vexa_sim::Hang{options.hang_on, stop_event});
        try {
            emulator.serve(names[static_cast<size_t>(i)], instances.back().script());
        } catch (const std::exception& error) {
            throw Exit(kFailure, "cannot serve instance " + std::to_string(i) + ": " + error.what());
        }
    }
    SetConsoleCtrlHandler(on_console_event, TRUE);
    const Geometry& g = options.geometry;
    say("vexa-sim: serving " + std::to_string(options.instances) + " instance" +
        (options.instances > 1 ? "s" : "") + " of " + std::to_string(g.width) + "x" +
        std::to_string(g.height) + ", rotation " + std::to_string(static_cast<int>(g.rotation)) + ", under " +
        narrow(full) + "; stop with Ctrl-C or vexa-sim --stop --install DIR");
    // The services keep a log of every request; a long run has no use for it.
    while (WaitForSingleObject(stop_event, 1000) == WAIT_TIMEOUT)
        for (const std::string& name : names) emulator.clear_requests(name);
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
    try {
        Options options = parse_options(argc, argv);
        if (options.help) return std::fputs(kUsage, stdout), 0;
        if (options.version) return std::puts("vexa-sim " VESPERLINE_VERSION), 0;
        std::wstring full = vexa_tools::full_path(options.install);
        if (full.empty()) usage_error("'" + narrow(options.install) + "' is not a usable path");
        return options.stop ? stop(full) : serve(full, options);
    } catch (const Exit& exit) {
        std::fprintf(stderr, "vexa-sim: %s\n%s", exit.what(),
                     exit.code == vexa_tools::kUsageError ? kUsage : "");
        return exit.code;
    }
}
