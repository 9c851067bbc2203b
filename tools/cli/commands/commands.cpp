#include "commands.h"

#include <cctype>
#include <cstdlib>

#include "pixel_format.h"
#include "vesperline.hpp"

namespace vexa_cli {

namespace {

using vexa_tools::Argument;
using vexa_tools::Command;
using vexa_tools::Grammar;
using vexa_tools::Option;
using vexa_tools::Rule;
using Scope = Option::Scope;

constexpr int32_t kLargest = 2147483647;

// Coordinates, displays and key codes are whole numbers the library sends as
// they are; vexa refuses negative ones unless --unchecked.
Rule sent_as_given() { return Rule::number_checked_from(0); }

Argument coordinate(const char* name) { return {name, sent_as_given()}; }

// A key code, or a key's name from the C++ API's table.
Argument key_code() {
    std::vector<std::pair<std::string, int32_t>> names;
    for (const vesperline::key::Name& key : vesperline::key::names) names.emplace_back(key.name, key.code);
    return {"CODE", Rule::number_or_name(0, std::move(names), "a key name")};
}

// Android's spelling of a key's name, which the table gives after its own.
bool android_name(const char* name) { return std::string(name).rfind("KEYCODE_", 0) == 0; }

// "key names (for CODE): home 3, back 4, ...", in lines of at most 100, and
// a line for Android's names of the same keys.
std::vector<std::string> key_name_lines() {
    std::vector<std::string> lines;
    std::string line = "key names (for CODE):";
    bool first = true;
    for (const vesperline::key::Name& key : vesperline::key::names) {
        if (android_name(key.name)) continue;
        const std::string entry = std::string(key.name) + " " + std::to_string(key.code);
        // ", " and the entry, and room for the comma that ends a full line.
        if (line.size() + 2 + entry.size() + 1 > 100) {
            lines.push_back(line + ",");
            line = " ";
            first = true;
        }
        line += (first ? " " : ", ") + entry;
        first = false;
    }
    lines.push_back(line);
    lines.push_back(
        "each key also by Android's name, as adb spells it: KEYCODE_ENTER, KEYCODE_A, KEYCODE_0, ...");
    return lines;
}

std::string check_region(const std::string& text) {
    RegionRect region;
    if (parse_region(text, region)) return std::string();
    return "X,Y,W,H: the rectangle's top left corner and its size in pixels, such as 0,0,320,180";
}

std::string check_drag_start(const std::string& text) {
    DragStep step;
    return parse_drag_step(text, true, step) ? std::string()
                                             : "X,Y: where the touch goes down, such as 100,200";
}

std::string check_drag_step(const std::string& text) {
    DragStep step;
    return parse_drag_step(text, false, step) ? std::string()
                                              : "MS:X,Y: where the touch is MS milliseconds (0 to 60000) "
                                                "after the step before, such as 16:110,215";
}

// Digits only, at most 10 of them, within 32 bits.
bool whole(const std::string& text, int32_t& value) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long v = std::stoll(text);
    if (v > kLargest) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// A decimal factor from 0.1 to 10, such as 0.5 or 2.
bool parse_factor(const std::string& text, double& value) {
    if (text.empty() || text.size() > 8 || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text.front() == '.' || text.back() == '.')
        return false;
    value = std::strtod(text.c_str(), nullptr);
    return value >= 0.1 && value <= 10.0;
}

// A threshold: -1 to 1, digits with at most one point and a leading minus.
bool parse_threshold(const std::string& text, double& value) {
    const size_t digits = !text.empty() && text.front() == '-' ? 1 : 0;
    if (text.size() == digits || text.size() > 8 ||
        text.find_first_not_of("0123456789.", digits) != std::string::npos ||
        text.find('.') != text.rfind('.') || text[digits] == '.' || text.back() == '.')
        return false;
    value = std::strtod(text.c_str(), nullptr);
    return value >= -1.0 && value <= 1.0;
}

std::string check_threshold(const std::string& text) {
    double value = 0;
    return parse_threshold(text, value) ? std::string() : "a score from -1 to 1, such as 0.9";
}

std::string check_listen(const std::string& text) {
    ListenAddress listen;
    if (parse_listen(text, listen)) return std::string();
    return "ADDR:PORT: an IP address and a port from 1 to 65535, such as 127.0.0.1:8765 or 0.0.0.0:8765";
}

std::string check_factor(const std::string& text) {
    double value = 0;
    return parse_factor(text, value) ? std::string() : "a factor from 0.1 to 10, such as 0.5 or 2";
}

Command command(const char* name, std::vector<Argument> arguments, std::vector<const char*> required,
                std::vector<const char*> optional, const char* help, Verb verb,
                std::map<std::string, std::string> fallbacks = {}) {
    return {name, std::move(arguments),  std::move(required), std::move(optional), std::move(fallbacks),
            help, static_cast<int>(verb)};
}

Grammar make_grammar() {
    Grammar grammar;
    grammar.tool = "vexa";
    grammar.command_words = true;
    grammar.unchecked = "--unchecked";
    grammar.options = {
        {"--install", nullptr, "DIR", Rule::path(),
         "the emulator's install directory, which holds vms (default: VEXA_INSTALL)", Scope::global},
        {"--index", nullptr, "N", Rule::number(0, kLargest), "the instance", Scope::global, "0"},
        {"--quiet", nullptr, nullptr, Rule::text(), "hide the library's own lines", Scope::global},
        {"--unchecked", nullptr, nullptr, Rule::text(),
         "send points outside the display, a negative display or key code, as given", Scope::global},
        {"--timeout", nullptr, "S", Rule::number(0, 86400),
         "give up on a call the emulator has not answered in S seconds (0: wait for ever); for watch, on "
         "each frame's; for wait, the longest wait (in play, of each wait step without its own)",
         Scope::global, "10"},
        {"--help", "-h", nullptr, Rule::text(), "print this text and exit", Scope::info},
        {"--version", nullptr, nullptr, Rule::text(), "print vexa's version and the library's, and exit",
         Scope::info},
        {"--display", nullptr, "D", sent_as_given(), "the display", Scope::command, "0"},
        {"--ms", nullptr, "T", Rule::number(0, 60000), "the gesture's length in milliseconds",
         Scope::command},
        {"-o", nullptr, "PATH", Rule::path(),
         "the image file (capture, wait), its form by its extension: .png, .jpg or .jpeg, .raw (the bytes as "
         "captured) or .bgra; - for a PNG on standard output; or the folder of frames (watch)",
         Scope::command},
        {"--quality", nullptr, "Q", Rule::number(1, 100), "a .jpg or .jpeg file's quality, from 1 to 100",
         Scope::command, "90"},
        {"--region", nullptr, "X,Y,W,H", Rule::checked_by(check_region),
         "only the rectangle at X,Y of W x H pixels (default: the whole frame)", Scope::command},
        {"--format", nullptr, "F", Rule::choice(region_format_names()),
         "the library converts the pixels to rgb, bgr, grey, rgba or bgra; the PNG shows the same colours "
         "for each (RGB, the alpha byte dropped), and 8-bit grey for grey",
         Scope::command},
        {"--scale", nullptr, "N", Rule::number(1, 4), "each pixel the mean of N x N of the frame's",
         Scope::command},
        {"--for", nullptr, "MS", Rule::number(1, 3600000), "how long unchanged counts as settled",
         Scope::command, "500"},
        {"--pixel-format", nullptr, "F", Rule::choice(pixel_format_names()),
         "the order of the frame's bytes: bgra, rgba, argb or abgr", Scope::command,
         default_pixel_format().name},
        {"--fps", nullptr, "N", Rule::number(1, 120), "frames a second", Scope::command},
        {"--count", nullptr, "K", Rule::number(1, kLargest), "stop after K frames (without it, at Ctrl-C)",
         Scope::command},
        {"--force", nullptr, nullptr, Rule::text(), "write over the frames of an earlier watch",
         Scope::command},
        {"--zoom", nullptr, "F", Rule::checked_by(check_factor),
         "the window's pixels per frame pixel at the start (default: fit the screen)", Scope::command},
        {"--speed", nullptr, "X", Rule::checked_by(check_factor), "play the script X times as fast",
         Scope::command, "1"},
        {"--json", nullptr, nullptr, Rule::text(),
         "print the answer as one line of JSON on standard output, and every other line on standard error",
         Scope::command},
        {"--threshold", nullptr, "T", Rule::checked_by(check_threshold),
         "the score from -1 to 1 a place must reach to match (1: the template itself)", Scope::command,
         "0.9"},
        {"--all", nullptr, nullptr, Rule::text(), "every place that matches, none overlapping another",
         Scope::command},
        {"--listen", nullptr, "ADDR:PORT", Rule::checked_by(check_listen),
         "the address to serve at; any but a loopback one needs a token", Scope::command, "127.0.0.1:8765"},
        {"--token", nullptr, "TOKEN", Rule::text(),
         "the secret every request must carry (16 characters or more)", Scope::command},
        {"--token-file", nullptr, "FILE", Rule::path(), "read the token from FILE's first line",
         Scope::command},
        {"--public-url", nullptr, "URL", Rule::text(),
         "the address clients reach the server at through a proxy, such as https://host/vexa",
         Scope::command},
        {"--trusted-proxy", nullptr, "LIST", Rule::text(),
         "the proxies (IP addresses, comma-separated) whose forwarded headers name the client's address",
         Scope::command},
        {"--metrics-public", nullptr, nullptr, Rule::text(), "serve /metrics without the token",
         Scope::command},
        {"--templates", nullptr, "DIR", Rule::path(),
         "the folder of the PNG templates that a find or wait names (by file name alone)", Scope::command},
    };
    const std::vector<const char*> display = {"--display"};
    const std::vector<const char*> gesture = {"--ms", "--display"};
    const Rule finger = Rule::number(1, 10);
    const Rule radius = Rule::number(0, 100000);
    grammar.commands = {
        command("capture", {}, {"-o"},
                {"--display", "--pixel-format", "--region", "--format", "--scale", "--quality", "--json"},
                "the current frame as an RGB PNG (or the form -o's extension names), written whole or not at "
                "all; with --region, --format or --scale, converted by the library",
                Verb::capture),
        command("watch", {}, {"--fps", "-o"}, {"--count", "--display", "--pixel-format", "--force", "--json"},
                "N frames a second into PATH\\frame-000001.png and on, until Ctrl-C or K frames",
                Verb::watch),
        command("tap", {coordinate("X"), coordinate("Y")}, {}, display, "a press and a release at X,Y",
                Verb::tap),
        command("long-press", {coordinate("X"), coordinate("Y")}, {}, gesture, "a press at X,Y held for T ms",
                Verb::long_press, {{"--ms", "1000"}}),
        command("swipe", {coordinate("X1"), coordinate("Y1"), coordinate("X2"), coordinate("Y2")}, {},
                gesture, "a press moved from X1,Y1 to X2,Y2 over T ms, then released", Verb::swipe,
                {{"--ms", "300"}}),
        command("pinch", {coordinate("CX"), coordinate("CY"), {"R1", radius}, {"R2", radius}}, {}, gesture,
                "fingers 1 and 2 moved from R1 to R2 pixels either side of CX,CY over T ms", Verb::pinch,
                {{"--ms", "500"}}),
        command("touch down", {coordinate("X"), coordinate("Y")}, {}, display,
                "the single touch pressed at X,Y", Verb::touch_down),
        command("touch up", {}, {}, display, "the single touch released", Verb::touch_up),
        command(
            "drag",
            {{"X,Y", Rule::checked_by(check_drag_start)},
             {"MS:X,Y", Rule::checked_by(check_drag_step), false, true}},
            {}, display,
            "the single touch pressed at X,Y, moved to each later X,Y MS ms after the step before, released "
            "at the last (as vexa view records a drag)",
            Verb::drag),
        command("finger down", {{"ID", finger}, coordinate("X"), coordinate("Y")}, {}, display,
                "finger ID (1 to 10) pressed at X,Y, or moved there", Verb::finger_down),
        command("finger up", {{"ID", finger}}, {}, display, "finger ID released", Verb::finger_up),
        command("key down", {key_code()}, {}, display, "key CODE pressed", Verb::key_down),
        command("key up", {key_code()}, {}, display, "key CODE released", Verb::key_up),
        command("key press", {key_code()}, {}, display, "key CODE pressed and released", Verb::key_press),
        command("text", {{"STRING", Rule::text()}}, {}, {}, "STRING's UTF-8 bytes, typed", Verb::text),
        command("display-id", {{"PACKAGE", Rule::text()}, {"INDEX", Rule::number(0, kLargest), true}}, {},
                {"--json"}, "the display that shows app INDEX (default 0) of PACKAGE", Verb::display_id),
        command("wait change", {}, {}, {"--region", "--display", "-o", "--quality", "--json"},
                "until the frame (or its --region) differs from now, or --timeout", Verb::wait_change),
        command("wait settle", {}, {}, {"--for", "--region", "--display", "-o", "--quality", "--json"},
                "until the frame (or its --region) has stayed the same for --for MS, or --timeout",
                Verb::wait_settle),
        command("find", {{"TEMPLATE.png", Rule::path()}}, {},
                {"--region", "--scale", "--threshold", "--all", "--display", "--json"},
                "where the PNG file's picture shows in the frame (or its --region, scaled down by --scale): "
                "the best place; exit code 4 when it scores below --threshold",
                Verb::find),
        command("wait image", {{"TEMPLATE.png", Rule::path()}}, {},
                {"--region", "--scale", "--threshold", "--display", "--json"},
                "until find finds the PNG file's picture, or --timeout (exit code 5)", Verb::wait_image),
        command("tap-image", {{"TEMPLATE.png", Rule::path()}}, {},
                {"--region", "--scale", "--threshold", "--display"},
                "a tap at the centre of the place find finds; exit code 4, nothing tapped, when not found",
                Verb::tap_image),
        command("view", {}, {}, {"--display", "--zoom"},
                "a live window onto the display that sends the mouse and keys as gestures (docs/view.md)",
                Verb::view),
        command("play", {{"FILE", Rule::path()}}, {}, {"--speed"},
                "the script FILE's commands with their pauses, as vexa view records them", Verb::play),
        command("list", {}, {}, {"--json"},
                "the install directory's instances: index, whether the renderer and shell answer, display, "
                "name and folder",
                Verb::list),
        command("serve", {}, {},
                {"--listen", "--token", "--token-file", "--public-url", "--trusted-proxy", "--metrics-public",
                 "--templates"},
                "every instance of the install directory over HTTP, with a live page, until Ctrl-C "
                "(docs/serve.md)",
                Verb::serve),
    };
    grammar.notes = {
        "-- ends the options (vexa text -- -5); --option=value is --option value.",
        "exit codes: 0 done, 1 library missing, 2 usage, 3 no connection, 4 operation rejected or failed, "
        "5 timed out (a call past --timeout, or a wait that ended at it), 130 stopped by Ctrl-C (what the "
        "command pressed released first), 131 ended at once by a second Ctrl-C",
    };
    for (std::string& line : key_name_lines()) grammar.notes.push_back(std::move(line));
    return grammar;
}

}  // namespace

bool parse_region(const std::string& text, RegionRect& region) {
    int64_t values[4];
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t end = i < 3 ? text.find(',', at) : text.size();
        if (end == std::string::npos || end == at || end - at > 10) return false;
        int64_t value = 0;
        for (size_t j = at; j < end; ++j) {
            if (text[j] < '0' || text[j] > '9') return false;
            value = value * 10 + (text[j] - '0');
        }
        values[i] = value;
        at = end + 1;
    }
    if (values[2] < 1 || values[3] < 1 || values[0] + values[2] > kLargest ||
        values[1] + values[3] > kLargest)
        return false;
    region = {static_cast<int32_t>(values[0]), static_cast<int32_t>(values[1]),
              static_cast<int32_t>(values[2]), static_cast<int32_t>(values[3])};
    return true;
}

bool parse_drag_step(const std::string& text, bool first, DragStep& step) {
    std::string point = text;
    step.after_ms = 0;
    if (!first) {
        const size_t colon = text.find(':');
        if (colon == std::string::npos || !whole(text.substr(0, colon), step.after_ms) ||
            step.after_ms > kLongestDragStepMs)
            return false;
        point = text.substr(colon + 1);
    }
    const size_t comma = point.find(',');
    return comma != std::string::npos && whole(point.substr(0, comma), step.x) &&
           whole(point.substr(comma + 1), step.y);
}

bool parse_listen(const std::string& text, ListenAddress& listen) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5)
        return false;
    std::string address = text.substr(0, colon);
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']') return false;
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        return false;  // an IPv6 address goes in brackets
    }
    if (address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) return false;
    int32_t port = 0;
    for (size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        port = port * 10 + (text[i] - '0');
    }
    if (port < 1 || port > 65535) return false;
    listen.address = address;
    listen.port = static_cast<uint16_t>(port);
    return true;
}

bool image_form_of(const std::string& path, ImageForm& form) {
    if (path == kStandardOutput) {
        form = ImageForm::png;
        return true;
    }
    const size_t dot = path.rfind('.'), separator = path.find_last_of("\\/");
    if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return false;
    std::string extension = path.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::pair<const char*, ImageForm> kForms[] = {
        {"png", ImageForm::png}, {"jpg", ImageForm::jpeg},  {"jpeg", ImageForm::jpeg},
        {"raw", ImageForm::raw}, {"bgra", ImageForm::bgra},
    };
    for (const auto& [name, known] : kForms) {
        if (extension != name) continue;
        form = known;
        return true;
    }
    return false;
}

double threshold_value(const std::string& text) {
    double value = 0.9;
    parse_threshold(text, value);
    return value;
}

double factor_value(const std::string& text) {
    double value = 1;
    parse_factor(text, value);
    return value;
}

bool takes_display(const Command& command) {
    for (const char* flag : command.optional)
        if (std::string(flag) == "--display") return true;
    return false;
}

const Grammar& vexa_grammar() {
    static const Grammar grammar = make_grammar();
    return grammar;
}

}  // namespace vexa_cli
