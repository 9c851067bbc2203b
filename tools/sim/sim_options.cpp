#include "sim_options.h"

#include "hang.h"

namespace vexa_sim {

namespace {

using vexa_tools::Command;
using vexa_tools::Grammar;
using vexa_tools::Option;
using vexa_tools::Rule;
using Scope = Option::Scope;

constexpr int32_t kLargestSide = 8192;

bool side(const std::string& digits, int32_t& value) {
    // Four digits at most keep the sum at 9999 or less, so it cannot overflow; the range test at
    // the end then refuses 8193 to 9999. Leading zeros pass within that length, so 0540 is 540.
    if (digits.empty() || digits.size() > 4) return false;
    value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= kLargestSide;
}

// Returns an empty string when the size is good, otherwise a description of what is expected.
std::string check_size(const std::string& text) {
    int32_t width = 0, height = 0;
    if (parse_size(text, width, height)) return std::string();
    return "WIDTHxHEIGHT, each from 1 to " + std::to_string(kLargestSide) + ", such as 540x960";
}

std::string check_turn(const std::string& text) {
    int32_t after_ms = 0, degrees = 0;
    if (parse_turn(text, after_ms, degrees)) return std::string();
    return "MS:DEG, MS from 0 to 86400000 and DEG 0, 90, 180 or 270, such as 2000:90";
}

Grammar make_grammar() {
    Grammar grammar;
    grammar.tool = "vexa-sim";
    grammar.command_words = false;
    grammar.options = {
        {"--install", nullptr, "DIR", Rule::path(),
         "the install directory to lay out and serve (made if missing)", Scope::command},
        {"--instances", nullptr, "N", Rule::number(1, kMaxInstances), "serve instances 0 to N-1",
         Scope::command, "1"},
        {"--instance", nullptr, "N", Rule::number(0, kMaxInstances - 1),
         "serve instance N alone, as the Nth of DIR (its folder, name and endpoints), so that another "
         "vexa-sim "
         "can serve DIR's other instances; stop it with --stop and the same --instance",
         Scope::command},
        {"--size", nullptr, "WxH", Rule::checked_by(check_size), "the display's width and height in pixels",
         Scope::command, "540x960"},
        {"--rotation", nullptr, "DEG", Rule::choice({"0", "90", "180", "270"}),
         "the display's rotation: 0, 90, 180 or 270 degrees", Scope::command, "0"},
        {"--rotate-after", nullptr, "MS:DEG", Rule::checked_by(check_turn),
         "MS milliseconds after it starts serving, every display turns to DEG degrees, as a game turns "
         "it: a quarter turn swaps its width and height",
         Scope::command},
        {"--apps", nullptr, "FILE", Rule::path(),
         "lines \"package display\" for display lookups (default: com.android.launcher 0, com.example.app 0, "
         "com.example.second 1)",
         Scope::command},
        {"--hang-on", nullptr, "KIND", Rule::choice(hang_names()),
         "take every request of KIND and answer none until stopped: capture, input, text or lookup",
         Scope::command},
        {"--hang-instance", nullptr, "N", Rule::number(0, kMaxInstances - 1),
         "only instance N hangs as --hang-on says; the others answer", Scope::command},
        {"--refuse-input-display", nullptr, "N", Rule::number(0, kMaxDisplays - 1),
         "refuse every input for display N, though its frames are drawn", Scope::command},
        {"--settle-after-input", nullptr, "MS", Rule::number(1, 3600000),
         "the picture moves only for MS milliseconds after each touch, key or text, then stays still "
         "(without it, it moves at every capture)",
         Scope::command},
        {"--displays", nullptr, "N", Rule::number(1, kMaxDisplays),
         "each instance has displays 0 to N-1, all of one size; a capture of, or input for, any other is "
         "refused",
         Scope::command, "2"},
        {"--frame-lines", nullptr, nullptr, Rule::text(),
         "a line for every frame drawn (without it, a count of the frames every 5 s)", Scope::command},
        {"--no-mark", nullptr, nullptr, Rule::text(),
         "leave out the frame mark, the two pixels at the right end of every row", Scope::command},
        {"--stop", nullptr, nullptr, Rule::text(),
         "stop the simulator serving DIR, and wait until it has gone", Scope::command},
        {"--help", "-h", nullptr, Rule::text(), "print this text and exit", Scope::info},
        {"--version", nullptr, nullptr, Rule::text(), "print vexa-sim's version and exit", Scope::info},
    };
    grammar.commands = {
        Command{"",
                {},
                {"--install"},
                {"--instances", "--instance", "--size", "--rotation", "--rotate-after", "--displays",
                 "--apps", "--hang-on", "--hang-instance", "--refuse-input-display", "--settle-after-input",
                 "--frame-lines", "--no-mark"},
                {},
                "serve the instances' services until Ctrl-C or vexa-sim --stop",
                0},
        Command{"--stop",
                {},
                {"--install"},
                {"--instance"},
                {},
                "stop the simulator serving DIR (or its instance N)",
                1},
    };
    grammar.notes = {
        "--option=value is --option value.",
        "exit codes: 0 done, 1 failed (the line before says why), 2 usage",
    };
    return grammar;
}

}  // namespace

const Grammar& sim_grammar() {
    // Built on the first call and kept until the program ends, so callers may hold the reference.
    static const Grammar grammar = make_grammar();
    return grammar;
}

bool parse_size(const std::string& text, int32_t& width, int32_t& height) {
    const size_t x = text.find('x');
    // The split is at the first lowercase x, so 540x960 gives 540 and 960, while 5x6x7 fails
    // because 6x7 is not all digits. When false is returned, width may already have been changed.
    return x != std::string::npos && side(text.substr(0, x), width) && side(text.substr(x + 1), height);
}

bool parse_turn(const std::string& text, int32_t& after_ms, int32_t& degrees) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 8) return false;
    int64_t ms = 0;
    for (char c : text.substr(0, colon)) {
        if (c < '0' || c > '9') return false;
        ms = ms * 10 + (c - '0');
    }
    const std::string turn = text.substr(colon + 1);
    if (ms > 86400000 || (turn != "0" && turn != "90" && turn != "180" && turn != "270")) return false;
    after_ms = static_cast<int32_t>(ms);
    degrees = std::stoi(turn);
    return true;
}

}  // namespace vexa_sim
