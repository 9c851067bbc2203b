// vexa: drives an emulator instance from the shell through the vesperline
// DLL and its C++ API. Every run connects, does one command and disconnects.
// The commands and options are the two tables below; the parser and the
// usage text both read them.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "connect_diagnosis.h"
#include "exit_codes.h"
#include "png_file.h"
#include "tool_common.h"
#include "version_info.h"
#include "vesperline_dll.h"
#include "watch.h"

namespace vexa_cli {
namespace {

using vexa_tools::fail;
using vexa_tools::narrow;
using vexa_tools::usage_error;
using vexa_tools::whole_number;

struct OptionEntry {
    const char* flag;
    const char* alias;  // another spelling, or null
    const char* value;  // the value's name in the usage text; null for a switch
    const char* help;
    bool global;  // applies to every command
};

const OptionEntry kOptions[] = {
    {"--install", nullptr, "DIR", "the emulator's install directory (default: VEXA_INSTALL)", true},
    {"--index", nullptr, "N", "the instance, 0 or more (default 0)", true},
    {"--quiet", nullptr, nullptr, "hide the library's own lines", true},
    {"--help", "-h", nullptr, "print this text and exit", true},
    {"--version", nullptr, nullptr, "print vexa's version and the library's, and exit", true},
    {"--display", nullptr, "D", "the display (default 0)", false},
    {"--ms", nullptr, "T", "the gesture's length in milliseconds, 0 to 60000", false},
    {"-o", nullptr, "PATH", "the PNG file (capture) or the folder of frames (watch)", false},
    {"--pixel-format", nullptr, "F", "how to read the frame's pixels: bgra (default), rgba, argb or abgr",
     false},
    {"--fps", nullptr, "N", "frames a second, 1 to 120", false},
    {"--count", nullptr, "K", "stop after K frames (default: at Ctrl-C)", false},
    {"--force", nullptr, nullptr, "write into a folder that already holds frames", false},
};

// The option spelled `flag` or its alias; null when there is none.
const OptionEntry* find_option(const std::string& flag) {
    for (const OptionEntry& entry : kOptions)
        if (flag == entry.flag || (entry.alias && flag == entry.alias)) return &entry;
    return nullptr;
}

// An option the program itself names.
const OptionEntry& option(const std::string& flag) {
    if (const OptionEntry* entry = find_option(flag)) return *entry;
    throw std::logic_error("no option " + flag);
}

// What the command line held: options by their main spelling, then the
// command's words.
struct Invocation {
    std::map<std::string, std::wstring> options;
    std::vector<std::wstring> words;

    bool has(const char* flag) const { return options.count(flag) != 0; }
    std::optional<int32_t> number(const char* flag, int32_t low, int32_t high) const {
        auto found = options.find(flag);
        if (found == options.end()) return std::nullopt;
        return whole_number(found->second, flag, low, high);
    }
};

struct Session {
    vesperline::Connection& connection;
    int32_t display;
};
using Action = std::function<void(const Session&)>;

struct CommandEntry;
// The command's arguments (after its name) and the invocation, checked;
// returns what the command does once connected.
using Prepare = Action (*)(const CommandEntry&, const std::vector<std::wstring>&, const Invocation&);

struct CommandEntry {
    const char* name;       // one or two words: "tap", "key press"
    const char* arguments;  // "X Y"; a last one in brackets is optional
    std::vector<const char*> required;
    std::vector<const char*> optional;
    int32_t default_ms;  // for commands that take --ms
    Prepare prepare;
};

using vexa_tools::say;

std::string at(vesperline::Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
std::string on(const Session& s) { return " on display " + std::to_string(s.display); }

vesperline::Point point(const std::vector<std::wstring>& args, size_t i, const char* x, const char* y) {
    return {whole_number(args[i], x), whole_number(args[i + 1], y)};
}

int32_t milliseconds(const CommandEntry& command, const Invocation& call) {
    return call.number("--ms", 0, 60000).value_or(command.default_ms);
}

const PixelFormat& pixel_format(const Invocation& call) {
    auto found = call.options.find("--pixel-format");
    if (found == call.options.end()) return default_pixel_format();
    const PixelFormat* format = find_pixel_format(narrow(found->second));
    if (!format)
        usage_error("unknown pixel format '" + narrow(found->second) + "' (choose " + pixel_format_names() +
                    ")");
    return *format;
}

Action prepare_capture(const CommandEntry&, const std::vector<std::wstring>&, const Invocation& call) {
    std::wstring path = call.options.at("-o");
    const PixelFormat* format = &pixel_format(call);
    return [path, format](const Session& s) {
        vesperline::Frame frame = s.connection.capture(s.display);
        PngScratch scratch;
        if (auto failed = write_png(scratch, path, frame.data(), frame.width(), frame.height(), *format))
            fail(kFailed, *failed);
        say("vexa: captured display " + std::to_string(s.display) + " (" + std::to_string(frame.width()) +
            "x" + std::to_string(frame.height()) + ") into " + narrow(path));
    };
}

Action prepare_watch(const CommandEntry&, const std::vector<std::wstring>&, const Invocation& call) {
    WatchRequest request;
    request.folder = call.options.at("-o");
    request.fps = *call.number("--fps", 1, 120);
    request.count = call.number("--count", 1, INT32_MAX);
    request.format = &pixel_format(call);
    request.force = call.has("--force");
    return [request](const Session& s) {
        WatchOutcome outcome = watch(s.connection, s.display, request);
        say("vexa: watched display " + std::to_string(s.display) + ": " + std::to_string(outcome.frames) +
            (outcome.frames == 1 ? " frame" : " frames") + " in " + format_seconds(outcome.seconds) + " (" +
            format_rate(outcome.rate) + " fps)");
    };
}

Action prepare_tap(const CommandEntry&, const std::vector<std::wstring>& args, const Invocation&) {
    vesperline::Point p = point(args, 0, "X", "Y");
    return [p](const Session& s) {
        s.connection.tap(p, s.display);
        say("vexa: tapped " + at(p) + on(s));
    };
}

Action prepare_long_press(const CommandEntry& command, const std::vector<std::wstring>& args,
                          const Invocation& call) {
    vesperline::Point p = point(args, 0, "X", "Y");
    int32_t ms = milliseconds(command, call);
    return [p, ms](const Session& s) {
        s.connection.long_press(p, std::chrono::milliseconds(ms), s.display);
        say("vexa: pressed " + at(p) + on(s) + " for " + std::to_string(ms) + " ms");
    };
}

Action prepare_swipe(const CommandEntry& command, const std::vector<std::wstring>& args,
                     const Invocation& call) {
    vesperline::Point from = point(args, 0, "X1", "Y1"), to = point(args, 2, "X2", "Y2");
    int32_t ms = milliseconds(command, call);
    return [from, to, ms](const Session& s) {
        s.connection.swipe(from, to, std::chrono::milliseconds(ms), s.display);
        say("vexa: swiped from " + at(from) + " to " + at(to) + on(s) + " in " + std::to_string(ms) + " ms");
    };
}

Action prepare_pinch(const CommandEntry& command, const std::vector<std::wstring>& args,
                     const Invocation& call) {
    vesperline::Point centre = point(args, 0, "CX", "CY");
    int32_t from = whole_number(args[2], "R1", 0, 100000), to = whole_number(args[3], "R2", 0, 100000);
    int32_t ms = milliseconds(command, call);
    return [centre, from, to, ms](const Session& s) {
        s.connection.pinch(centre, vesperline::PinchRadii{from, to}, std::chrono::milliseconds(ms),
                           s.display);
        say("vexa: pinched about " + at(centre) + " from radius " + std::to_string(from) + " to " +
            std::to_string(to) + on(s) + " in " + std::to_string(ms) + " ms");
    };
}

Action prepare_touch_down(const CommandEntry&, const std::vector<std::wstring>& args, const Invocation&) {
    vesperline::Point p = point(args, 0, "X", "Y");
    return [p](const Session& s) {
        s.connection.touch_down(p, s.display);
        say("vexa: touch down at " + at(p) + on(s));
    };
}

Action prepare_touch_up(const CommandEntry&, const std::vector<std::wstring>&, const Invocation&) {
    return [](const Session& s) {
        s.connection.touch_up(s.display);
        say("vexa: touch up" + on(s));
    };
}

int32_t finger_id(const std::wstring& text) { return whole_number(text, "finger ID", 1, 10); }

Action prepare_finger_down(const CommandEntry&, const std::vector<std::wstring>& args, const Invocation&) {
    int32_t id = finger_id(args[0]);
    vesperline::Point p = point(args, 1, "X", "Y");
    return [id, p](const Session& s) {
        s.connection.finger_down(id, p, s.display);
        say("vexa: finger " + std::to_string(id) + " down at " + at(p) + on(s));
    };
}

Action prepare_finger_up(const CommandEntry&, const std::vector<std::wstring>& args, const Invocation&) {
    int32_t id = finger_id(args[0]);
    return [id](const Session& s) {
        s.connection.finger_up(id, s.display);
        say("vexa: finger " + std::to_string(id) + " up" + on(s));
    };
}

Action prepare_key(const CommandEntry& command, const std::vector<std::wstring>& args, const Invocation&) {
    int32_t code = whole_number(args[0], "CODE");
    std::string how = std::string(command.name).substr(4);  // after "key "
    return [how, code](const Session& s) {
        if (how == "down") s.connection.key_down(code, s.display);
        if (how == "up") s.connection.key_up(code, s.display);
        if (how == "press") s.connection.key_press(code, s.display);
        say("vexa: key " + std::to_string(code) + (how == "press" ? " pressed" : " " + how) + on(s));
    };
}

Action prepare_text(const CommandEntry&, const std::vector<std::wstring>& args, const Invocation&) {
    std::string text = narrow(args[0]);
    return [text](const Session& s) {
        s.connection.text(text);
        say("vexa: typed " + std::to_string(text.size()) + " bytes of text");
    };
}

Action prepare_display_id(const CommandEntry&, const std::vector<std::wstring>& args, const Invocation&) {
    std::string package = narrow(args[0]);
    int32_t app_index = args.size() == 2 ? whole_number(args[1], "INDEX", 0, INT32_MAX) : 0;
    return [package, app_index](const Session& s) {
        std::optional<int32_t> display = s.connection.display_id(package, app_index);
        std::string app = package + " (index " + std::to_string(app_index) + ")";
        if (!display) fail(kFailed, "no display for " + app + ": the instance does not know the app");
        say("vexa: " + app + " is on display " + std::to_string(*display));
    };
}

const CommandEntry kCommands[] = {
    {"capture", "", {"-o"}, {"--display", "--pixel-format"}, 0, prepare_capture},
    {"watch", "", {"--fps", "-o"}, {"--count", "--display", "--pixel-format", "--force"}, 0, prepare_watch},
    {"tap", "X Y", {}, {"--display"}, 0, prepare_tap},
    {"long-press", "X Y", {}, {"--ms", "--display"}, 1000, prepare_long_press},
    {"swipe", "X1 Y1 X2 Y2", {}, {"--ms", "--display"}, 300, prepare_swipe},
    {"pinch", "CX CY R1 R2", {}, {"--ms", "--display"}, 500, prepare_pinch},
    {"touch down", "X Y", {}, {"--display"}, 0, prepare_touch_down},
    {"touch up", "", {}, {"--display"}, 0, prepare_touch_up},
    {"finger down", "ID X Y", {}, {"--display"}, 0, prepare_finger_down},
    {"finger up", "ID", {}, {"--display"}, 0, prepare_finger_up},
    {"key down", "CODE", {}, {"--display"}, 0, prepare_key},
    {"key up", "CODE", {}, {"--display"}, 0, prepare_key},
    {"key press", "CODE", {}, {"--display"}, 0, prepare_key},
    {"text", "STRING", {}, {}, 0, prepare_text},
    {"display-id", "PACKAGE [INDEX]", {}, {}, 0, prepare_display_id},
};

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string option_shape(const char* flag) {
    const OptionEntry& entry = option(flag);
    return entry.value ? std::string(flag) + " " + entry.value : std::string(flag);
}

// The command with its arguments and required options, as the usage shows it.
std::string command_shape(const CommandEntry& command) {
    std::string shape = command.name;
    if (*command.arguments) shape += std::string(" ") + command.arguments;
    for (const char* flag : command.required) shape += " " + option_shape(flag);
    return shape;
}

std::string usage_text() {
    std::string text =
        "usage: vexa [--install DIR] [--index N] [--quiet] COMMAND\n       vexa --help | --version\n"
        "commands:\n";
    for (const CommandEntry& command : kCommands) {
        std::string line = "  " + command_shape(command);
        for (const char* flag : command.optional) line += " [" + option_shape(flag) + "]";
        if (command.default_ms) line += "   (T default " + std::to_string(command.default_ms) + ")";
        text += line + "\n";
    }
    text += "options:\n";
    for (const OptionEntry& entry : kOptions) {
        std::string shape = option_shape(entry.flag);
        if (entry.alias) shape = std::string(entry.alias) + ", " + shape;
        shape.resize(std::max<size_t>(shape.size() + 2, 22), ' ');
        text += "  " + shape + entry.help + "\n";
    }
    text +=
        "-- ends the options (vexa text -- -5).\n"
        "exit codes: 0 done, 1 library missing, 2 usage, 3 no connection, 4 operation rejected or failed\n";
    return text;
}

bool looks_like_option(const std::wstring& word) {
    return word.size() > 1 && word[0] == L'-' && !(word[1] >= L'0' && word[1] <= L'9');
}

Invocation parse(int argc, wchar_t** argv) {
    Invocation call;
    bool options_end = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring word = argv[i];
        if (options_end || !looks_like_option(word)) {
            call.words.push_back(word);
            continue;
        }
        if (word == L"--") {
            options_end = true;
            continue;
        }
        std::string flag = narrow(word);
        const OptionEntry* entry = find_option(flag);
        if (!entry) usage_error("unknown option '" + flag + "'");
        if (!entry->value) {
            call.options[entry->flag] = L"";
            continue;
        }
        if (i + 1 >= argc) usage_error(flag + " needs a value");
        call.options[entry->flag] = argv[++i];
    }
    return call;
}

// The command named by the first words, or a usage error that says what is
// wrong.
const CommandEntry& find_command(const std::vector<std::wstring>& words, size_t& used) {
    const std::string first = narrow(words[0]);
    std::vector<std::string> seconds;
    const std::string second = words.size() > 1 ? narrow(words[1]) : std::string();
    for (const CommandEntry& command : kCommands) {
        std::vector<std::string> name = split(command.name);
        if (name[0] != first) continue;
        if (name.size() == 1) {
            used = 1;
            return command;
        }
        if (name[1] == second) {
            used = 2;
            return command;
        }
        seconds.push_back(name[1]);
    }
    if (seconds.empty()) usage_error("unknown command '" + first + "'");
    std::string choices;
    for (size_t i = 0; i < seconds.size(); ++i)
        choices += (i == 0 ? "" : i + 1 == seconds.size() ? " or " : ", ") + seconds[i];
    usage_error(first + " needs " + choices);
}

void check_arguments(const CommandEntry& command, const std::vector<std::wstring>& args) {
    std::vector<std::string> names = split(command.arguments);
    size_t optional = !names.empty() && names.back().front() == '[' ? 1 : 0;
    if (args.size() < names.size() - optional)
        usage_error(std::string(command.name) + " needs " + command.arguments);
    if (args.size() > names.size())
        usage_error("unexpected argument '" + narrow(args[names.size()]) + "' (" + command_shape(command) +
                    ")");
}

void check_options(const CommandEntry& command, const Invocation& call) {
    for (const auto& given : call.options) {
        const OptionEntry& entry = option(given.first);
        if (entry.global) continue;
        auto takes = [&](const CommandEntry& c) {
            return std::count(c.required.begin(), c.required.end(), given.first) +
                       std::count(c.optional.begin(), c.optional.end(), given.first) >
                   0;
        };
        if (takes(command)) continue;
        std::vector<std::string> users;  // by their first word: "key", not "key down"
        for (const CommandEntry& other : kCommands) {
            std::string first = split(other.name)[0];
            if (takes(other) && std::find(users.begin(), users.end(), first) == users.end())
                users.push_back(first);
        }
        std::string list;
        for (const std::string& user : users) list += (list.empty() ? "" : ", ") + user;
        usage_error(given.first + " does not apply to " + command.name + " (only to " + list + ")");
    }
    for (const char* flag : command.required)
        if (!call.has(flag)) usage_error(std::string(command.name) + " needs " + option_shape(flag));
}

// The file LoadLibraryW would find by `name`, as far as the search path
// tells; empty when it finds none.
std::wstring found_on_search_path(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    DWORD length = SearchPathW(nullptr, name, nullptr, MAX_PATH, path, nullptr);
    return length && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

void check_loaded(const vexa_tools::VesperlineDll& dll) {
    if (dll.loaded()) return;
    const std::string name = narrow(vexa_tools::vesperline_dll_name());
    if (dll.load_error == ERROR_BAD_EXE_FORMAT) {
        const std::string bits = std::to_string(sizeof(void*) * 8) + "-bit";
        std::wstring found = found_on_search_path(vexa_tools::vesperline_dll_name());
        fail(kNoLibrary, "cannot load " + name + " (" + dll.failure +
                             "): " + (found.empty() ? "the file found" : narrow(found)) + " is not a " +
                             bits + " DLL; this vexa is " + bits + " and needs the " + bits + " " + name);
    }
    fail(kNoLibrary,
         "cannot load " + name + " (" + dll.failure + "): put it next to vexa.exe or on the PATH");
}

int print_versions(const vexa_tools::VesperlineDll& dll) {
    say("vexa " VESPERLINE_VERSION);
    check_loaded(dll);
    say(module_version_line(dll.module));
    return kDone;
}

// The DLL writes its lines to the process's standard handles, looked up at
// each line; vexa's own output goes through the C runtime, which keeps the
// handles it started with. Pointing the standard handles at NUL hides the
// DLL's lines and no others.
void hide_library_lines() {
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) return;
    SetStdHandle(STD_OUTPUT_HANDLE, nul);
    SetStdHandle(STD_ERROR_HANDLE, nul);
}

// A failure of the C++ API as vexa's outcome.
[[noreturn]] void fail_with(const vesperline::Error& error) {
    const std::string function = error.function();
    switch (error.code().value()) {
        case RESULT_RPC_FAILED:
            fail(kNoConnection, function +
                                    " failed: the instance's service does not answer (is the emulator "
                                    "still running?)");
        case RESULT_NO_CONNECTION:
            fail(kNoConnection, function + " failed: the connection is gone");
        case RESULT_REJECTED:
            fail(kFailed, function + ": the instance rejected the request");
        default:
            fail(kFailed, std::string("the library refused the request: ") + error.what());
    }
}

int run(int argc, wchar_t** argv) {
    Invocation call = parse(argc, argv);
    // --help prints the usage whatever else the line holds; --version takes
    // no other word.
    if (call.has("--help")) {
        std::fputs(usage_text().c_str(), stdout);
        return kDone;
    }
    if (call.has("--quiet")) hide_library_lines();
    if (call.has("--version")) {
        if (!call.words.empty())
            usage_error("unexpected argument '" + narrow(call.words.front()) + "' (--version takes none)");
        return print_versions(vexa_tools::VesperlineDll());
    }
    if (call.words.empty()) usage_error("no command given");
    size_t used = 0;
    const CommandEntry& command = find_command(call.words, used);
    std::vector<std::wstring> args(call.words.begin() + static_cast<std::ptrdiff_t>(used), call.words.end());
    check_arguments(command, args);
    check_options(command, call);
    int32_t index = call.number("--index", 0, INT32_MAX).value_or(0);
    int32_t display = call.number("--display", INT32_MIN, INT32_MAX).value_or(0);
    Action action = command.prepare(command, args, call);

    std::wstring install;
    if (call.has("--install")) {
        install = call.options.at("--install");
    } else {
        wchar_t value[32768];
        DWORD length = GetEnvironmentVariableW(L"VEXA_INSTALL", value, 32768);
        if (length == 0 || length >= 32768)
            usage_error("no install directory: pass --install DIR or set VEXA_INSTALL");
        install.assign(value, length);
    }
    std::wstring full = vexa_tools::full_path(install);
    if (full.empty()) usage_error("'" + narrow(install) + "' is not a usable path");

    vexa_tools::VesperlineDll dll;
    check_loaded(dll);
    try {
        std::optional<vesperline::Connection> connection;
        try {
            connection.emplace(full, index, dll);
        } catch (const vesperline::Error&) {
            fail(kNoConnection, explain_failed_connect(full, index));
        }
        action(Session{*connection, display});
    } catch (const vesperline::Error& error) {
        fail_with(error);
    }
    return kDone;
}

}  // namespace
}  // namespace vexa_cli

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    try {
        return vexa_cli::run(argc, argv);
    } catch (const vexa_tools::Exit& exit) {
        vexa_cli::end_progress_line();
        std::fflush(stdout);
        std::fprintf(stderr, "vexa: %s\n%s", exit.what(),
                     exit.code == vexa_tools::kUsageError ? vexa_cli::usage_text().c_str() : "");
        return exit.code;
    } catch (const std::bad_alloc&) {
        vexa_cli::end_progress_line();
        std::fflush(stdout);
        std::fputs("vexa: out of memory\n", stderr);
        return vexa_cli::kFailed;
    }
}
