#include "script.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::CommandLine;
using vexa_tools::Exit;
using vexa_tools::UsageError;

namespace {

constexpr double kLongestPause = 3600.0;

bool safe_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("-_.,:/+=@%").find(c) != std::string::npos;
}

// The line's words as a POSIX shell splits them, or an empty error.
std::vector<std::string> split_words(const std::string& line, std::string& error) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            const size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) {
                error = "a single quote that is not closed";
                return {};
            }
            word += line.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) {
                    error = "a double quote that is not closed";
                    return {};
                }
                if (line[i] == '"') break;
                if (line[i] == '\\' && i + 1 < line.size() &&
                    std::string("\"\\$`").find(line[i + 1]) != std::string::npos)
                    ++i;
                word += line[i];
            }
        } else if (c == '\\') {
            if (i + 1 >= line.size()) {
                error = "a backslash at the end of the line";
                return {};
            }
            word += line[++i];
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

// Where the first byte that is not part of UTF-8 text is, or npos.
size_t first_invalid_utf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (length == 0 || i + length > text.size()) return i;
        uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (size_t j = 1; j < length; ++j) {
            const unsigned char next = static_cast<unsigned char>(text[i + j]);
            if ((next >> 6) != 2) return i;
            code = code << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and codes past U+10FFFF are no UTF-8.
        static const uint32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kLowest[length] || (code >= 0xD800 && code < 0xE000) || code > 0x10FFFF) return i;
        i += length;
    }
    return std::string::npos;
}

// "1.25": seconds, from 0 to kLongestPause; false for anything else.
bool parse_seconds(const std::string& text, double& seconds) {
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".")
        return false;
    seconds = std::strtod(text.c_str(), nullptr);
    return seconds <= kLongestPause;
}

// The command's name in vexa's table ("wait change").
std::string command_name(Verb verb) {
    for (const vexa_tools::Command& command : vexa_grammar().commands)
        if (verb_of(command) == verb) return command.name;
    return std::string();
}

const PlayCommand* play_command(Verb verb) {
    for (const PlayCommand& row : play_commands())
        if (row.verb == verb) return &row;
    return nullptr;
}

// "tap, long-press, ..., wait settle": what a step may be.
std::string play_command_names() {
    std::string names;
    for (const PlayCommand& row : play_commands())
        names += (names.empty() ? "" : ", ") + command_name(row.verb);
    return names;
}

}  // namespace

const std::vector<PlayCommand>& play_commands() {
    static const std::vector<PlayCommand> rows = {
        {Verb::tap, false},       {Verb::long_press, false},  {Verb::swipe, false},
        {Verb::pinch, false},     {Verb::touch_down, false},  {Verb::touch_up, false},
        {Verb::drag, false},      {Verb::finger_down, false}, {Verb::finger_up, false},
        {Verb::key_down, false},  {Verb::key_up, false},      {Verb::key_press, false},
        {Verb::text, false},      {Verb::wait_change, true},  {Verb::wait_settle, true},
        {Verb::wait_image, true}, {Verb::tap_image, false},
    };
    return rows;
}

std::string script_word(const std::string& word) {
    bool safe = !word.empty();
    for (char c : word) safe = safe && safe_character(c);
    if (safe) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

ScriptRecorder::ScriptRecorder(std::vector<std::string> notes) : notes_(std::move(notes)) {}

void ScriptRecorder::add(const std::vector<std::string>& words) {
    std::lock_guard<std::mutex> hold(lock_);
    if (words.size() == 2 && words[0] == "text" && !steps_.empty() && steps_.back().words.size() == 2 &&
        steps_.back().words[0] == "text") {
        steps_.back().words[1] += words[1];
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    steps_.push_back({now, words, now});
}

void ScriptRecorder::add_wait(const std::vector<std::string>& words) {
    std::lock_guard<std::mutex> hold(lock_);
    const auto now = std::chrono::steady_clock::now();
    steps_.push_back({steps_.empty() ? now : steps_.back().ended, words, now});
}

namespace {

bool is_touch_down(const std::vector<std::string>& words) {
    return words.size() >= 4 && words[0] == "touch" && words[1] == "down";
}

// Whole milliseconds from a to b, at most a drag step's longest.
long long ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
    return (std::min)(ms, static_cast<long long>(kLongestDragStepMs));
}

}  // namespace

bool ScriptRecorder::end_touch() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(lock_);
    size_t first = steps_.size();
    while (first > 0 && is_touch_down(steps_[first - 1].words)) --first;
    if (first == steps_.size()) return false;
    const std::vector<std::string>& press = steps_[first].words;
    // The words after X Y: the display.
    const std::vector<std::string> display(press.begin() + 4, press.end());
    std::vector<std::string> words;
    if (first + 1 == steps_.size()) {
        words = {"tap", press[2], press[3]};
    } else {
        words = {"drag", press[2] + "," + press[3]};
        for (size_t i = first + 1; i < steps_.size(); ++i)
            words.push_back(std::to_string(ms_between(steps_[i - 1].at, steps_[i].at)) + ":" +
                            steps_[i].words[2] + "," + steps_[i].words[3]);
        const std::vector<std::string>& last = steps_.back().words;
        const long long held = ms_between(steps_.back().at, now);
        if (held > 0) words.push_back(std::to_string(held) + ":" + last[2] + "," + last[3]);
    }
    words.insert(words.end(), display.begin(), display.end());
    const auto at = steps_[first].at;
    const bool drag = words[0] == "drag";
    steps_.resize(first);
    steps_.push_back({at, std::move(words), drag ? now : at});
    return true;
}

size_t ScriptRecorder::commands() const {
    std::lock_guard<std::mutex> hold(lock_);
    return steps_.size();
}

std::string ScriptRecorder::text() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text;
    for (const std::string& note : notes_) text += "# " + note + "\n";
    for (size_t i = 0; i < steps_.size(); ++i) {
        if (i > 0) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(steps_[i].at - steps_[i - 1].ended)
                    .count();
            if (ms > 0) {
                char pause[32];
                std::snprintf(pause, sizeof pause, "sleep %lld.%03lld\n", static_cast<long long>(ms / 1000),
                              static_cast<long long>(ms % 1000));
                text += pause;
            }
        }
        text += "vexa";
        for (const std::string& word : steps_[i].words) text += " " + script_word(word);
        text += "\n";
    }
    return text;
}

std::vector<ScriptStep> read_script(const std::string& text, const std::string& source, double speed,
                                    const std::string& wait_timeout) {
    std::vector<ScriptStep> steps;
    double pause_seconds = 0;
    int number = 0;
    if (text.size() >= 2 &&
        ((text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF')))
        throw UsageError(source + " is UTF-16 text; a script is UTF-8 text: save it as UTF-8");
    const size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    for (size_t start = bom; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const std::string where = source + " line " + std::to_string(number) + ": ";
        const size_t bad = first_invalid_utf8(line);
        if (bad != std::string::npos) {
            char byte[8];
            std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(line[bad]));
            throw UsageError(where + "byte " + byte + " at column " + std::to_string(bad + 1) +
                             " is not UTF-8; a script is UTF-8 text");
        }
        std::string error;
        std::vector<std::string> words = split_words(line, error);
        if (!error.empty()) throw UsageError(where + error);
        if (words.empty() || words[0][0] == '#') continue;
        if (words[0] == "sleep") {
            double seconds = 0;
            if (words.size() != 2 || !parse_seconds(words[1], seconds))
                throw UsageError(where +
                                 "sleep takes one number of seconds, from 0 to 3600, such as sleep 0.25");
            pause_seconds += seconds / speed;
            continue;
        }
        if (words[0] != "vexa")
            throw UsageError(where +
                             "a step is \"vexa COMMAND ...\", \"sleep SECONDS\" or a note after #, not " +
                             vexa_tools::quoted_word(words[0]));
        words.erase(words.begin());
        CommandLine command;
        try {
            command = parse_command_line(vexa_grammar(), words);
        } catch (const UsageError& failure) {
            throw UsageError(where + failure.what(), failure.usage);
        }
        const PlayCommand* kind = command.command() ? play_command(verb_of(*command.command())) : nullptr;
        if (!kind)
            throw UsageError(where + "vexa play does not run " +
                             (command.command() ? std::string(command.command()->name) : words[0]) +
                             "; a step is one of " + play_command_names());
        if (command.has("--install") || command.has("--index"))
            throw UsageError(where + "a script's steps go to the instance vexa play connects to; drop " +
                             (command.has("--install") ? "--install" : "--index"));
        // The run's own options, which a step would be read to give itself;
        // but a wait's --timeout is how long it waits.
        for (const std::string run_option : {"--timeout", "--quiet"}) {
            const bool timeout = run_option == "--timeout";
            if (!command.has(run_option) || (timeout && kind->waits)) continue;
            throw UsageError(where + "a script's " + (timeout ? "input steps" : "steps") + " run with the " +
                             run_option + " of vexa play; drop it here and give it to vexa play (vexa " +
                             run_option + (timeout ? " S" : "") + " play FILE)" +
                             (timeout ? "; a wait step may have its own" : ""));
        }
        if (kind->waits && !command.has("--timeout")) {
            words.insert(words.begin(), {"--timeout", wait_timeout});
            command = parse_command_line(vexa_grammar(), words);
        }
        steps.push_back({number, pause_seconds, std::move(command)});
        pause_seconds = 0;
    }
    return steps;
}

size_t play_script(const std::vector<ScriptStep>& steps, const std::function<void(const CommandLine&)>& run,
                   const std::function<void()>& release_all) {
    size_t done = 0;
    try {
        for (const ScriptStep& step : steps) {
            std::this_thread::sleep_for(std::chrono::duration<double>(step.pause_seconds));
            const std::string named =
                "play: line " + std::to_string(step.line) + ": " + step.command.command()->name + ": ";
            try {
                run(step.command);
            } catch (const UsageError& failure) {
                throw UsageError(named + failure.what(), failure.usage);
            } catch (const Exit& failure) {
                throw Exit(failure.code, named + failure.what());
            }
            ++done;
        }
    } catch (...) {
        release_all();
        throw;
    }
    return done;
}

}  // namespace vexa_cli
