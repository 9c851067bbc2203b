// vesperline for C++17: a connection that disconnects itself, frames (the
// whole display, or a rectangle of it in the format a program needs, scaled
// down) whose buffer is sized once and reused, change reports and waits for
// a change or for the picture to settle, gestures built from touch events
// with their timing that another thread can stop, and call deadlines.
// Header-only, over the C functions of vesperline.h.
//
// Errors: every failure throws vesperline::Error, a std::system_error whose
// code() is a std::error_code of vesperline::result_category(): compare it
// with the named results (error.code() == vesperline::Result::rejected), or
// take error.result(). function() names the C function that reported the
// failure, or the call of this header that refused before calling anything.
// A failed connect is Result::no_connection from "vexa_connect"; a request
// that this header refuses (a negative duration, an empty path, a text too
// long for one call) is Result::invalid_argument from the call that refused
// it ("drag: an empty path: RESULT_INVALID_ARGUMENT"). Nothing else is
// signalled: a function that returns has done its work. The one answer that
// is not an error, an app shown on no display, is an empty std::optional
// from display_id. Running out of memory is std::bad_alloc, as anywhere.
// With a call deadline (set_call_timeout), a call that did not come back in
// time is Result::timed_out from its C function; a gesture stopped by its
// StopToken is Result::stopped from the gesture, after its release.
//
// Threads: a Connection may be used from any thread, exactly as the C
// functions may; it adds no lock and no state of its own besides its handle,
// its copy of the function table and the deadline it set. Moving or
// destroying a Connection while another thread uses it is the caller's
// affair, as it is for any object. Frames are not shared: a Frame belongs to
// the thread that captures into it. A StopSource may be used from any thread,
// a console control handler's included. The header starts no thread and
// takes no lock, so either thread model of mingw-w64 builds it.
//
// Timing: a gesture is a list of steps, each with its time from the start,
// that the library plays on the calling thread (vexa_play_gesture) on the
// system's high-resolution clock, so a 300 ms swipe takes 300 ms however long
// each call takes (a call that overruns its step delays that step only;
// later steps keep their times). A gesture lasts at most kLongestGesture; a
// longer one is refused.
#ifndef VESPERLINE_HPP
#define VESPERLINE_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesperline.h"

// The version of this header: that of the package it came with. Its names
// live in the inline namespace vesperline::v0_2, so that code built with
// another version of the header never mixes its definitions with these.
#define VESPERLINE_HEADER_VERSION_MAJOR 0
#define VESPERLINE_HEADER_VERSION_MINOR 2
#define VESPERLINE_HEADER_VERSION_PATCH 0
#define VESPERLINE_HEADER_VERSION "0.2.0"

// The exported functions in ordinal order, by their names without the "vexa_" prefix.
#define VESPERLINE_FUNCTIONS(X)      \
    X(capture_display)               \
    X(connect)                       \
    X(disconnect)                    \
    X(get_display_id)                \
    X(input_event_finger_touch_down) \
    X(input_event_finger_touch_up)   \
    X(input_event_key_down)          \
    X(input_event_key_up)            \
    X(input_event_touch_down)        \
    X(input_event_touch_up)          \
    X(input_text)                    \
    X(set_call_timeout)              \
    X(capture_region)                \
    X(wait_region)                   \
    X(find_display)                  \
    X(result_name)                   \
    X(region_refusal)                \
    X(route_lines)                   \
    X(release_all)                   \
    X(open)                          \
    X(explain_connect)               \
    X(list_instances)                \
    X(last_failure)                  \
    X(play_gesture)                  \
    X(find_image)                    \
    X(display_geometry)

namespace vesperline {
inline namespace v0_2 {

// The C functions a Connection calls: those of the import library by
// default, or a table filled from a DLL loaded at run time. A Connection
// keeps its own copy of the table.
struct Functions {
#define VESPERLINE_MEMBER(name) decltype(&::vexa_##name) name = nullptr;
    VESPERLINE_FUNCTIONS(VESPERLINE_MEMBER)
#undef VESPERLINE_MEMBER

    static const Functions& linked() {
#define VESPERLINE_ADDRESS(name) &::vexa_##name,
        static const Functions functions = {VESPERLINE_FUNCTIONS(VESPERLINE_ADDRESS)};
#undef VESPERLINE_ADDRESS
        return functions;
    }
};

// The results of the C functions, by name, and one of this header's own.
enum class Result : int32_t {
    ok = RESULT_OK,
    rpc_failed = RESULT_RPC_FAILED,
    no_connection = RESULT_NO_CONNECTION,
    invalid_argument = RESULT_INVALID_ARGUMENT,
    rejected = RESULT_REJECTED,
    timed_out = RESULT_TIMED_OUT,
    // A gesture that its StopToken ended early (vexa_play_gesture's own).
    stopped = VEXA_GESTURE_STOPPED,
};

// The name of a result code, "RESULT_OK" to "RESULT_TIMED_OUT", or
// "STOPPED" for Result::stopped.
[[nodiscard]] inline const char* result_name(int32_t code) noexcept {
    switch (code) {
#define VESPERLINE_NAME_CASE(result) \
    case result:                     \
        return #result;
        VEXA_RESULTS(VESPERLINE_NAME_CASE)
#undef VESPERLINE_NAME_CASE
        case static_cast<int32_t>(Result::stopped):
            return "STOPPED";
        default:
            return VEXA_UNKNOWN_RESULT;
    }
}

// The error category of the results: its name is "vesperline" and the
// message of a code is its result name.
class ResultCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vesperline"; }
    std::string message(int code) const override { return result_name(static_cast<int32_t>(code)); }
};

[[nodiscard]] inline const std::error_category& result_category() noexcept {
    static const ResultCategory category;
    return category;
}

[[nodiscard]] inline std::error_code make_error_code(Result result) noexcept {
    return std::error_code(static_cast<int>(result), result_category());
}

}  // namespace v0_2
}  // namespace vesperline

namespace std {
template <>
struct is_error_code_enum<vesperline::Result> : true_type {};
}  // namespace std

namespace vesperline {
inline namespace v0_2 {

class Error : public std::system_error {
public:
    // what() is "<function>: <detail>: <result name>", or without the detail
    // when there is none.
    Error(Result result, const char* function, const std::string& detail = std::string(),
          int32_t reason = VEXA_FAILURE_NONE)
        : std::system_error(result,
                            detail.empty() ? std::string(function) : std::string(function) + ": " + detail),
          function_(function),
          reason_(reason) {}

    [[nodiscard]] Result result() const noexcept { return static_cast<Result>(code().value()); }
    // The C function that reported the failure, such as
    // "vexa_input_event_touch_down", or the call of this header that refused
    // the request, such as "drag".
    [[nodiscard]] const char* function() const noexcept { return function_; }
    // Why the library failed it (VEXA_FAILURE_*, vexa_last_failure), whose
    // sentence is the detail; VEXA_FAILURE_NONE when the library does not
    // say, or the header refused the call itself.
    [[nodiscard]] int32_t reason() const noexcept { return reason_; }

private:
    const char* function_;
    int32_t reason_;
};

// --- The library's own lines ----------------------------------------------

// The stream a line of the library would have gone to.
enum class Stream : int32_t { output = VEXA_STREAM_OUTPUT, error = VEXA_STREAM_ERROR };
// Gets each line of the library, without its line feed, on the thread that
// called the function whose line it is (also for a handle with a call
// deadline). What it throws is dropped.
using LineSink = std::function<void(Stream, std::string_view)>;

namespace detail {
inline void __cdecl line_to_sink(void* context, int32_t stream, const char* line) noexcept {
    try {
        (*static_cast<const LineSink*>(context))(static_cast<Stream>(stream), line);
    } catch (...) {
    }
}
// The sink the library calls now; replaced only once the library stopped calling the one before.
inline std::unique_ptr<LineSink>& routed_sink() {
    static std::unique_ptr<LineSink> sink;
    return sink;
}
inline void route(const Functions& functions, int32_t route, std::unique_ptr<LineSink> sink) {
    if (!functions.route_lines)
        throw Error(Result::invalid_argument, "route_lines", "the library has no vexa_route_lines");
    const int32_t result = functions.route_lines(route, sink ? &line_to_sink : nullptr, sink.get());
    if (result != RESULT_OK) throw Error(static_cast<Result>(result), "vexa_route_lines");
    routed_sink() = std::move(sink);
}
}  // namespace detail

// Sends the library's lines, in the whole process, to `sink`, or nowhere
// when `sink` is empty; lines_to_standard_streams sends them back to
// standard output and error, where they go without either call. Call these
// from one thread at a time, and not from inside a sink.
inline void route_lines(const Functions& functions, LineSink sink) {
    if (!sink) return detail::route(functions, VEXA_LINES_OFF, nullptr);
    detail::route(functions, VEXA_LINES_CALLBACK, std::make_unique<LineSink>(std::move(sink)));
}
inline void route_lines(LineSink sink) { route_lines(Functions::linked(), std::move(sink)); }
inline void lines_to_standard_streams(const Functions& functions = Functions::linked()) {
    detail::route(functions, VEXA_LINES_STANDARD, nullptr);
}

// Android key codes (KeyEvent's KEYCODE_*), for key_down, key_up and key_press.
namespace key {
inline constexpr int32_t soft_left = 1;
inline constexpr int32_t soft_right = 2;
inline constexpr int32_t home = 3;
inline constexpr int32_t back = 4;
inline constexpr int32_t call = 5;
inline constexpr int32_t end_call = 6;
inline constexpr int32_t digit_0 = 7;
inline constexpr int32_t digit_1 = 8;
inline constexpr int32_t digit_2 = 9;
inline constexpr int32_t digit_3 = 10;
inline constexpr int32_t digit_4 = 11;
inline constexpr int32_t digit_5 = 12;
inline constexpr int32_t digit_6 = 13;
inline constexpr int32_t digit_7 = 14;
inline constexpr int32_t digit_8 = 15;
inline constexpr int32_t digit_9 = 16;
inline constexpr int32_t star = 17;
inline constexpr int32_t pound = 18;
inline constexpr int32_t dpad_up = 19;
inline constexpr int32_t dpad_down = 20;
inline constexpr int32_t dpad_left = 21;
inline constexpr int32_t dpad_right = 22;
inline constexpr int32_t dpad_center = 23;
inline constexpr int32_t volume_up = 24;
inline constexpr int32_t volume_down = 25;
inline constexpr int32_t power = 26;
inline constexpr int32_t camera = 27;
inline constexpr int32_t clear = 28;
inline constexpr int32_t a = 29;
inline constexpr int32_t b = 30;
inline constexpr int32_t c = 31;
inline constexpr int32_t d = 32;
inline constexpr int32_t e = 33;
inline constexpr int32_t f = 34;
inline constexpr int32_t g = 35;
inline constexpr int32_t h = 36;
inline constexpr int32_t i = 37;
inline constexpr int32_t j = 38;
inline constexpr int32_t k = 39;
inline constexpr int32_t l = 40;
inline constexpr int32_t m = 41;
inline constexpr int32_t n = 42;
inline constexpr int32_t o = 43;
inline constexpr int32_t p = 44;
inline constexpr int32_t q = 45;
inline constexpr int32_t r = 46;
inline constexpr int32_t s = 47;
inline constexpr int32_t t = 48;
inline constexpr int32_t u = 49;
inline constexpr int32_t v = 50;
inline constexpr int32_t w = 51;
inline constexpr int32_t x = 52;
inline constexpr int32_t y = 53;
inline constexpr int32_t z = 54;
inline constexpr int32_t comma = 55;
inline constexpr int32_t period = 56;
inline constexpr int32_t alt_left = 57;
inline constexpr int32_t alt_right = 58;
inline constexpr int32_t shift_left = 59;
inline constexpr int32_t shift_right = 60;
inline constexpr int32_t tab = 61;
inline constexpr int32_t space = 62;
inline constexpr int32_t sym = 63;
inline constexpr int32_t explorer = 64;
inline constexpr int32_t envelope = 65;
inline constexpr int32_t enter = 66;
inline constexpr int32_t del = 67;  // backspace: deletes before the cursor
inline constexpr int32_t grave = 68;
inline constexpr int32_t minus = 69;
inline constexpr int32_t equals = 70;
inline constexpr int32_t left_bracket = 71;
inline constexpr int32_t right_bracket = 72;
inline constexpr int32_t backslash = 73;
inline constexpr int32_t semicolon = 74;
inline constexpr int32_t apostrophe = 75;
inline constexpr int32_t slash = 76;
inline constexpr int32_t at = 77;
inline constexpr int32_t num = 78;
inline constexpr int32_t headsethook = 79;
inline constexpr int32_t focus = 80;
inline constexpr int32_t plus = 81;
inline constexpr int32_t menu = 82;
inline constexpr int32_t notification = 83;
inline constexpr int32_t search = 84;
inline constexpr int32_t media_play_pause = 85;
inline constexpr int32_t media_stop = 86;
inline constexpr int32_t media_next = 87;
inline constexpr int32_t media_previous = 88;
inline constexpr int32_t media_rewind = 89;
inline constexpr int32_t media_fast_forward = 90;
inline constexpr int32_t mute = 91;
inline constexpr int32_t page_up = 92;
inline constexpr int32_t page_down = 93;
inline constexpr int32_t escape = 111;
inline constexpr int32_t forward_del = 112;  // deletes after the cursor
inline constexpr int32_t ctrl_left = 113;
inline constexpr int32_t ctrl_right = 114;
inline constexpr int32_t caps_lock = 115;
inline constexpr int32_t scroll_lock = 116;
inline constexpr int32_t meta_left = 117;
inline constexpr int32_t meta_right = 118;
inline constexpr int32_t sysrq = 120;
inline constexpr int32_t move_home = 122;
inline constexpr int32_t move_end = 123;
inline constexpr int32_t insert = 124;
inline constexpr int32_t forward = 125;
inline constexpr int32_t media_play = 126;
inline constexpr int32_t media_pause = 127;
inline constexpr int32_t media_close = 128;
inline constexpr int32_t media_eject = 129;
inline constexpr int32_t media_record = 130;
inline constexpr int32_t f1 = 131;
inline constexpr int32_t f2 = 132;
inline constexpr int32_t f3 = 133;
inline constexpr int32_t f4 = 134;
inline constexpr int32_t f5 = 135;
inline constexpr int32_t f6 = 136;
inline constexpr int32_t f7 = 137;
inline constexpr int32_t f8 = 138;
inline constexpr int32_t f9 = 139;
inline constexpr int32_t f10 = 140;
inline constexpr int32_t f11 = 141;
inline constexpr int32_t f12 = 142;
inline constexpr int32_t num_lock = 143;
inline constexpr int32_t numpad_0 = 144;
inline constexpr int32_t numpad_1 = 145;
inline constexpr int32_t numpad_2 = 146;
inline constexpr int32_t numpad_3 = 147;
inline constexpr int32_t numpad_4 = 148;
inline constexpr int32_t numpad_5 = 149;
inline constexpr int32_t numpad_6 = 150;
inline constexpr int32_t numpad_7 = 151;
inline constexpr int32_t numpad_8 = 152;
inline constexpr int32_t numpad_9 = 153;
inline constexpr int32_t numpad_divide = 154;
inline constexpr int32_t numpad_multiply = 155;
inline constexpr int32_t numpad_subtract = 156;
inline constexpr int32_t numpad_add = 157;
inline constexpr int32_t numpad_dot = 158;
inline constexpr int32_t numpad_comma = 159;
inline constexpr int32_t numpad_enter = 160;
inline constexpr int32_t numpad_equals = 161;
inline constexpr int32_t numpad_left_paren = 162;
inline constexpr int32_t numpad_right_paren = 163;
inline constexpr int32_t volume_mute = 164;
inline constexpr int32_t info = 165;
inline constexpr int32_t channel_up = 166;
inline constexpr int32_t channel_down = 167;
inline constexpr int32_t zoom_in = 168;
inline constexpr int32_t zoom_out = 169;
inline constexpr int32_t settings = 176;
inline constexpr int32_t app_switch = 187;
inline constexpr int32_t contacts = 207;
inline constexpr int32_t calendar = 208;
inline constexpr int32_t music = 209;
inline constexpr int32_t calculator = 210;
inline constexpr int32_t assist = 219;
inline constexpr int32_t brightness_down = 220;
inline constexpr int32_t brightness_up = 221;
inline constexpr int32_t sleep = 223;
inline constexpr int32_t wakeup = 224;
inline constexpr int32_t voice_assist = 231;
inline constexpr int32_t cut = 277;
inline constexpr int32_t copy = 278;
inline constexpr int32_t paste = 279;
inline constexpr int32_t all_apps = 284;

// The keys above by name, for tools and scripts that take a key by its name:
// each constant's name (the letters' and digits' too: "a", "digit_0"), before
// it for a few keys the name on a keyboard ("backspace" for del, "up" for
// dpad_up), and after it Android's own name as adb spells it
// ("KEYCODE_ENTER", "KEYCODE_0"). A key's first name is the one name_of gives.
struct Name {
    const char* name;
    int32_t code;
};
// One key a line: its names, then Android's.
// clang-format off
inline constexpr Name names[] = {
    {"soft_left", soft_left}, {"KEYCODE_SOFT_LEFT", soft_left},
    {"soft_right", soft_right}, {"KEYCODE_SOFT_RIGHT", soft_right},
    {"home", home}, {"KEYCODE_HOME", home},
    {"back", back}, {"KEYCODE_BACK", back},
    {"call", call}, {"KEYCODE_CALL", call},
    {"end_call", end_call}, {"KEYCODE_ENDCALL", end_call},
    {"digit_0", digit_0}, {"KEYCODE_0", digit_0},
    {"digit_1", digit_1}, {"KEYCODE_1", digit_1},
    {"digit_2", digit_2}, {"KEYCODE_2", digit_2},
    {"digit_3", digit_3}, {"KEYCODE_3", digit_3},
    {"digit_4", digit_4}, {"KEYCODE_4", digit_4},
    {"digit_5", digit_5}, {"KEYCODE_5", digit_5},
    {"digit_6", digit_6}, {"KEYCODE_6", digit_6},
    {"digit_7", digit_7}, {"KEYCODE_7", digit_7},
    {"digit_8", digit_8}, {"KEYCODE_8", digit_8},
    {"digit_9", digit_9}, {"KEYCODE_9", digit_9},
    {"star", star}, {"KEYCODE_STAR", star},
    {"pound", pound}, {"KEYCODE_POUND", pound},
    {"up", dpad_up}, {"dpad_up", dpad_up}, {"KEYCODE_DPAD_UP", dpad_up},
    {"down", dpad_down}, {"dpad_down", dpad_down}, {"KEYCODE_DPAD_DOWN", dpad_down},
    {"left", dpad_left}, {"dpad_left", dpad_left}, {"KEYCODE_DPAD_LEFT", dpad_left},
    {"right", dpad_right}, {"dpad_right", dpad_right}, {"KEYCODE_DPAD_RIGHT", dpad_right},
    {"dpad_center", dpad_center}, {"KEYCODE_DPAD_CENTER", dpad_center},
    {"volume_up", volume_up}, {"KEYCODE_VOLUME_UP", volume_up},
    {"volume_down", volume_down}, {"KEYCODE_VOLUME_DOWN", volume_down},
    {"power", power}, {"KEYCODE_POWER", power},
    {"camera", camera}, {"KEYCODE_CAMERA", camera},
    {"clear", clear}, {"KEYCODE_CLEAR", clear},
    {"a", a}, {"KEYCODE_A", a},
    {"b", b}, {"KEYCODE_B", b},
    {"c", c}, {"KEYCODE_C", c},
    {"d", d}, {"KEYCODE_D", d},
    {"e", e}, {"KEYCODE_E", e},
    {"f", f}, {"KEYCODE_F", f},
    {"g", g}, {"KEYCODE_G", g},
    {"h", h}, {"KEYCODE_H", h},
    {"i", i}, {"KEYCODE_I", i},
    {"j", j}, {"KEYCODE_J", j},
    {"k", k}, {"KEYCODE_K", k},
    {"l", l}, {"KEYCODE_L", l},
    {"m", m}, {"KEYCODE_M", m},
    {"n", n}, {"KEYCODE_N", n},
    {"o", o}, {"KEYCODE_O", o},
    {"p", p}, {"KEYCODE_P", p},
    {"q", q}, {"KEYCODE_Q", q},
    {"r", r}, {"KEYCODE_R", r},
    {"s", s}, {"KEYCODE_S", s},
    {"t", t}, {"KEYCODE_T", t},
    {"u", u}, {"KEYCODE_U", u},
    {"v", v}, {"KEYCODE_V", v},
    {"w", w}, {"KEYCODE_W", w},
    {"x", x}, {"KEYCODE_X", x},
    {"y", y}, {"KEYCODE_Y", y},
    {"z", z}, {"KEYCODE_Z", z},
    {"comma", comma}, {"KEYCODE_COMMA", comma},
    {"period", period}, {"KEYCODE_PERIOD", period},
    {"alt_left", alt_left}, {"KEYCODE_ALT_LEFT", alt_left},
    {"alt_right", alt_right}, {"KEYCODE_ALT_RIGHT", alt_right},
    {"shift_left", shift_left}, {"KEYCODE_SHIFT_LEFT", shift_left},
    {"shift_right", shift_right}, {"KEYCODE_SHIFT_RIGHT", shift_right},
    {"tab", tab}, {"KEYCODE_TAB", tab},
    {"space", space}, {"KEYCODE_SPACE", space},
    {"sym", sym}, {"KEYCODE_SYM", sym},
    {"explorer", explorer}, {"KEYCODE_EXPLORER", explorer},
    {"envelope", envelope}, {"KEYCODE_ENVELOPE", envelope},
    {"enter", enter}, {"KEYCODE_ENTER", enter},
    {"backspace", del}, {"del", del}, {"KEYCODE_DEL", del},
    {"grave", grave}, {"KEYCODE_GRAVE", grave},
    {"minus", minus}, {"KEYCODE_MINUS", minus},
    {"equals", equals}, {"KEYCODE_EQUALS", equals},
    {"left_bracket", left_bracket}, {"KEYCODE_LEFT_BRACKET", left_bracket},
    {"right_bracket", right_bracket}, {"KEYCODE_RIGHT_BRACKET", right_bracket},
    {"backslash", backslash}, {"KEYCODE_BACKSLASH", backslash},
    {"semicolon", semicolon}, {"KEYCODE_SEMICOLON", semicolon},
    {"apostrophe", apostrophe}, {"KEYCODE_APOSTROPHE", apostrophe},
    {"slash", slash}, {"KEYCODE_SLASH", slash},
    {"at", at}, {"KEYCODE_AT", at},
    {"num", num}, {"KEYCODE_NUM", num},
    {"headsethook", headsethook}, {"KEYCODE_HEADSETHOOK", headsethook},
    {"focus", focus}, {"KEYCODE_FOCUS", focus},
    {"plus", plus}, {"KEYCODE_PLUS", plus},
    {"menu", menu}, {"KEYCODE_MENU", menu},
    {"notification", notification}, {"KEYCODE_NOTIFICATION", notification},
    {"search", search}, {"KEYCODE_SEARCH", search},
    {"media_play_pause", media_play_pause}, {"KEYCODE_MEDIA_PLAY_PAUSE", media_play_pause},
    {"media_stop", media_stop}, {"KEYCODE_MEDIA_STOP", media_stop},
    {"media_next", media_next}, {"KEYCODE_MEDIA_NEXT", media_next},
    {"media_previous", media_previous}, {"KEYCODE_MEDIA_PREVIOUS", media_previous},
    {"media_rewind", media_rewind}, {"KEYCODE_MEDIA_REWIND", media_rewind},
    {"media_fast_forward", media_fast_forward}, {"KEYCODE_MEDIA_FAST_FORWARD", media_fast_forward},
    {"mute", mute}, {"KEYCODE_MUTE", mute},
    {"page_up", page_up}, {"KEYCODE_PAGE_UP", page_up},
    {"page_down", page_down}, {"KEYCODE_PAGE_DOWN", page_down},
    {"escape", escape}, {"KEYCODE_ESCAPE", escape},
    {"delete", forward_del}, {"forward_del", forward_del}, {"KEYCODE_FORWARD_DEL", forward_del},
    {"ctrl_left", ctrl_left}, {"KEYCODE_CTRL_LEFT", ctrl_left},
    {"ctrl_right", ctrl_right}, {"KEYCODE_CTRL_RIGHT", ctrl_right},
    {"caps_lock", caps_lock}, {"KEYCODE_CAPS_LOCK", caps_lock},
    {"scroll_lock", scroll_lock}, {"KEYCODE_SCROLL_LOCK", scroll_lock},
    {"meta_left", meta_left}, {"KEYCODE_META_LEFT", meta_left},
    {"meta_right", meta_right}, {"KEYCODE_META_RIGHT", meta_right},
    {"sysrq", sysrq}, {"KEYCODE_SYSRQ", sysrq},
    {"move_home", move_home}, {"KEYCODE_MOVE_HOME", move_home},
    {"move_end", move_end}, {"KEYCODE_MOVE_END", move_end},
    {"insert", insert}, {"KEYCODE_INSERT", insert},
    {"forward", forward}, {"KEYCODE_FORWARD", forward},
    {"media_play", media_play}, {"KEYCODE_MEDIA_PLAY", media_play},
    {"media_pause", media_pause}, {"KEYCODE_MEDIA_PAUSE", media_pause},
    {"media_close", media_close}, {"KEYCODE_MEDIA_CLOSE", media_close},
    {"media_eject", media_eject}, {"KEYCODE_MEDIA_EJECT", media_eject},
    {"media_record", media_record}, {"KEYCODE_MEDIA_RECORD", media_record},
    {"f1", f1}, {"KEYCODE_F1", f1},
    {"f2", f2}, {"KEYCODE_F2", f2},
    {"f3", f3}, {"KEYCODE_F3", f3},
    {"f4", f4}, {"KEYCODE_F4", f4},
    {"f5", f5}, {"KEYCODE_F5", f5},
    {"f6", f6}, {"KEYCODE_F6", f6},
    {"f7", f7}, {"KEYCODE_F7", f7},
    {"f8", f8}, {"KEYCODE_F8", f8},
    {"f9", f9}, {"KEYCODE_F9", f9},
    {"f10", f10}, {"KEYCODE_F10", f10},
    {"f11", f11}, {"KEYCODE_F11", f11},
    {"f12", f12}, {"KEYCODE_F12", f12},
    {"num_lock", num_lock}, {"KEYCODE_NUM_LOCK", num_lock},
    {"numpad_0", numpad_0}, {"KEYCODE_NUMPAD_0", numpad_0},
    {"numpad_1", numpad_1}, {"KEYCODE_NUMPAD_1", numpad_1},
    {"numpad_2", numpad_2}, {"KEYCODE_NUMPAD_2", numpad_2},
    {"numpad_3", numpad_3}, {"KEYCODE_NUMPAD_3", numpad_3},
    {"numpad_4", numpad_4}, {"KEYCODE_NUMPAD_4", numpad_4},
    {"numpad_5", numpad_5}, {"KEYCODE_NUMPAD_5", numpad_5},
    {"numpad_6", numpad_6}, {"KEYCODE_NUMPAD_6", numpad_6},
    {"numpad_7", numpad_7}, {"KEYCODE_NUMPAD_7", numpad_7},
    {"numpad_8", numpad_8}, {"KEYCODE_NUMPAD_8", numpad_8},
    {"numpad_9", numpad_9}, {"KEYCODE_NUMPAD_9", numpad_9},
    {"numpad_divide", numpad_divide}, {"KEYCODE_NUMPAD_DIVIDE", numpad_divide},
    {"numpad_multiply", numpad_multiply}, {"KEYCODE_NUMPAD_MULTIPLY", numpad_multiply},
    {"numpad_subtract", numpad_subtract}, {"KEYCODE_NUMPAD_SUBTRACT", numpad_subtract},
    {"numpad_add", numpad_add}, {"KEYCODE_NUMPAD_ADD", numpad_add},
    {"numpad_dot", numpad_dot}, {"KEYCODE_NUMPAD_DOT", numpad_dot},
    {"numpad_comma", numpad_comma}, {"KEYCODE_NUMPAD_COMMA", numpad_comma},
    {"numpad_enter", numpad_enter}, {"KEYCODE_NUMPAD_ENTER", numpad_enter},
    {"numpad_equals", numpad_equals}, {"KEYCODE_NUMPAD_EQUALS", numpad_equals},
    {"numpad_left_paren", numpad_left_paren}, {"KEYCODE_NUMPAD_LEFT_PAREN", numpad_left_paren},
    {"numpad_right_paren", numpad_right_paren}, {"KEYCODE_NUMPAD_RIGHT_PAREN", numpad_right_paren},
    {"volume_mute", volume_mute}, {"KEYCODE_VOLUME_MUTE", volume_mute},
    {"info", info}, {"KEYCODE_INFO", info},
    {"channel_up", channel_up}, {"KEYCODE_CHANNEL_UP", channel_up},
    {"channel_down", channel_down}, {"KEYCODE_CHANNEL_DOWN", channel_down},
    {"zoom_in", zoom_in}, {"KEYCODE_ZOOM_IN", zoom_in},
    {"zoom_out", zoom_out}, {"KEYCODE_ZOOM_OUT", zoom_out},
    {"settings", settings}, {"KEYCODE_SETTINGS", settings},
    {"app_switch", app_switch}, {"KEYCODE_APP_SWITCH", app_switch},
    {"contacts", contacts}, {"KEYCODE_CONTACTS", contacts},
    {"calendar", calendar}, {"KEYCODE_CALENDAR", calendar},
    {"music", music}, {"KEYCODE_MUSIC", music},
    {"calculator", calculator}, {"KEYCODE_CALCULATOR", calculator},
    {"assist", assist}, {"KEYCODE_ASSIST", assist},
    {"brightness_down", brightness_down}, {"KEYCODE_BRIGHTNESS_DOWN", brightness_down},
    {"brightness_up", brightness_up}, {"KEYCODE_BRIGHTNESS_UP", brightness_up},
    {"sleep", sleep}, {"KEYCODE_SLEEP", sleep},
    {"wakeup", wakeup}, {"KEYCODE_WAKEUP", wakeup},
    {"voice_assist", voice_assist}, {"KEYCODE_VOICE_ASSIST", voice_assist},
    {"cut", cut}, {"KEYCODE_CUT", cut},
    {"copy", copy}, {"KEYCODE_COPY", copy},
    {"paste", paste}, {"KEYCODE_PASTE", paste},
    {"all_apps", all_apps}, {"KEYCODE_ALL_APPS", all_apps},
};
// clang-format on

// The code of the key `name` names (as `names` spells it, case and all), if any.
inline std::optional<int32_t> code_of(std::string_view name) {
    for (const Name& entry : names)
        if (name == entry.name) return entry.code;
    return std::nullopt;
}

// The first name of key `code`, or null for a code without one.
inline const char* name_of(int32_t code) {
    for (const Name& entry : names)
        if (code == entry.code) return entry.name;
    return nullptr;
}
}  // namespace key

struct Point {
    int32_t x = 0;
    int32_t y = 0;
};
constexpr bool operator==(Point a, Point b) noexcept { return a.x == b.x && a.y == b.y; }
constexpr bool operator!=(Point a, Point b) noexcept { return !(a == b); }

// A display as the renderer shows it: its size in pixels and its rotation in
// degrees (0, 90, 180 or 270).
struct Geometry {
    int32_t width = 0;
    int32_t height = 0;
    float rotation = 0.0f;
};

// One finger of a multi-finger gesture: its id (1 to 10) and the points it
// passes through, one per step.
struct FingerPath {
    int32_t finger = 1;
    std::vector<Point> points;
};

// The distance of each finger of a pinch from its centre, at the start and
// at the end: PinchRadii{50, 200} spreads the fingers (zoom in).
struct PinchRadii {
    int32_t from = 0;
    int32_t to = 0;
};

using Duration = std::chrono::steady_clock::duration;

// Gestures move in steps this far apart: a swipe or a pinch of 300 ms makes
// 15 moves after its press. (One longer than VEXA_GESTURE_MOST_STEPS steps
// of this would take, over 5 hours, moves in fewer, longer steps.)
constexpr std::chrono::milliseconds kStepInterval{20};
// The longest gesture; a longer duration is refused.
constexpr std::chrono::hours kLongestGesture{24};

// What a gesture checks before each step and while it waits for the next
// (the library looks at it at least every 2 ms): once its source asks for a
// stop, the gesture releases what it pressed and throws
// Error(Result::stopped). A token made by default is never stopped.
class StopToken {
public:
    StopToken() noexcept = default;

    [[nodiscard]] bool stop_requested() const noexcept {
        return stopped_ && stopped_->load(std::memory_order_acquire) != 0;
    }
    // The flag that vexa_play_gesture reads; null for a token never stopped.
    [[nodiscard]] const volatile int32_t* flag() const noexcept {
        static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "the flag is one int32_t");
        return stopped_ ? reinterpret_cast<const volatile int32_t*>(stopped_.get()) : nullptr;
    }

private:
    friend class StopSource;
    explicit StopToken(std::shared_ptr<const std::atomic<int32_t>> stopped) noexcept
        : stopped_(std::move(stopped)) {}
    std::shared_ptr<const std::atomic<int32_t>> stopped_;
};

// Asks the gestures given its tokens to stop, from any thread: a console
// control handler (which Windows runs on a thread of its own), a UI, a
// watchdog. request_stop only sets a flag (no lock, no allocation), so even a
// signal handler may call it. A stop lasts: gestures started later with a
// token of this source stop before their first press; make a new source for
// new gestures. Copies share one flag, and so do a source and the one moved
// from it.
class StopSource {
public:
    StopSource() : stopped_(std::make_shared<std::atomic<int32_t>>(0)) {}
    StopSource(const StopSource&) = default;
    StopSource& operator=(const StopSource&) = default;
    // A move copies, so that a source moved from keeps its flag: it is
    // never left without one (a stop asked of it would have nothing to set).
    StopSource(StopSource&& other) noexcept : stopped_(other.stopped_) {}
    StopSource& operator=(StopSource&& other) noexcept {
        stopped_ = other.stopped_;
        return *this;
    }
    ~StopSource() = default;

    void request_stop() const noexcept { stopped_->store(1, std::memory_order_release); }
    [[nodiscard]] bool stop_requested() const noexcept {
        return stopped_->load(std::memory_order_acquire) != 0;
    }
    [[nodiscard]] StopToken token() const noexcept { return StopToken(stopped_); }

private:
    std::shared_ptr<std::atomic<int32_t>> stopped_;
};

// One pixel of a frame, in the renderer's byte order.
struct Bgra {
    uint8_t blue = 0;
    uint8_t green = 0;
    uint8_t red = 0;
    uint8_t alpha = 0;
};

namespace detail {

// The most bytes one call takes or gives: its size is a 32-bit count.
constexpr size_t kLargestCount = static_cast<size_t>((std::numeric_limits<int32_t>::max)());

// width x height x pixel_bytes, or 0 when that is not a frame one capture
// can copy (a size of 0 or below, or more bytes than kLargestCount). Checked
// before it is multiplied, so it never wraps, in 32 bits or 64.
[[nodiscard]] constexpr size_t frame_bytes(int32_t width, int32_t height, int32_t pixel_bytes = 4) noexcept {
    if (width <= 0 || height <= 0 || pixel_bytes <= 0) return 0;
    const auto bytes = static_cast<size_t>(pixel_bytes);
    if (static_cast<size_t>(width) > kLargestCount / bytes / static_cast<size_t>(height)) return 0;
    return static_cast<size_t>(width) * static_cast<size_t>(height) * bytes;
}

// The time of step i of a gesture of `points` steps over `duration`, in
// microseconds from its start: duration * i / (points - 1) (a single step at
// the start). Within kLongestGesture and VEXA_GESTURE_MOST_STEPS the product
// stays far inside 64 bits.
[[nodiscard]] inline int64_t step_time_us(Duration duration, uint64_t points, uint64_t i) noexcept {
    const int64_t total = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    if (points < 2) return 0;
    return total * static_cast<int64_t>(i) / static_cast<int64_t>(points - 1);
}

}  // namespace detail

// The pixel formats of a Frame: the bytes of a pixel, in this order. Grey
// is one byte, (77 red + 150 green + 29 blue + 128) / 256.
enum class Format : int32_t {
    bgra = VEXA_FORMAT_BGRA,  // the renderer's own
    rgba = VEXA_FORMAT_RGBA,
    bgr = VEXA_FORMAT_BGR,
    rgb = VEXA_FORMAT_RGB,
    grey = VEXA_FORMAT_GREY,
};

// 4, 3 or 1; 0 for a value that is no Format.
[[nodiscard]] constexpr int32_t bytes_per_pixel(Format format) noexcept {
    return VEXA_FORMAT_BYTES(static_cast<int32_t>(format));
}

// A rectangle of a display's frame, in its pixels; Region{} is the whole
// frame, whatever its size.
struct Region {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};
constexpr bool operator==(Region a, Region b) noexcept {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
constexpr bool operator!=(Region a, Region b) noexcept { return !(a == b); }

// A template for Connection::find: width x height pixels of `format`,
// `stride` bytes from one row to the next (0: none between), and which of
// them count. The pixels stay the caller's.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    Format format = Format::bgra;
    const void* pixels = nullptr;
    int32_t stride = 0;
    const uint8_t* mask = nullptr;  // null: every pixel counts; else a byte a pixel, nonzero counts
    int32_t mask_stride = 0;        // 0: width
    bool alpha_mask = false;        // bgra and rgba: only pixels whose alpha is above 0 count
};

// A place where the template matches: its top left corner and size in the
// frame's pixels, and its score (-1 to 1).
struct Match {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    double score = 0;
};

// What Connection::find found: the best place whatever its score, whether
// that reaches the threshold, and the places that do, best first.
struct Found {
    Match best;
    bool found = false;
    std::vector<Match> matches;
};

// What a capture with a change report found: whether the frame's rectangle
// differs from what the last such capture of that rectangle through the
// library's handle saw, and the box of the pixels that differ, in the frame's
// pixels (Region{} when none do). `known` is false when there was nothing to
// compare with (VEXA_CHANGE_UNKNOWN: the first, or one the handle's memory
// no longer holds); `changed` is then false too.
struct Change {
    bool changed = false;
    Region box;
    bool known = true;
};

// How a wait ended.
enum class WaitOutcome : int32_t {
    changed = VEXA_WAITED_CHANGED,
    settled = VEXA_WAITED_SETTLED,
    timed_out = VEXA_WAITED_TIMED_OUT,  // the wait's own timeout, not the call deadline
};

// What a wait did: how it ended, how long it took from its start to its end,
// how many captures it made, and the last capture's change report against
// the one before it.
struct Waited {
    WaitOutcome outcome = WaitOutcome::timed_out;
    std::chrono::milliseconds elapsed{0};
    int32_t captures = 0;
    Change change;
};

// Waits capture at most this often unless told otherwise.
constexpr std::chrono::milliseconds kWaitInterval{20};

// A captured frame, or the part of one that it is made for: width x height
// pixels of its Format, top row first, rows packed (stride() bytes apart).
// Made by default it is the whole frame in the renderer's BGRA; made with a
// Region, a Format and a scale (1 to 4: each pixel the rounded mean of scale
// x scale pixels of the display, a rest of fewer columns or rows left out)
// it holds that rectangle, converted and scaled as the library copies it.
// Its buffer grows to the largest capture made into it and is reused, so
// capturing one shape again and again allocates nothing after the first.
class Frame {
public:
    Frame() = default;
    explicit Frame(Region region, Format format = Format::bgra, int32_t scale = 1)
        : region_(region), format_(format), scale_(scale) {}
    explicit Frame(Format format, int32_t scale = 1) : format_(format), scale_(scale) {}
    Frame(const Frame&) = default;
    Frame& operator=(const Frame&) = default;
    // A frame moved from keeps its shape and holds no picture (0 x 0, no
    // buffer), so that its size never tells of bytes it has not.
    Frame(Frame&& other) noexcept
        : pixels_(std::move(other.pixels_)),
          region_(other.region_),
          format_(other.format_),
          scale_(other.scale_),
          width_(other.width_),
          height_(other.height_),
          frame_width_(other.frame_width_),
          frame_height_(other.frame_height_) {
        other.forget_picture();
    }
    Frame& operator=(Frame&& other) noexcept {
        if (this != &other) {
            pixels_ = std::move(other.pixels_);
            region_ = other.region_;
            format_ = other.format_;
            scale_ = other.scale_;
            width_ = other.width_;
            height_ = other.height_;
            frame_width_ = other.frame_width_;
            frame_height_ = other.frame_height_;
            other.forget_picture();
        }
        return *this;
    }
    ~Frame() = default;

    // What the next capture into the frame takes; the frame holds no picture
    // until then (its size is 0 x 0), but keeps its buffer.
    void set_shape(Region region, Format format = Format::bgra, int32_t scale = 1) noexcept {
        region_ = region;
        format_ = format;
        scale_ = scale;
        width_ = height_ = frame_width_ = frame_height_ = 0;
    }
    Region region() const noexcept { return region_; }
    Format format() const noexcept { return format_; }
    int32_t scale() const noexcept { return scale_; }

    // The pixels held, after the scale.
    int32_t width() const noexcept { return width_; }
    int32_t height() const noexcept { return height_; }
    // The display's whole frame at that capture, before the rectangle and
    // the scale.
    int32_t frame_width() const noexcept { return frame_width_; }
    int32_t frame_height() const noexcept { return frame_height_; }
    size_t stride() const noexcept {
        return static_cast<size_t>(width_) * static_cast<size_t>(bytes_per_pixel(format_));
    }
    // width x height x the format's bytes.
    size_t size() const noexcept { return stride() * static_cast<size_t>(height_); }
    const uint8_t* data() const noexcept { return pixels_.data(); }
    uint8_t* data() noexcept { return pixels_.data(); }
    // Row y, 0 at the top; y must be below height() (unchecked).
    const uint8_t* row(int32_t y) const noexcept {
        return pixels_.data() + stride() * static_cast<size_t>(y);
    }
    uint8_t* row(int32_t y) noexcept { return pixels_.data() + stride() * static_cast<size_t>(y); }
    // Pixel (x, y), (0, 0) at the top left; outside the frame is an Error.
    // In any format: a format without alpha gives 255 there, grey gives its
    // value as blue, green and red.
    [[nodiscard]] Bgra pixel(int32_t x, int32_t y) const {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            throw Error(Result::invalid_argument, "pixel",
                        "(" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the frame of " +
                            std::to_string(width_) + " x " + std::to_string(height_));
        const uint8_t* p = row(y) + static_cast<size_t>(x) * static_cast<size_t>(bytes_per_pixel(format_));
        switch (format_) {
            case Format::rgba:
                return Bgra{p[2], p[1], p[0], p[3]};
            case Format::bgr:
                return Bgra{p[0], p[1], p[2], 255};
            case Format::rgb:
                return Bgra{p[2], p[1], p[0], 255};
            case Format::grey:
                return Bgra{p[0], p[0], p[0], 255};
            case Format::bgra:
                break;
        }
        return Bgra{p[0], p[1], p[2], p[3]};
    }
    // The bytes the buffer holds, at least size().
    size_t capacity() const noexcept { return pixels_.size(); }
    // Grows the buffer to `bytes`, so that a first capture of a frame that
    // fits needs no question for its size.
    void reserve(size_t bytes) {
        if (bytes > pixels_.size()) pixels_.resize(bytes);
    }

private:
    friend class Connection;
    void forget_picture() noexcept {
        pixels_.clear();
        pixels_.shrink_to_fit();
        width_ = height_ = frame_width_ = frame_height_ = 0;
    }
    // The whole frame in the renderer's BGRA: what vexa_capture_display gives.
    bool whole_bgra() const noexcept { return region_ == Region{} && format_ == Format::bgra && scale_ == 1; }

    std::vector<uint8_t> pixels_;
    Region region_;
    Format format_ = Format::bgra;
    int32_t scale_ = 1;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t frame_width_ = 0;
    int32_t frame_height_ = 0;
};

class Connection {
public:
    // Connects to instance `instance_index` of the emulator installed at
    // `install_path` (a std::filesystem::path: a string literal, a
    // std::wstring or a const wchar_t* all do) with a handle of its own
    // (vexa_open); throws Error(Result::no_connection, "vexa_open") when the
    // library gives no handle. Two Connections to one instance are
    // independent: each has its own deadline, change memory and record of
    // what it pressed, over the instance's one set of bindings and frame
    // section, and destroying one leaves the other working. (A table without
    // vexa_open, of a library before it, connects with vexa_connect, whose
    // handle Connections to one instance then share.) The function table is
    // copied: the one given may go away. A table without one of the functions
    // that every version of the library has (vexa_connect to vexa_input_text)
    // is refused as Error(Result::invalid_argument, "Connection").
    Connection(const std::filesystem::path& install_path, int32_t instance_index,
               const Functions& functions = Functions::linked())
        : functions_(functions), handle_(open_handle(functions_, install_path, instance_index)) {
        if (handle_ == 0)
            throw Error(Result::no_connection, functions_.open ? "vexa_open" : "vexa_connect",
                        "the instance was not connected");
    }
    // Connects as above, then gives the connection's calls a deadline, as
    // set_call_timeout does; a deadline that is refused disconnects again
    // before the Error leaves (the destructor runs, the connect having been
    // made by the constructor this one delegates to). The connect itself is
    // bounded only by the library's deadline for new connections,
    // vexa_set_call_timeout(0, ms).
    Connection(const std::filesystem::path& install_path, int32_t instance_index,
               std::chrono::milliseconds call_timeout, const Functions& functions = Functions::linked())
        : Connection(install_path, instance_index, functions) {
        set_call_timeout(call_timeout);
    }
    // Disconnects. Like the moves, it must not run while another thread is in
    // a call of this Connection, whose members that call still reads.
    ~Connection() {
        if (handle_ != 0) functions_.disconnect(handle_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Connection(Connection&& other) noexcept
        : functions_(other.functions_),
          handle_(std::exchange(other.handle_, 0)),
          call_timeout_ms_(other.call_timeout_ms_.exchange(0)) {}
    Connection& operator=(Connection&& other) noexcept {
        if (this != &other) {
            if (handle_ != 0) functions_.disconnect(handle_);
            functions_ = other.functions_;
            handle_ = std::exchange(other.handle_, 0);
            call_timeout_ms_ = other.call_timeout_ms_.exchange(0);
        }
        return *this;
    }

    // The library's handle; 0 once moved from. Every call of a Connection
    // moved from throws Error(Result::no_connection) from its C function
    // ("the Connection was moved from") and calls nothing.
    [[nodiscard]] int32_t handle() const noexcept { return handle_; }
    // False once moved from.
    [[nodiscard]] bool connected() const noexcept { return handle_ != 0; }

    // --- Call deadline ----------------------------------------------------

    // Gives every later call of this connection a deadline (0: none, as at
    // connect): a call that has not come back within it throws
    // Error(Result::timed_out) from its C function, and the thread goes on
    // (the library lets the late call end on its own). Over
    // vexa_set_call_timeout, so it holds for the library's handle, this
    // Connection's own. A negative timeout, one beyond
    // 2^31 - 1 ms, or a table without vexa_set_call_timeout (a library of
    // before the deadline) is refused as Result::invalid_argument.
    void set_call_timeout(std::chrono::milliseconds timeout) {
        constexpr const char* kName = "set_call_timeout";
        const int32_t milliseconds = milliseconds_of(timeout, "timeout", kName);
        if (!functions_.set_call_timeout)
            throw Error(Result::invalid_argument, kName, "the library has no vexa_set_call_timeout");
        check(functions_.set_call_timeout(live("vexa_set_call_timeout"), milliseconds),
              "vexa_set_call_timeout");
        call_timeout_ms_ = milliseconds;
    }
    // The deadline this Connection set; 0 for none.
    [[nodiscard]] std::chrono::milliseconds call_timeout() const noexcept {
        return std::chrono::milliseconds(call_timeout_ms_.load());
    }

    // --- Frames -----------------------------------------------------------

    // The current frame of `display` into `frame`, in the frame's shape. The
    // buffer is sized from the display: a capture into an empty frame first
    // asks for the size (a capture that copies nothing; for a region, a
    // capture that the library refuses for the buffer's size, telling the
    // size) and then captures into a buffer of that size; a frame larger
    // than the buffer is captured again into a larger one, never cut. A frame
    // of more bytes than one call can copy (2^31 - 1) is an Error, whatever
    // the bitness. After an Error the frame's bytes are unspecified and its
    // size is that of the last frame captured whole. The whole frame in BGRA
    // goes through vexa_capture_display, any other shape through
    // vexa_capture_region (a rectangle outside the frame, a scale outside 1
    // to 4 or a value that is no Format is Result::invalid_argument from it).
    void capture(Frame& frame, int32_t display = 0) const {
        if (!frame.whole_bgra()) {
            (void)capture_region(frame, display, false);
            return;
        }
        grow_and_capture(frame, "capture", [&](int32_t offered, uint8_t* pixels) -> size_t {
            int32_t width = 0, height = 0;
            check(functions_.capture_display(live("vexa_capture_display"), display, offered, &width, &height,
                                             pixels),
                  "vexa_capture_display");
            if (width <= 0 || height <= 0)
                throw Error(Result::rejected, "capture", "the renderer gave an empty frame");
            const size_t needed = detail::frame_bytes(width, height);
            if (needed == 0)
                throw Error(Result::invalid_argument, "capture",
                            "a frame of " + std::to_string(width) + " x " + std::to_string(height) +
                                " is larger than one call can copy");
            if (needed > frame.pixels_.size()) return needed;
            frame.width_ = frame.frame_width_ = width;
            frame.height_ = frame.frame_height_ = height;
            return 0;
        });
    }
    [[nodiscard]] Frame capture(int32_t display = 0) const {
        Frame frame;
        capture(frame, display);
        return frame;
    }
    // The rectangle `region` of display `display`'s frame (Region{}: all of
    // it) in `format`, scaled down by `scale`.
    [[nodiscard]] Frame capture(int32_t display, Region region, Format format = Format::bgra,
                                int32_t scale = 1) const {
        Frame frame(region, format, scale);
        capture(frame, display);
        return frame;
    }
    // Captures into `frame` as capture does, always through
    // vexa_capture_region, and says whether the frame's rectangle changed
    // since the last capture with a change report of this rectangle through
    // the library's handle (which Connections to one instance share), and
    // where.
    [[nodiscard]] Change capture_changes(Frame& frame, int32_t display = 0) const {
        return change_of(capture_region(frame, display, true));
    }

    // Captures display `display` once and looks in its frame (or `region` of
    // it, scaled down by `scale`) for `image` by zero-mean normalised
    // cross-correlation, as vexa_find_image does: the best place, and up to
    // max_matches places that score `threshold` or more, none overlapping
    // another, best first.
    [[nodiscard]] Found find(const Image& image, double threshold = 0.9, size_t max_matches = 0,
                             int32_t display = 0, Region region = Region{}, int32_t scale = 1) const {
        constexpr const char* kName = "vexa_find_image";
        if (!functions_.find_image)
            throw Error(Result::invalid_argument, "find", "the library has no vexa_find_image");
        if (max_matches > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
            throw Error(Result::invalid_argument, "find", "max_matches does not fit 32 bits");
        std::vector<vexa_match> room(max_matches);
        vexa_search search{};
        search.size = static_cast<int32_t>(sizeof search);
        search.region =
            vexa_region{region.x, region.y, region.width, region.height, VEXA_FORMAT_BGRA, scale, 0, 0};
        search.image = vexa_image{image.width,
                                  image.height,
                                  static_cast<int32_t>(image.format),
                                  image.stride,
                                  image.pixels,
                                  image.mask,
                                  image.mask_stride,
                                  image.alpha_mask ? 1 : 0};
        search.threshold = threshold;
        search.matches = room.data();
        search.capacity = static_cast<int32_t>(max_matches);
        vexa_found found{};
        const int32_t result = functions_.find_image(live(kName), display, &search, &found);
        if (result == RESULT_INVALID_ARGUMENT)
            throw Error(Result::invalid_argument, kName, region_refusal_text());
        check(result, kName);
        if (found.count < 0 || static_cast<size_t>(found.count) > max_matches)
            throw Error(Result::rejected, kName,
                        "the library told of " + std::to_string(found.count) + " matches for room of " +
                            std::to_string(max_matches));
        const auto match_of = [](const vexa_match& m) { return Match{m.x, m.y, m.width, m.height, m.score}; };
        Found out;
        out.best = match_of(found.best);
        out.found = found.found != 0;
        for (int32_t i = 0; i < found.count; ++i)
            out.matches.push_back(match_of(room[static_cast<size_t>(i)]));
        return out;
    }

    // --- Waits ------------------------------------------------------------
    // A wait captures the frame's shape into `frame` again and again, a
    // capture at most every `interval`, until what it waits for happens or
    // `timeout` has passed, on the calling thread; the last capture stays in
    // `frame`. It ends with RESULT_OK whichever of the three happened (the
    // outcome says which); a capture that fails throws its Error, the
    // connection's call deadline (which holds for each capture) included.
    // The durations are whole milliseconds, 0 to 2^31 - 1; another is
    // Result::invalid_argument. A first wait into a frame too small for its
    // shape makes one capture that is refused for the buffer's size, and its
    // time counts in `elapsed`.

    // Until the frame's rectangle differs from the wait's first capture.
    [[nodiscard]] Waited wait_for_change(Frame& frame, std::chrono::milliseconds timeout, int32_t display = 0,
                                         std::chrono::milliseconds interval = kWaitInterval) const {
        return run_wait(frame, display, VEXA_WAIT_CHANGE, std::chrono::milliseconds(0), timeout, interval,
                        "wait_for_change");
    }
    // Until the frame's rectangle has stayed the same for `settle`.
    [[nodiscard]] Waited wait_until_settled(Frame& frame, std::chrono::milliseconds settle,
                                            std::chrono::milliseconds timeout, int32_t display = 0,
                                            std::chrono::milliseconds interval = kWaitInterval) const {
        return run_wait(frame, display, VEXA_WAIT_SETTLE, settle, timeout, interval, "wait_until_settled");
    }

    // --- Display lookup ---------------------------------------------------

    // The display that shows app `index` of `package`, or an empty optional
    // when the instance answers that the app is on no display. Over
    // vexa_find_display: a failed call, a timeout or a lost connection throws
    // its Error (a reply that holds no display id counts as no display, with
    // the library's line); a table without vexa_find_display (a library of
    // before it) is refused as Result::invalid_argument.
    [[nodiscard]] std::optional<int32_t> display_id(std::string_view package, int32_t index = 0) const {
        constexpr const char* kName = "display_id";
        if (index < 0) throw Error(Result::invalid_argument, kName, "a negative app index");
        if (package.find('\0') != std::string_view::npos)
            throw Error(Result::invalid_argument, kName, "a package name with a zero byte");
        if (!functions_.find_display)
            throw Error(Result::invalid_argument, kName, "the library has no vexa_find_display");
        const std::string name(package);
        int32_t display = -1;
        const int32_t result =
            functions_.find_display(live("vexa_find_display"), name.c_str(), index, &display);
        if (result == RESULT_OK) return display;
        if (result == RESULT_REJECTED) return std::nullopt;
        check(result, "vexa_find_display");
        return std::nullopt;
    }

    // The display's geometry as the renderer answers it now (vexa_display_geometry).
    // A Connection's presses follow it: after the display turns, the
    // coordinates of touch_down and finger_down are turned by the latest
    // rotation the renderer gave (through this call or any capture), and a
    // capture of a frame that grew makes the frame section anew. (A
    // Connection over vexa_connect, of a library before vexa_open, keeps the
    // rotation of its connect.) A table without vexa_display_geometry is
    // refused as Result::invalid_argument.
    [[nodiscard]] Geometry geometry(int32_t display = 0) const {
        if (!functions_.display_geometry)
            throw Error(Result::invalid_argument, "geometry", "the library has no vexa_display_geometry");
        Geometry answered;
        check(functions_.display_geometry(live("vexa_display_geometry"), display, &answered.width,
                                          &answered.height, &answered.rotation),
              "vexa_display_geometry");
        return answered;
    }

    // --- Single events ----------------------------------------------------

    void touch_down(Point at, int32_t display = 0) const {
        check(functions_.input_event_touch_down(live("vexa_input_event_touch_down"), display, at.x, at.y),
              "vexa_input_event_touch_down");
    }
    void touch_up(int32_t display = 0) const {
        check(functions_.input_event_touch_up(live("vexa_input_event_touch_up"), display),
              "vexa_input_event_touch_up");
    }
    // Fingers 1 to 10.
    void finger_down(int32_t finger, Point at, int32_t display = 0) const {
        check(functions_.input_event_finger_touch_down(live("vexa_input_event_finger_touch_down"), display,
                                                       finger, at.x, at.y),
              "vexa_input_event_finger_touch_down");
    }
    void finger_up(int32_t finger, int32_t display = 0) const {
        check(
            functions_.input_event_finger_touch_up(live("vexa_input_event_finger_touch_up"), display, finger),
            "vexa_input_event_finger_touch_up");
    }
    // Key codes as Android numbers them; vesperline::key names the common ones.
    void key_down(int32_t key_code, int32_t display = 0) const {
        check(functions_.input_event_key_down(live("vexa_input_event_key_down"), display, key_code),
              "vexa_input_event_key_down");
    }
    void key_up(int32_t key_code, int32_t display = 0) const {
        check(functions_.input_event_key_up(live("vexa_input_event_key_up"), display, key_code),
              "vexa_input_event_key_up");
    }
    // A key down and its key up; a key down that timed out (it may still
    // reach the instance) is followed by a key up before the Error leaves.
    void key_press(int32_t key_code, int32_t display = 0) const {
        bool pressed = false;
        releasing_on_failure([&] { pressing(pressed, [&] { key_down(key_code, display); }); },
                             [&] {
                                 if (pressed) key_up(key_code, display);
                             });
        key_up(key_code, display);
    }
    // Releases everything this connection pressed and has not released (the
    // touch, fingers, keys, on every display), each release tried; throws the
    // first failure. The library keeps the record, per handle.
    void release_all() const {
        if (!functions_.release_all)
            throw Error(Result::invalid_argument, "release_all", "the library has no vexa_release_all");
        check(functions_.release_all(live("vexa_release_all")), "vexa_release_all");
    }
    // UTF-8 text, sent as its bytes.
    void text(std::string_view utf8) const {
        if (utf8.size() > detail::kLargestCount)
            throw Error(Result::invalid_argument, "text", "the text is longer than one call can send");
        check(functions_.input_text(live("vexa_input_text"), static_cast<int32_t>(utf8.size()), utf8.data()),
              "vexa_input_text");
    }

    // --- Gestures ---------------------------------------------------------
    // Each gesture is played by the library (vexa_play_gesture): a gesture
    // that fails part way releases what it pressed, and nothing that another
    // gesture or thread holds, each release tried (as far as the instance
    // still answers), before the Error leaves it, which names the C function
    // of the step that failed; so does one that its StopToken stops, before
    // each step or while it waits for the next, which then throws
    // Error(Result::stopped) from the gesture's name. A stop takes effect
    // between calls: a call under way ends first (a deadline bounds it). A
    // press that timed out may still reach the instance, so it is released
    // too. A duration below 0 or above kLongestGesture, or a gesture of more
    // than VEXA_GESTURE_MOST_STEPS steps, is refused before anything is sent.

    // A press and a release at once; a press that timed out is followed by a
    // release before the Error leaves.
    void tap(Point at, int32_t display = 0) const {
        const vexa_step steps[] = {step(0, VEXA_STEP_TOUCH_DOWN, 0, at), step(0, VEXA_STEP_TOUCH_UP, 0, {})};
        play_steps("tap", steps, 2, display, {});
    }
    // A press held for `duration`, then released.
    void long_press(Point at, Duration duration, int32_t display = 0, const StopToken& stop = {}) const {
        constexpr const char* kName = "long_press";
        check_duration(duration, kName);
        touch_path(
            kName, duration, 1, [at](uint64_t) { return at; }, display, stop);
    }
    // A press at `from`, moves along the straight line every kStepInterval,
    // reaching `to` at `duration`, and the release there.
    void swipe(Point from, Point to, Duration duration, int32_t display = 0,
               const StopToken& stop = {}) const {
        constexpr const char* kName = "swipe";
        check_duration(duration, kName);
        const int64_t steps = step_count(duration, 1);
        touch_path(
            kName, duration, static_cast<uint64_t>(steps) + 1,
            [&](uint64_t i) { return between(from, to, static_cast<int64_t>(i), steps); }, display, stop);
    }
    // A press at the path's first point, then each further point in turn,
    // evenly timed so the last is reached at `duration`, and the release
    // there. A path of one point is held for `duration`.
    void drag(const std::vector<Point>& path, Duration duration, int32_t display = 0,
              const StopToken& stop = {}) const {
        constexpr const char* kName = "drag";
        if (path.empty()) throw Error(Result::invalid_argument, kName, "an empty path");
        check_duration(duration, kName);
        check_steps(path.size(), 1, kName);
        touch_path(
            kName, duration, path.size(), [&](uint64_t i) { return path[static_cast<size_t>(i)]; }, display,
            stop);
    }
    // Several fingers at once: at each step every finger moves to its next
    // point (all paths have as many points), evenly timed over `duration`;
    // then all are released. Fingers are pressed and moved in the order
    // given.
    void move_fingers(const std::vector<FingerPath>& fingers, Duration duration, int32_t display = 0,
                      const StopToken& stop = {}) const {
        constexpr const char* kName = "move_fingers";
        if (fingers.empty() || fingers.front().points.empty())
            throw Error(Result::invalid_argument, kName, "no finger or an empty path");
        for (const FingerPath& finger : fingers)
            if (finger.points.size() != fingers.front().points.size())
                throw Error(Result::invalid_argument, kName, "paths of different lengths");
        check_duration(duration, kName);
        check_steps(fingers.front().points.size(), fingers.size(), kName);
        finger_paths(
            kName, duration, fingers.front().points.size(), fingers.size(),
            [&](size_t f) { return fingers[f].finger; },
            [&](size_t f, uint64_t i) { return fingers[f].points[static_cast<size_t>(i)]; }, display, stop);
    }
    // Two fingers on a horizontal line through `centre`, always mirrored
    // about it: their distance from the centre goes from `radii.from` to
    // `radii.to` over `duration`, a move every kStepInterval (apart: zoom
    // in; together: zoom out).
    void pinch(Point centre, PinchRadii radii, Duration duration, int32_t display = 0,
               std::pair<int32_t, int32_t> finger_ids = {1, 2}, const StopToken& stop = {}) const {
        constexpr const char* kName = "pinch";
        check_duration(duration, kName);
        const int64_t steps = step_count(duration, 2);
        const int32_t ids[2] = {finger_ids.first, finger_ids.second};
        finger_paths(
            kName, duration, static_cast<uint64_t>(steps) + 1, 2, [&](size_t f) { return ids[f]; },
            [&](size_t f, uint64_t i) {
                const int64_t radius =
                    between(Point{radii.from, 0}, Point{radii.to, 0}, static_cast<int64_t>(i), steps).x;
                return Point{static_cast<int32_t>(f == 0 ? centre.x - radius : centre.x + radius), centre.y};
            },
            display, stop);
    }

    // Steps of the caller's own (each a vexa_step: its kind, finger or key,
    // point and time from the start), played as the gestures above are.
    void play(const std::vector<vexa_step>& steps, int32_t display = 0, const StopToken& stop = {}) const {
        if (steps.empty()) throw Error(Result::invalid_argument, "play", "no steps");
        if (steps.size() > VEXA_GESTURE_MOST_STEPS)
            throw Error(Result::invalid_argument, "play", "more than VEXA_GESTURE_MOST_STEPS steps");
        play_steps("play", steps.data(), steps.size(), display, stop);
    }

private:
    // A handle of the connection's own, where the library has vexa_open.
    static int32_t open_handle(const Functions& functions, const std::filesystem::path& install_path,
                               int32_t instance_index) {
        // The functions of every library version, called without a look: a
        // table without one is refused before anything is called.
        const std::pair<bool, const char*> needed[] = {
            {functions.connect != nullptr, "vexa_connect"},
            {functions.disconnect != nullptr, "vexa_disconnect"},
            {functions.capture_display != nullptr, "vexa_capture_display"},
            {functions.input_event_touch_down != nullptr, "vexa_input_event_touch_down"},
            {functions.input_event_touch_up != nullptr, "vexa_input_event_touch_up"},
            {functions.input_event_finger_touch_down != nullptr, "vexa_input_event_finger_touch_down"},
            {functions.input_event_finger_touch_up != nullptr, "vexa_input_event_finger_touch_up"},
            {functions.input_event_key_down != nullptr, "vexa_input_event_key_down"},
            {functions.input_event_key_up != nullptr, "vexa_input_event_key_up"},
            {functions.input_text != nullptr, "vexa_input_text"},
        };
        for (const auto& function : needed)
            if (!function.first)
                throw Error(Result::invalid_argument, "Connection",
                            std::string("the function table has no ") + function.second);
        const std::wstring path = install_path.wstring();
        return functions.open ? functions.open(path.c_str(), instance_index)
                              : functions.connect(path.c_str(), instance_index);
    }

    // The handle for a call of `function`; a Connection moved from calls
    // nothing (handle 0 would reach the library's defaults, not a connection).
    int32_t live(const char* function) const {
        if (handle_ == 0) throw Error(Result::no_connection, function, "the Connection was moved from");
        return handle_;
    }
    // A failure of a C function, with the library's reason and sentence
    // for it when it tells them (read on the thread that made the call).
    void check(int32_t result, const char* function) const {
        if (result == RESULT_OK) return;
        char sentence[512] = {};
        const int32_t reason = functions_.last_failure
                                   ? functions_.last_failure(sentence, static_cast<int32_t>(sizeof sentence))
                                   : 0;
        // The sentence begins with the function's name, which what() gives first.
        std::string_view detail(sentence);
        const std::string_view name(function);
        if (detail.substr(0, name.size()) == name) detail.remove_prefix(name.size());
        while (!detail.empty() && (detail.front() == ':' || detail.front() == ' ')) detail.remove_prefix(1);
        throw Error(static_cast<Result>(result), function, std::string(detail), reason);
    }
    // Whole milliseconds as the C functions take them.
    static int32_t milliseconds_of(std::chrono::milliseconds duration, const char* what,
                                   const char* function) {
        if (duration.count() < 0)
            throw Error(Result::invalid_argument, function, std::string("a negative ") + what);
        if (duration.count() > (std::numeric_limits<int32_t>::max)())
            throw Error(Result::invalid_argument, function,
                        std::string("a ") + what + " longer than 2^31 - 1 ms");
        return static_cast<int32_t>(duration.count());
    }

    // --- Region captures and waits into a Frame ---------------------------

    static vexa_region region_of(const Frame& frame, bool report_changes) {
        return vexa_region{frame.region_.x,
                           frame.region_.y,
                           frame.region_.width,
                           frame.region_.height,
                           static_cast<int32_t>(frame.format_),
                           frame.scale_,
                           0,
                           report_changes ? 1 : 0};
    }
    static Change change_of(const vexa_region_info& info) {
        return Change{info.changed == 1,
                      Region{info.change_x, info.change_y, info.change_width, info.change_height},
                      info.changed != VEXA_CHANGE_UNKNOWN};
    }

    // Runs attempt(offered, pixels), a capture into the frame's buffer of
    // `offered` bytes that returns 0 when the buffer held the picture or the
    // bytes the buffer must grow to, and captures again into the grown buffer;
    // the one step every capture into a Frame takes.
    template <class Attempt>
    static void grow_and_capture(Frame& frame, const char* function, Attempt attempt) {
        for (int tries = 0; tries < 3; ++tries) {
            const auto offered =
                static_cast<int32_t>((std::min)(frame.pixels_.size(), detail::kLargestCount));
            const size_t needed = attempt(offered, frame.pixels_.data());
            if (needed == 0) return;
            frame.pixels_.resize(needed);
        }
        throw Error(Result::rejected, function, "the frame grew at every capture");
    }

    // Runs call(buffer_size, pixels, info), a region capture or a wait into
    // the frame's buffer, growing the buffer to the bytes the library asks for
    // when it refuses the buffer as too small, and takes the picture's size
    // from the info.
    template <class Call>
    vexa_region_info into_frame(Frame& frame, const char* function, Call call) const {
        vexa_region_info info{};
        grow_and_capture(frame, function, [&](int32_t offered, uint8_t* pixels) -> size_t {
            info = vexa_region_info{};
            const int32_t result = call(offered, pixels, info);
            if (result == RESULT_INVALID_ARGUMENT && info.bytes > offered)
                return static_cast<size_t>(info.bytes);
            if (result == RESULT_INVALID_ARGUMENT)
                throw Error(Result::invalid_argument, function, region_refusal_text());
            check(result, function);
            const size_t held = detail::frame_bytes(info.width, info.height, bytes_per_pixel(frame.format_));
            if (held == 0 || held > frame.pixels_.size())
                throw Error(Result::rejected, function,
                            "the library told of " + std::to_string(info.width) + " x " +
                                std::to_string(info.height) + " pixels, which the buffer does not hold");
            frame.width_ = info.width;
            frame.height_ = info.height;
            frame.frame_width_ = info.frame_width;
            frame.frame_height_ = info.frame_height;
            return 0;
        });
        return info;
    }

    // The library's sentence on why this thread's last region call was
    // refused ("region 10,10 of 0x0 is empty at scale 1").
    std::string region_refusal_text() const {
        char text[256] = {};
        if (functions_.region_refusal)
            (void)functions_.region_refusal(text, static_cast<int32_t>(sizeof text));
        return text;
    }

    vexa_region_info capture_region(Frame& frame, int32_t display, bool report_changes) const {
        if (!functions_.capture_region)
            throw Error(Result::invalid_argument, "capture", "the library has no vexa_capture_region");
        const vexa_region region = region_of(frame, report_changes);
        return into_frame(frame, "vexa_capture_region",
                          [&](int32_t offered, void* pixels, vexa_region_info& info) {
                              return functions_.capture_region(live("vexa_capture_region"), display, &region,
                                                               offered, pixels, &info);
                          });
    }

    Waited run_wait(Frame& frame, int32_t display, int32_t until, std::chrono::milliseconds settle,
                    std::chrono::milliseconds timeout, std::chrono::milliseconds interval,
                    const char* name) const {
        const int32_t settle_ms = milliseconds_of(settle, "settle time", name);
        const int32_t timeout_ms = milliseconds_of(timeout, "timeout", name);
        const int32_t interval_ms = milliseconds_of(interval, "interval", name);
        if (!functions_.wait_region)
            throw Error(Result::invalid_argument, name, "the library has no vexa_wait_region");
        const vexa_region region = region_of(frame, true);
        vexa_wait request{};
        int64_t elapsed_ms = 0;
        const vexa_region_info info =
            into_frame(frame, "vexa_wait_region", [&](int32_t offered, void* pixels, vexa_region_info& out) {
                request = vexa_wait{until, settle_ms, interval_ms, timeout_ms, 0, 0, 0};
                const int32_t result = functions_.wait_region(live("vexa_wait_region"), display, &region,
                                                              &request, offered, pixels, &out);
                elapsed_ms += request.elapsed_ms;
                return result;
            });
        if (request.outcome < VEXA_WAITED_CHANGED || request.outcome > VEXA_WAITED_TIMED_OUT)
            throw Error(Result::rejected, "vexa_wait_region",
                        "the wait ended with an unknown outcome " + std::to_string(request.outcome));
        return Waited{static_cast<WaitOutcome>(request.outcome), std::chrono::milliseconds(elapsed_ms),
                      request.captures, change_of(info)};
    }
    static void check_duration(Duration duration, const char* function) {
        if (duration < Duration::zero())
            throw Error(Result::invalid_argument, function, "a negative duration");
        if (duration > kLongestGesture)
            throw Error(Result::invalid_argument, function, "a duration longer than 24 hours");
    }
    // A gesture of `points` steps of `fingers` presses each, and a release
    // of each at the end, within VEXA_GESTURE_MOST_STEPS.
    static void check_steps(size_t points, size_t fingers, const char* function) {
        const size_t most = VEXA_GESTURE_MOST_STEPS;
        if (fingers > most || points > most / fingers - 1)
            throw Error(Result::invalid_argument, function, "more than VEXA_GESTURE_MOST_STEPS steps");
    }
    // The moves of a swipe or pinch of `fingers`: one every kStepInterval, in
    // fewer, longer steps when that would pass VEXA_GESTURE_MOST_STEPS.
    static int64_t step_count(Duration duration, int64_t fingers) {
        const auto steps = static_cast<int64_t>(duration / kStepInterval);
        const int64_t most = VEXA_GESTURE_MOST_STEPS / fingers - 2;
        return steps < 1 ? 1 : (std::min)(steps, most);
    }
    // Point i of `steps` on the line from a to b (i = 0 gives a, steps gives b).
    static Point between(Point a, Point b, int64_t i, int64_t steps) {
        auto along = [&](int32_t from, int32_t to) {
            return static_cast<int32_t>(from + (static_cast<int64_t>(to) - from) * i / steps);
        };
        return Point{along(a.x, b.x), along(a.y, b.y)};
    }

    // Runs input(); when it throws, release() lets go of what input pressed
    // before the Error goes on. A failure of the release is dropped: the
    // caller learns of the failure that came first.
    template <class Input, class Release>
    static void releasing_on_failure(Input input, Release release) {
        try {
            input();
        } catch (...) {
            try {
                release();
            } catch (...) {
            }
            throw;
        }
    }
    // Runs press(), setting `pressed` once the press happened or may have (it
    // timed out, and may still reach the instance); one that the library
    // refused did not happen and is not released.
    template <class Press>
    static void pressing(bool& pressed, Press press) {
        try {
            press();
        } catch (const Error& error) {
            if (error.result() == Result::timed_out) pressed = true;
            throw;
        }
        pressed = true;
    }

    static vexa_step step(int64_t at_us, int32_t kind, int32_t id, Point at) {
        vexa_step s{};
        s.at_us = at_us;
        s.kind = kind;
        s.id = id;
        s.x = at.x;
        s.y = at.y;
        return s;
    }
    // The C function whose line a step of `kind` sends, which names its failure.
    static const char* function_of(int32_t kind) {
        switch (kind) {
            case VEXA_STEP_TOUCH_DOWN:
                return "vexa_input_event_touch_down";
            case VEXA_STEP_TOUCH_UP:
                return "vexa_input_event_touch_up";
            case VEXA_STEP_FINGER_DOWN:
                return "vexa_input_event_finger_touch_down";
            case VEXA_STEP_FINGER_UP:
                return "vexa_input_event_finger_touch_up";
            case VEXA_STEP_KEY_DOWN:
                return "vexa_input_event_key_down";
            default:
                return "vexa_input_event_key_up";
        }
    }

    // Has the library play the steps; a failure throws the Error of the step
    // that failed, a stop Error(Result::stopped, name).
    void play_steps(const char* name, const vexa_step* steps, size_t count, int32_t display,
                    const StopToken& stop) const {
        if (!functions_.play_gesture)
            throw Error(Result::invalid_argument, name, "the library has no vexa_play_gesture");
        vexa_gesture_info info{};
        info.size = static_cast<int32_t>(sizeof info);
        const int32_t result = functions_.play_gesture(live("vexa_play_gesture"), display, steps,
                                                       static_cast<int32_t>(count), stop.flag(), &info);
        if (result == RESULT_OK) return;
        if (result == VEXA_GESTURE_STOPPED) throw Error(Result::stopped, name, "stopped by its StopToken");
        const bool named = info.ended == VEXA_GESTURE_FAILED && info.failed_step >= 0 &&
                           static_cast<size_t>(info.failed_step) < count;
        throw Error(static_cast<Result>(result),
                    named ? function_of(steps[info.failed_step].kind) : "vexa_play_gesture");
    }

    // The single touch pressed at point_at(i) for each of `points` steps,
    // evenly over `duration`, then released at its end.
    template <class PointAt>
    void touch_path(const char* name, Duration duration, uint64_t points, PointAt point_at, int32_t display,
                    const StopToken& stop) const {
        std::vector<vexa_step> steps;
        steps.reserve(static_cast<size_t>(points) + 1);
        for (uint64_t i = 0; i < points; ++i)
            steps.push_back(
                step(detail::step_time_us(duration, points, i), VEXA_STEP_TOUCH_DOWN, 0, point_at(i)));
        steps.push_back(step(detail::step_time_us(duration, 2, 1), VEXA_STEP_TOUCH_UP, 0, {}));
        play_steps(name, steps.data(), steps.size(), display, stop);
    }

    // Fingers finger_id(0) to finger_id(fingers - 1), each pressed at
    // point_at(f, i) for each step, then each released at the end.
    template <class FingerId, class PointAt>
    void finger_paths(const char* name, Duration duration, uint64_t points, size_t fingers,
                      FingerId finger_id, PointAt point_at, int32_t display, const StopToken& stop) const {
        std::vector<vexa_step> steps;
        steps.reserve(static_cast<size_t>(points + 1) * fingers);
        for (uint64_t i = 0; i < points; ++i)
            for (size_t f = 0; f < fingers; ++f)
                steps.push_back(step(detail::step_time_us(duration, points, i), VEXA_STEP_FINGER_DOWN,
                                     finger_id(f), point_at(f, i)));
        for (size_t f = 0; f < fingers; ++f)
            steps.push_back(
                step(detail::step_time_us(duration, 2, 1), VEXA_STEP_FINGER_UP, finger_id(f), {}));
        play_steps(name, steps.data(), steps.size(), display, stop);
    }

    Functions functions_;
    int32_t handle_;
    std::atomic<int32_t> call_timeout_ms_{0};
};

// One instance of an install directory, as vexa_list_instances finds it.
struct InstanceInfo {
    int32_t index = 0;
    std::filesystem::path folder;
    std::string name;  // empty when its configuration names none
    bool renderer_answers = false;
    bool shell_answers = false;
    int32_t display_width = 0, display_height = 0;  // when the renderer answered
};

// The instances of the emulator installed at `install_dir`, in rising order
// of index, with whether each one's services answer (each given at most
// `timeout`, 0 for the library's 2 s). Throws Error(Result::no_connection,
// "vexa_list_instances") when the install directory has no vms folder to
// list.
inline std::vector<InstanceInfo> instances(const std::filesystem::path& install_dir,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                           const Functions& functions = Functions::linked()) {
    constexpr const char* kName = "vexa_list_instances";
    if (!functions.list_instances)
        throw Error(Result::invalid_argument, "instances", "the library has no vexa_list_instances");
    if (timeout.count() < 0 || timeout.count() > (std::numeric_limits<int32_t>::max)())
        throw Error(Result::invalid_argument, "instances", "a timeout outside 0 to 2^31 - 1 ms");
    const std::wstring path = install_dir.wstring();
    const auto ms = static_cast<int32_t>(timeout.count());
    int32_t count = 0;
    int32_t result = functions.list_instances(path.c_str(), ms, nullptr, 0, &count);
    if (result != RESULT_OK) throw Error(static_cast<Result>(result), kName, "no vms folder to list");
    std::vector<vexa_instance> found(static_cast<size_t>(count));
    int32_t listed = 0;
    result = functions.list_instances(path.c_str(), ms, found.data(), count, &listed);
    if (result != RESULT_OK) throw Error(static_cast<Result>(result), kName, "no vms folder to list");
    found.resize(static_cast<size_t>((std::min)(listed, count)));
    std::vector<InstanceInfo> out;
    for (const vexa_instance& i : found)
        out.push_back(InstanceInfo{i.index, std::filesystem::path(i.folder), i.name, i.renderer_answers != 0,
                                   i.shell_answers != 0, i.display_width, i.display_height});
    return out;
}

}  // namespace v0_2
}  // namespace vesperline

#endif
