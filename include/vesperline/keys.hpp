// vesperline/keys.hpp: the Android key codes by name, and the one table of their names that
// vexa reads and from which python/build_dist.py writes the Python package's key names.
#ifndef VESPERLINE_KEYS_HPP
#define VESPERLINE_KEYS_HPP

#include <cstdint>
#include <optional>
#include <string_view>

#include "version.hpp"

namespace vesperline {
inline namespace v0_2 {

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

}  // namespace v0_2
}  // namespace vesperline

#endif
