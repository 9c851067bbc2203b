#include "script.h"

#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "commands.h"
#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::CommandLine;
using vexa_tools::UsageError;

namespace {

// The error message for sleep in read_script spells this limit out as 3600, so the two must change
// together.
constexpr double kLongestPause = 3600.0;

// Bytes outside ASCII fail each test, so script_word quotes a word that holds them.
bool safe_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string("-_.,:/+=@%").find(c) != std::string::npos;
}

// The line's words as a POSIX shell splits them, or an empty error.
std::vector<std::string> split_words(const std::string& line, std::string& error) {
    std::vector<std::string> words;
    std::string word;
    // Kept apart from word.empty() so that '' still counts as a word, an empty one.
    bool in_word = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // Counting the carriage return as a blank lets files with CRLF line ends through.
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
            // Leaves i on the closing quote, which the loop's ++i then steps over. Text right
            // after it joins the same word, which is how 'it'\''s' reads back as it's.
            i = end;
        } else if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) {
                    error = "a double quote that is not closed";
                    return {};
                }
                if (line[i] == '"') break;
                // Inside double quotes a backslash escapes only these four characters; before any
                // other it stays in the word, so "a\n" keeps both the backslash and the n.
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

// "1.25": seconds, from 0 to kLongestPause; false for anything else.
bool parse_seconds(const std::string& text, double& seconds) {
    // The character set keeps out signs, exponents, hex, inf and nan, which strtod would take.
    // Forms such as "5." and ".5" pass.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos ||
        text.find('.') != text.rfind('.') || text == ".")
        return false;
    seconds = std::strtod(text.c_str(), nullptr);
    return seconds <= kLongestPause;
}

bool input_verb(Verb verb) {
    switch (verb) {
        case Verb::tap:
        case Verb::long_press:
        case Verb::swipe:
        case Verb::pinch:
        case Verb::touch_down:
        case Verb::touch_up:
        case Verb::finger_down:
        case Verb::finger_up:
        case Verb::key_down:
        case Verb::key_up:
        case Verb::key_press:
        case Verb::text:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string script_word(const std::string& word) {
    // An empty word must be quoted too, or it would vanish when the line is split again.
    bool safe = !word.empty();
    for (char c : word) safe = safe && safe_character(c);
    if (safe) return word;
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again.
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

ScriptRecorder::ScriptRecorder(std::vector<std::string> notes) : notes_(std::move(notes)) {}

void ScriptRecorder::add(const std::vector<std::string>& words) {
    std::lock_guard<std::mutex> hold(lock_);
    steps_.push_back({std::chrono::steady_clock::now(), words});
}

bool ScriptRecorder::make_last_a_tap() {
    std::lock_guard<std::mutex> hold(lock_);
    if (steps_.empty()) return false;
    std::vector<std::string>& words = steps_.back().words;
    if (words.size() < 4 || words[0] != "touch" || words[1] != "down") return false;
    words.erase(words.begin());
    words[0] = "tap";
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
                std::chrono::duration_cast<std::chrono::milliseconds>(steps_[i].at - steps_[i - 1].at)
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

std::vector<ScriptStep> read_script(const std::string& text, const std::string& source, double speed) {
    std::vector<ScriptStep> steps;
    double pause_seconds = 0;
    int number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        const std::string where = source + " line " + std::to_string(number) + ": ";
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
        if (!command.command() || !input_verb(verb_of(*command.command())))
            throw UsageError(
                where + "vexa play runs input commands only (tap, swipe, touch, key, text and the like)");
        if (command.has("--install") || command.has("--index"))
            throw UsageError(where + "a script's steps go to the instance vexa play connects to; drop " +
                             (command.has("--install") ? "--install" : "--index"));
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
            // The pause starts when the previous command returns, so the time run takes comes on
            // top of it.
            std::this_thread::sleep_for(std::chrono::duration<double>(step.pause_seconds));
            run(step.command);
            ++done;
        }
    } catch (...) {
        release_all();
        throw;
    }
    return done;
}

}  // namespace vexa_cli
