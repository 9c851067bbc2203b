#include "platform/print.h"

#include <windows.h>

#include <cstdarg>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/exception_frame.h"
#include "platform/sync.h"

namespace vesperline {

namespace {

// The route of the library's lines, how many calls of a callback run, and
// how many of those are waiting in route_lines (called from inside them).
struct LineRoute {
    Mutex lock;
    ConditionVariable idle;
    int32_t route = VEXA_LINES_STANDARD;
    vexa_line_callback callback = nullptr;
    void* context = nullptr;
    int32_t running = 0;
    int32_t running_rerouting = 0;
};

LineRoute& line_route() {
    // Never destroyed: a line printed while the process ends still finds it.
    static LineRoute* const route = new LineRoute();
    return *route;
}

// How deep this thread is inside callbacks.
thread_local int32_t inside_callbacks = 0;

// The calling thread's last failure: its reason and its sentence. A call that
// a line callback makes keeps its own: the one that printed keeps the first.
struct Failure {
    int32_t reason = VEXA_FAILURE_NONE;
    char text[512] = {};
};
thread_local Failure last;

void write_to_stream(FILE* stream, const char* text, int length) {
    std::fflush(stream);
    HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (handle && handle != INVALID_HANDLE_VALUE)
        WriteFile(handle, text, static_cast<DWORD>(length), &written, nullptr);
}

// The callback gets the line without its line feed. An exception that leaves
// it ends here, with that line: unwound through the library, it would skip
// every cleanup of the call that printed (its turn, its connection, this
// route's count), so a C++ exception of this runtime is caught and any other,
// a foreign runtime's or a fault, is taken by an exception frame.
void hand_to_callback(vexa_line_callback callback, void* context, FILE* stream, std::string& line) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    struct Call {
        vexa_line_callback callback;
        void* context;
        int32_t stream;
        const char* line;
    } call{callback, context, stream == stderr ? VEXA_STREAM_ERROR : VEXA_STREAM_OUTPUT, line.c_str()};
    const Failure outer = last;
    ++inside_callbacks;
    try {
        run_guarded(
            [](void* c) {
                const Call& call = *static_cast<const Call*>(c);
                call.callback(call.context, call.stream, call.line);
            },
            &call, GuardActions{[](unsigned long) { return true; }, nullptr, nullptr});
    } catch (...) {
    }
    --inside_callbacks;
    last = outer;
}

// The lines this thread keeps while LinesHeldBack lives: made at the first
// one, so that a call that prints nothing allocates nothing.
struct KeptLines {
    int32_t depth = 0;
    std::vector<std::pair<FILE*, std::string>>* lines = nullptr;
};
thread_local KeptLines kept;

void route_line(FILE* stream, const char* text, int length);

}  // namespace

LinesHeldBack::LinesHeldBack() { ++kept.depth; }

LinesHeldBack::~LinesHeldBack() {
    if (--kept.depth > 0 || !kept.lines) return;
    // What a callback prints meanwhile goes out at once.
    std::vector<std::pair<FILE*, std::string>>* lines = kept.lines;
    kept.lines = nullptr;
    for (const auto& line : *lines)
        route_line(line.first, line.second.data(), static_cast<int>(line.second.size()));
    delete lines;
}

void begin_call() {
    last.reason = VEXA_FAILURE_NONE;
    last.text[0] = 0;
}

void note_failure(int32_t reason, const char* text) {
    if (last.reason != VEXA_FAILURE_NONE) return;
    last.reason = reason;
    size_t length = 0;
    for (; text[length] && length + 1 < sizeof last.text; ++length) last.text[length] = text[length];
    // A line's own line feed is not part of the sentence.
    while (length > 0 && (last.text[length - 1] == '\n' || last.text[length - 1] == '\r')) --length;
    last.text[length] = 0;
}

bool failure_noted() { return last.reason != VEXA_FAILURE_NONE; }

int32_t last_failure(char* text, int32_t text_size) {
    if (text && text_size > 0) {
        size_t i = 0;
        for (; last.text[i] && i + 1 < static_cast<size_t>(text_size); ++i) text[i] = last.text[i];
        text[i] = 0;
    }
    return last.reason;
}

namespace {

void print_line(FILE* stream, int32_t reason, const char* format, va_list arguments) {
    char small[512];
    va_list again;
    va_copy(again, arguments);
    int length = std::vsnprintf(small, sizeof small, format, arguments);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string large;
    const char* text = small;
    if (static_cast<size_t>(length) >= sizeof small) {
        large.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(&large[0], large.size(), format, again);
        text = large.data();
    }
    va_end(again);
    if (reason != VEXA_FAILURE_NONE) note_failure(reason, text);
    if (kept.depth > 0) {
        // A line that finds no memory to wait in is dropped.
        try {
            if (!kept.lines) kept.lines = new std::vector<std::pair<FILE*, std::string>>();
            kept.lines->emplace_back(stream, std::string(text, static_cast<size_t>(length)));
        } catch (...) {
        }
        return;
    }
    route_line(stream, text, length);
}

}  // namespace

void print_to(FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    print_line(stream, VEXA_FAILURE_NONE, format, arguments);
    va_end(arguments);
}

void print_failure(int32_t reason, FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    print_line(stream, reason, format, arguments);
    va_end(arguments);
}

namespace {

void route_line(FILE* stream, const char* text, int length) {
    LineRoute& route = line_route();
    vexa_line_callback callback = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<Mutex> hold(route.lock);
        if (route.route == VEXA_LINES_OFF) return;
        if (route.route == VEXA_LINES_CALLBACK) {
            callback = route.callback;
            context = route.context;
            ++route.running;
        }
    }
    if (!callback) return write_to_stream(stream, text, length);
    // The callback runs without the lock, so that it may call the library.
    try {
        std::string line(text, static_cast<size_t>(length));
        hand_to_callback(callback, context, stream, line);
    } catch (...) {
    }
    std::lock_guard<Mutex> hold(route.lock);
    --route.running;
    route.idle.notify_all();
}

}  // namespace

bool route_lines(int32_t route_asked, vexa_line_callback callback, void* context) {
    if (route_asked != VEXA_LINES_STANDARD && route_asked != VEXA_LINES_OFF &&
        route_asked != VEXA_LINES_CALLBACK)
        return false;
    if (route_asked == VEXA_LINES_CALLBACK && !callback) return false;
    LineRoute& route = line_route();
    std::unique_lock<Mutex> hold(route.lock);
    route.route = route_asked;
    route.callback = route_asked == VEXA_LINES_CALLBACK ? callback : nullptr;
    route.context = route_asked == VEXA_LINES_CALLBACK ? context : nullptr;
    // The calls that run now may be of the callback replaced: wait them out,
    // but for those of this very thread, which cannot end before it returns,
    // and those of threads that wait here too from inside a callback, which
    // would wait for this one's.
    const int32_t own = inside_callbacks;
    route.running_rerouting += own;
    if (own > 0) route.idle.notify_all();
    route.idle.wait_until(hold, std::chrono::steady_clock::time_point::max(),
                          [&] { return route.running <= route.running_rerouting; });
    route.running_rerouting -= own;
    return true;
}

}  // namespace vesperline
