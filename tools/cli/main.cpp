// vexa: drives an emulator instance from the shell through the vesperline
// DLL and its C++ API. Every run connects, does one command and disconnects.
// Its command line is the table in commands/commands.cpp; each command's
// action is its family's (capture/, input/, find/, view/, script/, serve/).
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "action.h"
#include "call_failure.h"
#include "call_guard.h"
#include "capture_commands.h"
#include "commands.h"
#include "connect_diagnosis.h"
#include "exit_codes.h"
#include "find_commands.h"
#include "input_commands.h"
#include "instance_list.h"
#include "play_command.h"
#include "serve.h"
#include "tool_common.h"
#include "version_info.h"
#include "vesperline_dll.h"
#include "view.h"
#include "watch.h"

namespace vexa_cli {
namespace {

using vexa_tools::CommandLine;
using vexa_tools::fail;
using vexa_tools::narrow;
using vexa_tools::say;
using vexa_tools::UsageError;
using vexa_tools::widen;

// How much longer than --timeout the command's calls may take in all
// (GuardSetup::budget_beyond_ms): a gesture's own length; -1 for the
// commands whose every call has --timeout (watch and wait, which say what
// --timeout means for them, and view, play and serve, which run for as long
// as they are used).
int32_t command_budget_beyond(const CommandLine& line) {
    switch (verb_of(*line.command())) {
        case Verb::watch:
        case Verb::wait_change:
        case Verb::wait_settle:
        case Verb::wait_image:
        case Verb::view:
        case Verb::play:
        case Verb::serve:
            return -1;
        case Verb::long_press:
        case Verb::swipe:
        case Verb::pinch:
            return line.number("--ms");
        case Verb::drag: {
            int64_t length = 0;
            for (size_t i = 1; i < line.arguments().size(); ++i) {
                DragStep step;
                parse_drag_step(line.arguments()[i], false, step);  // the rules have checked them
                length += step.after_ms;
            }
            return static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX));
        }
        default:
            return 0;
    }
}

// What the command does once connected, its arguments checked.
Action prepare(const CommandLine& line) {
    const Verb verb = verb_of(*line.command());
    switch (verb) {
        case Verb::capture:
            return prepare_capture(line);
        case Verb::watch:
            return prepare_watch(line);
        case Verb::tap:
            return prepare_tap(line);
        case Verb::long_press:
            return prepare_long_press(line);
        case Verb::swipe:
            return prepare_swipe(line);
        case Verb::pinch:
            return prepare_pinch(line);
        case Verb::touch_down:
            return prepare_touch_down(line);
        case Verb::touch_up:
            return prepare_touch_up();
        case Verb::drag:
            return prepare_drag(line);
        case Verb::finger_down:
            return prepare_finger_down(line);
        case Verb::finger_up:
            return prepare_finger_up(line);
        case Verb::key_down:
        case Verb::key_up:
        case Verb::key_press:
            return prepare_key(verb, line);
        case Verb::text:
            return prepare_text(line);
        case Verb::display_id:
            return prepare_display_id(line);
        case Verb::wait_change:
        case Verb::wait_settle:
            return prepare_wait(verb, line);
        case Verb::find:
            return prepare_find(line);
        case Verb::wait_image:
            return prepare_wait_image(line);
        case Verb::tap_image:
            return prepare_tap_image(line);
        case Verb::view:
            return prepare_view(line);
        case Verb::play:
            return prepare_play(line, prepare);
        case Verb::list:  // run connects nothing for it
            break;
        case Verb::serve:
            break;  // run_serve, which connects to each instance itself
    }
    throw std::logic_error("a command without an action");
}

// The file LoadLibraryW would find by `name`, as far as the search path
// tells; empty when it finds none.
std::wstring found_on_search_path(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    // SearchPathW returns 0 when it finds nothing and the size it needs when the buffer is too
    // small. Both give an empty string, since the buffer then holds no usable path.
    DWORD length = SearchPathW(nullptr, name, nullptr, MAX_PATH, path, nullptr);
    return length && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

// Must come before the DLL's functions are used. Windows reports a DLL of the wrong bitness as
// ERROR_BAD_EXE_FORMAT; that case names the file found, because the remedy is another build of the
// DLL and not another place for it.
void check_loaded(const vexa_tools::VesperlineDll& dll) {
    if (dll.loaded()) return;
    const std::string name = narrow(vexa_tools::vesperline_dll_name());
    if (dll.load_error == ERROR_BAD_EXE_FORMAT) {
        // Pointers of 8 bytes give 64-bit, pointers of 4 bytes 32-bit.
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
    // Printed before the DLL is checked, so vexa's own version is shown even when the library
    // cannot be loaded.
    say("vexa " VESPERLINE_VERSION);
    check_loaded(dll);
    say(module_version_line(dll.module));
    return kDone;
}

// The install directory: --install, or the VEXA_INSTALL environment variable.
std::wstring install_directory(const CommandLine& line) {
    // --install wins over the environment variable, which is not even read then.
    if (line.has("--install")) return widen(line.value("--install"));
    wchar_t value[32768];
    DWORD length = GetEnvironmentVariableW(L"VEXA_INSTALL", value, 32768);
    // A length of 0 covers a variable that is unset or empty. When the buffer is too small the
    // call returns the size needed, at least 32768, and the buffer cannot be used.
    if (length == 0 || length >= 32768)
        throw UsageError("no install directory: pass --install DIR or set VEXA_INSTALL");
    return std::wstring(value, length);
}

// Whether standard output carries the run's data alone: JSON, or an image
// for -o -.
bool data_on_standard_output(const CommandLine& line) {
    const Verb verb = verb_of(*line.command());
    const bool image = verb == Verb::capture || verb == Verb::wait_change || verb == Verb::wait_settle;
    return line.has("--json") || (image && line.value("-o") == kStandardOutput);
}

void __cdecl line_to_standard_error(void*, int32_t, const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The library's lines for vexa list, which has no guard to hear them: none
// with --quiet, on standard error with --json.
void route_lines(const vexa_tools::VesperlineDll& dll, const CommandLine& line) {
    if (line.has("--quiet"))
        dll.route_lines(VEXA_LINES_OFF, nullptr, nullptr);
    else if (data_on_standard_output(line))
        dll.route_lines(VEXA_LINES_CALLBACK, line_to_standard_error, nullptr);
}

// vexa list: connects nothing.
int list_instances(const CommandLine& line) {
    const std::wstring install = install_directory(line);
    const std::wstring full = vexa_tools::full_path(install);
    if (full.empty()) throw UsageError(vexa_tools::quoted_word(narrow(install)) + " is not a usable path");
    vexa_tools::VesperlineDll dll;
    check_loaded(dll);
    route_lines(dll, line);
    return print_instances(dll, full, line.has("--json"), line.number("--timeout") * 1000);
}

int run(const std::vector<std::string>& words) {
    const CommandLine line = parse_command_line(vexa_grammar(), words);
    if (line.has("--help")) {
        std::fputs(usage_text(vexa_grammar()).c_str(), stdout);
        return kDone;
    }
    if (line.has("--version")) return print_versions(vexa_tools::VesperlineDll());
    if (verb_of(*line.command()) == Verb::list) return list_instances(line);
    const bool serve = verb_of(*line.command()) == Verb::serve;
    const Action action = serve ? Action() : prepare(line);
    const std::wstring install = install_directory(line);
    const std::wstring full = vexa_tools::full_path(install);
    if (full.empty()) throw UsageError(vexa_tools::quoted_word(narrow(install)) + " is not a usable path");
    const int32_t index = line.number("--index");

    const int32_t timeout_s = line.number("--timeout");
    const int32_t timeout_ms = timeout_s * 1000;

    vexa_tools::VesperlineDll dll;
    check_loaded(dll);
    // The guard hears the library's lines from here on.
    if (data_on_standard_output(line)) vexa_tools::say_on_standard_error();
    GuardSetup setup;
    setup.quiet = line.has("--quiet");
    setup.lines_to_standard_error = data_on_standard_output(line);
    setup.instance = index;
    setup.timeout_ms = timeout_ms;
    setup.command = line.command()->name;
    setup.stops_in_order = verb_of(*line.command()) == Verb::watch;
    setup.budget_beyond_ms = command_budget_beyond(line);
    const vesperline::Functions& functions = guard_calls(dll, setup);
    // The connect's own calls keep to the deadline too.
    functions.set_call_timeout(0, timeout_ms);
    if (serve) {
        vexa_serve::ServeRequest request;
        request.install = full;
        request.listen = line.value("--listen");
        if (line.has("--token")) request.token = line.value("--token");
        if (line.has("--token-file")) request.token_file = widen(line.value("--token-file"));
        if (line.has("--public-url")) request.public_url = line.value("--public-url");
        if (line.has("--trusted-proxy")) request.trusted_proxies = line.value("--trusted-proxy");
        request.metrics_public = line.has("--metrics-public");
        if (line.has("--templates"))
            request.templates = vexa_tools::full_path(vexa_tools::widen(line.value("--templates")));
        request.timeout_ms = timeout_ms;
        vexa_serve::run_serve(request, functions);
        return kDone;
    }
    try {
        std::optional<vesperline::Connection> connection;
        try {
            connection.emplace(full, index, functions);
        } catch (const vesperline::Error&) {
            if (timed_out_call())
                fail(kTimedOut, "the connect to instance " + std::to_string(index) + " timed out after " +
                                    std::to_string(timeout_s) + " s (--timeout " + std::to_string(timeout_s) +
                                    "): its services did not answer");
            fail(kNoConnection, explain_failed_connect(functions, full, index, timeout_ms));
        }
        functions.set_call_timeout(connection->handle(), timeout_ms);
        const Session session{*connection,
                              functions,
                              full,
                              index,
                              line.number("--display"),
                              line.has(vexa_grammar().unchecked)};
        try {
            action(session);
        } catch (const vesperline::Error& error) {
            fail_action(error, session, takes_display(*line.command()), timeout_s);
        }
    } catch (const vesperline::Error& error) {
        fail_with(error, timeout_s, index);
    }
    return kDone;
}

}  // namespace
}  // namespace vexa_cli

// Turns what run returns or throws into the exit code. Failures travel as exceptions to this
// point, so the destructors on the way, the connection's among them, have run before the message
// is printed.
int wmain(int argc, wchar_t** argv) {
    // Binary mode keeps a newline as one byte instead of the two that text mode writes, so
    // programs reading the output get it exactly as vexa built it.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Print what went wrong after whatever the run has written.
    auto ending = [](const std::string& text) {
        // The progress line is ended and standard output flushed before the error is written,
        // which keeps the two in order when both go to the same console.
        vexa_cli::end_progress_line();
        std::fflush(stdout);
        std::fputs(text.c_str(), stderr);
    };
    try {
        std::vector<std::string> words;
        // Starts at 1 to leave out the program's own name.
        for (int i = 1; i < argc; ++i) words.push_back(vexa_tools::narrow(argv[i]));
        return vexa_cli::run(words);
    } catch (const vexa_tools::UsageError& error) {
        ending(vexa_tools::usage_error_text(vexa_cli::vexa_grammar(), error));
        return vexa_tools::kUsageError;
    } catch (const vexa_tools::Exit& exit) {
        ending(std::string("vexa: ") + exit.what() + "\n");
        return exit.code;
    } catch (const std::bad_alloc&) {
        ending("vexa: out of memory\n");
        return vexa_cli::kFailed;
    }
}
