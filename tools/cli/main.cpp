// vexa: drives an emulator instance from the shell through vesperline_32.dll.
// Every run connects, does one command and disconnects.
//
// Exit codes: 0 done, 1 the library cannot be loaded, 2 usage error,
// 3 no connection (instance not found, services down), 4 the operation was
// rejected or failed.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "install_check.h"
#include "library.h"
#include "png_file.h"
#include "tool_common.h"

namespace vexa_cli {
namespace {

using vexa_tools::narrow;

constexpr int kDone = 0, kNoLibrary = 1, kUsageError = 2, kNoConnection = 3, kFailed = 4;
constexpr int32_t kDefaultSwipeMs = 300;
constexpr int32_t kSwipeStepMs = 20;
constexpr size_t kFirstBufferSize = 1920 * 1080 * 4;

const char kUsage[] =
    "usage: vexa [--install DIR] [--index N] COMMAND\n"
    "  capture -o FILE.png [--display D] [--pixel-format F]\n"
    "  tap X Y [--display D]\n"
    "  swipe X1 Y1 X2 Y2 [--ms T] [--display D]\n"
    "  touch down X Y | touch up [--display D]\n"
    "  finger down ID X Y | finger up ID [--display D]      (ID 1 to 10)\n"
    "  key down CODE | key up CODE | key press CODE [--display D]\n"
    "  text STRING\n"
    "  display-id PACKAGE [INDEX]\n"
    "  watch --fps N -o DIR [--count K] [--display D] [--pixel-format F]\n"
    "DIR defaults to the VEXA_INSTALL environment variable, N and D to 0,\n"
    "F to bgra (also rgba, argb, abgr). Exit codes: 1 library missing, 2 usage,\n"
    "3 no connection, 4 operation rejected or failed.\n";

struct Exit {
    int code;
    std::string message;
};

[[noreturn]] void fail(int code, const std::string& message) { throw Exit{code, message}; }
[[noreturn]] void usage_error(const std::string& message) { fail(kUsageError, message); }

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);  // the library writes straight to the same handle
}

struct Invocation {
    std::wstring install;
    int32_t index = 0;
    int32_t display = 0;
    std::optional<int32_t> ms, fps, count;
    std::optional<std::wstring> output;
    const PixelFormat* format = &default_pixel_format();
    std::vector<std::wstring> words;  // the command and its arguments
    std::vector<std::string> given;   // options given with a command-bound meaning
};

bool whole_number(const std::wstring& text, int32_t& value) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    errno = 0;
    long long parsed = std::wcstoll(text.c_str(), &end, 10);
    if (*end != 0 || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

int32_t number(const std::wstring& text, const std::string& what) {
    int32_t value = 0;
    if (!whole_number(text, value)) usage_error(what + " must be a whole number, not '" + narrow(text) + "'");
    return value;
}

bool looks_like_option(const std::wstring& word) {
    return word.size() > 1 && word[0] == L'-' && !(word[1] >= L'0' && word[1] <= L'9');
}

Invocation parse(int argc, wchar_t** argv) {
    Invocation call;
    bool install_given = false, options_end = false;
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
        if (flag != "--install" && flag != "--index" && flag != "--display" && flag != "--ms" && flag != "--fps" &&
            flag != "--count" && flag != "-o" && flag != "--pixel-format")
            usage_error("unknown option '" + flag + "'");
        if (i + 1 >= argc) usage_error(flag + " needs a value");
        std::wstring value = argv[++i];
        if (flag == "--install") {
            call.install = value;
            install_given = true;
        } else if (flag == "--index") {
            call.index = number(value, "--index");
        } else if (flag == "-o") {
            call.output = value;
        } else if (flag == "--pixel-format") {
            call.format = find_pixel_format(narrow(value));
            if (!call.format)
                usage_error("unknown pixel format '" + narrow(value) + "' (choose " + pixel_format_names() + ")");
        } else {
            int32_t n = number(value, flag);
            if (flag == "--display") call.display = n;
            else if (flag == "--ms") call.ms = n;
            else if (flag == "--fps") call.fps = n;
            else call.count = n;
        }
        if (flag != "--install" && flag != "--index") call.given.push_back(flag);
    }
    if (call.words.empty()) usage_error("no command given");
    if (!install_given) {
        wchar_t value[32768];
        DWORD length = GetEnvironmentVariableW(L"VEXA_INSTALL", value, 32768);
        if (length == 0 || length >= 32768)
            usage_error("no install directory: pass --install DIR or set VEXA_INSTALL");
        call.install = value;
    }
    return call;
}

// Which commands each command-bound option belongs to.
struct OptionUse {
    const char* flag;
    std::vector<std::string> commands;
};
const OptionUse kOptionUses[] = {
    {"--display", {"capture", "tap", "swipe", "touch", "finger", "key", "watch"}},
    {"--ms", {"swipe"}},
    {"--fps", {"watch"}},
    {"--count", {"watch"}},
    {"-o", {"capture", "watch"}},
    {"--pixel-format", {"capture", "watch"}},
};

void check_options_apply(const Invocation& call, const std::string& command) {
    for (const std::string& flag : call.given) {
        for (const OptionUse& use : kOptionUses) {
            if (flag != use.flag) continue;
            if (std::find(use.commands.begin(), use.commands.end(), command) != use.commands.end()) continue;
            std::string list;
            for (const std::string& c : use.commands) list += (list.empty() ? "" : ", ") + c;
            usage_error(flag + " does not apply to " + command + " (only to " + list + ")");
        }
    }
}

struct Session {
    Library& library;
    int32_t handle;
    int32_t display;
};

// A result code of the library turned into the tool's outcome.
void check(int32_t result, const std::string& what) {
    if (result == RESULT_OK) return;
    if (result == RESULT_RPC_FAILED || result == RESULT_NO_CONNECTION)
        fail(kNoConnection, what + " failed: the instance's service does not answer (is the emulator still running?)");
    if (result == RESULT_REJECTED) fail(kFailed, "the instance rejected " + what);
    fail(kFailed, "the library refused " + what + " (result " + std::to_string(result) + ")");
}

std::string on(const Session& s) { return " on display " + std::to_string(s.display); }
std::string at(int32_t x, int32_t y) { return std::to_string(x) + "," + std::to_string(y); }

struct Frame {
    std::vector<uint8_t> pixels;
    int32_t width = 0;
    int32_t height = 0;
};

// The frame size is known only from a capture, so a first guess that turns
// out too small is followed by one capture into a buffer of the right size.
void capture_frame(Session& s, Frame& frame) {
    if (frame.pixels.empty()) frame.pixels.resize(kFirstBufferSize);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto size = static_cast<int32_t>(frame.pixels.size());
        check(s.library.capture_display(s.handle, s.display, size, &frame.width, &frame.height, frame.pixels.data()),
              "the capture of display " + std::to_string(s.display));
        if (frame.width <= 0 || frame.height <= 0)
            fail(kFailed, "the renderer gave an empty frame (" + std::to_string(frame.width) + "x" +
                              std::to_string(frame.height) + ")");
        long long needed = 4LL * frame.width * frame.height;
        if (needed > INT32_MAX) fail(kFailed, "the frame is too large to capture");
        if (needed <= size) return;
        frame.pixels.assign(static_cast<size_t>(needed), 0);
    }
}

void save(const Frame& frame, const std::wstring& path, const PixelFormat& format) {
    if (!write_png(path, frame.pixels.data(), frame.width, frame.height, format))
        fail(kFailed, "cannot write " + narrow(path));
}

std::atomic<bool> interrupted{false};

BOOL WINAPI on_interrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interrupted = true;
    return TRUE;
}

void watch(Session& s, const std::wstring& folder, int32_t fps, std::optional<int32_t> count,
           const PixelFormat& format) {
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        fail(kFailed, "cannot create the folder " + narrow(folder));
    SetConsoleCtrlHandler(on_interrupt, TRUE);
    using clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds(1000000 / fps);
    const auto start = clock::now();
    auto next = start;
    Frame frame;
    int32_t written = 0;
    while (!interrupted && (!count || written < *count)) {
        capture_frame(s, frame);
        wchar_t name[32];
        std::swprintf(name, 32, L"\\frame-%06d.png", written + 1);
        save(frame, folder + name, format);
        ++written;
        // The rate over the intervals between the frames written so far.
        double seconds = std::chrono::duration<double>(clock::now() - start).count();
        double rate = written > 1 && seconds > 0 ? (written - 1) / seconds : 0.0;
        std::printf("\rvexa: %d frames of %dx%d into %s (%.1f fps)   ", written, frame.width, frame.height,
                    narrow(folder).c_str(), rate);
        std::fflush(stdout);
        next += period;
        auto now = clock::now();
        if (next > now) Sleep(static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count()));
        else next = now;
    }
    std::printf("\n");
    say("vexa: watched display " + std::to_string(s.display) + ": " + std::to_string(written) + " frames");
}

void swipe(Session& s, int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t ms) {
    const int32_t steps = std::max(1, ms / kSwipeStepMs);
    for (int32_t i = 0; i <= steps; ++i) {
        auto x = static_cast<int32_t>(x1 + (static_cast<long long>(x2) - x1) * i / steps);
        auto y = static_cast<int32_t>(y1 + (static_cast<long long>(y2) - y1) * i / steps);
        check(s.library.touch_down(s.handle, s.display, x, y), "the touch at " + at(x, y));
        if (i < steps) Sleep(static_cast<DWORD>(ms / steps));
    }
    check(s.library.touch_up(s.handle, s.display), "the touch release");
    say("vexa: swiped from " + at(x1, y1) + " to " + at(x2, y2) + on(s) + " in " + std::to_string(ms) + " ms");
}

using Action = std::function<void(Session&)>;

// Checks the command's words and options and returns what it does; nothing
// is connected yet, so a usage error costs no connection.
Action prepare(const Invocation& call) {
    const std::string command = narrow(call.words[0]);
    std::vector<std::wstring> args(call.words.begin() + 1, call.words.end());
    auto arity = [&](size_t n, const std::string& shape) {
        if (args.size() != n) usage_error(command + " needs " + shape);
    };
    auto sub = [&](const char* word) { return !args.empty() && narrow(args[0]) == word; };
    check_options_apply(call, command);

    if (command == "capture") {
        arity(0, "-o FILE.png");
        if (!call.output) usage_error("capture needs -o FILE.png");
        std::wstring path = *call.output;
        const PixelFormat* format = call.format;
        return [path, format](Session& s) {
            Frame frame;
            capture_frame(s, frame);
            save(frame, path, *format);
            say("vexa: captured display " + std::to_string(s.display) + " (" + std::to_string(frame.width) + "x" +
                std::to_string(frame.height) + ") into " + narrow(path));
        };
    }
    if (command == "tap") {
        arity(2, "X Y");
        int32_t x = number(args[0], "X"), y = number(args[1], "Y");
        return [x, y](Session& s) {
            check(s.library.touch_down(s.handle, s.display, x, y), "the touch at " + at(x, y));
            check(s.library.touch_up(s.handle, s.display), "the touch release");
            say("vexa: tapped " + at(x, y) + on(s));
        };
    }
    if (command == "swipe") {
        arity(4, "X1 Y1 X2 Y2");
        int32_t x1 = number(args[0], "X1"), y1 = number(args[1], "Y1");
        int32_t x2 = number(args[2], "X2"), y2 = number(args[3], "Y2");
        int32_t ms = call.ms.value_or(kDefaultSwipeMs);
        if (ms < 0 || ms > 60000) usage_error("--ms must be from 0 to 60000");
        return [=](Session& s) { swipe(s, x1, y1, x2, y2, ms); };
    }
    if (command == "touch" && sub("down")) {
        arity(3, "down X Y");
        int32_t x = number(args[1], "X"), y = number(args[2], "Y");
        return [x, y](Session& s) {
            check(s.library.touch_down(s.handle, s.display, x, y), "the touch at " + at(x, y));
            say("vexa: touch down at " + at(x, y) + on(s));
        };
    }
    if (command == "touch" && sub("up")) {
        arity(1, "up");
        return [](Session& s) {
            check(s.library.touch_up(s.handle, s.display), "the touch release");
            say("vexa: touch up" + on(s));
        };
    }
    if (command == "finger" && (sub("down") || sub("up"))) {
        bool down = sub("down");
        arity(down ? 4 : 2, down ? "down ID X Y" : "up ID");
        int32_t id = number(args[1], "ID");
        if (id < 1 || id > 10) usage_error("finger ID must be 1 to 10, not " + std::to_string(id));
        if (!down) {
            return [id](Session& s) {
                check(s.library.finger_touch_up(s.handle, s.display, id), "the release of finger " + std::to_string(id));
                say("vexa: finger " + std::to_string(id) + " up" + on(s));
            };
        }
        int32_t x = number(args[2], "X"), y = number(args[3], "Y");
        return [id, x, y](Session& s) {
            check(s.library.finger_touch_down(s.handle, s.display, id, x, y),
                  "finger " + std::to_string(id) + " at " + at(x, y));
            say("vexa: finger " + std::to_string(id) + " down at " + at(x, y) + on(s));
        };
    }
    if (command == "key" && (sub("down") || sub("up") || sub("press"))) {
        arity(2, narrow(args[0]) + " CODE");
        std::string how = narrow(args[0]);
        int32_t code = number(args[1], "CODE");
        return [how, code](Session& s) {
            std::string key = "key " + std::to_string(code);
            if (how != "up") check(s.library.key_down(s.handle, s.display, code), "the press of " + key);
            if (how != "down") check(s.library.key_up(s.handle, s.display, code), "the release of " + key);
            say("vexa: " + key + (how == "press" ? " pressed" : " " + how) + on(s));
        };
    }
    if (command == "text") {
        arity(1, "STRING");
        std::string text = narrow(args[0]);
        return [text](Session& s) {
            check(s.library.input_text(s.handle, static_cast<int32_t>(text.size()), text.data()), "the text");
            say("vexa: typed " + std::to_string(text.size()) + " bytes of text");
        };
    }
    if (command == "display-id") {
        if (args.empty() || args.size() > 2) usage_error("display-id needs PACKAGE [INDEX]");
        std::string package = narrow(args[0]);
        int32_t app_index = args.size() == 2 ? number(args[1], "INDEX") : 0;
        if (app_index < 0) usage_error("INDEX must be 0 or more");
        return [package, app_index](Session& s) {
            int32_t display = s.library.get_display_id(s.handle, package.c_str(), app_index);
            std::string app = package + " (index " + std::to_string(app_index) + ")";
            if (display < 0) fail(kFailed, "no display for " + app + ": the instance does not know the app, or the "
                                           "call failed");
            say("vexa: " + app + " is on display " + std::to_string(display));
        };
    }
    if (command == "watch") {
        arity(0, "--fps N -o DIR");
        if (!call.fps || !call.output) usage_error("watch needs --fps N and -o DIR");
        if (*call.fps < 1 || *call.fps > 120) usage_error("--fps must be from 1 to 120");
        if (call.count && *call.count < 1) usage_error("--count must be 1 or more");
        std::wstring folder = *call.output;
        int32_t fps = *call.fps;
        std::optional<int32_t> count = call.count;
        const PixelFormat* format = call.format;
        return [=](Session& s) { watch(s, folder, fps, count, *format); };
    }
    if (command == "touch" || command == "finger" || command == "key")
        usage_error(command + " needs " + (command == "key" ? "down, up or press" : "down or up"));
    usage_error("unknown command '" + command + "'");
}

int run(int argc, wchar_t** argv) {
    Invocation call = parse(argc, argv);
    Action action = prepare(call);
    std::wstring install = vexa_tools::full_path(call.install);
    if (install.empty()) usage_error("'" + narrow(call.install) + "' is not a usable path");
    Library library;
    std::string failed = library.load();
    if (!failed.empty())
        fail(kNoLibrary,
             "cannot load " VESPERLINE_DLL_NAME " (" + failed + "): put it next to vexa.exe or on the PATH");
    int32_t handle = library.connect(install.c_str(), call.index);
    if (handle == 0) fail(kNoConnection, explain_failed_connect(install, call.index));
    struct Disconnect {
        Library& library;
        int32_t handle;
        ~Disconnect() { library.disconnect(handle); }
    } disconnect{library, handle};
    Session session{library, handle, call.display};
    action(session);
    return kDone;
}

}  // namespace
}  // namespace vexa_cli

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    try {
        return vexa_cli::run(argc, argv);
    } catch (const vexa_cli::Exit& exit) {
        std::fflush(stdout);
        std::fprintf(stderr, "vexa: %s\n%s", exit.message.c_str(),
                     exit.code == vexa_cli::kUsageError ? vexa_cli::kUsage : "");
        return exit.code;
    }
}
