// The command lines of vexa and vexa-sim, read from tables: every option and
// every command is one row, and the parser, its messages and the usage text
// all read the rows. Platform-free, so the rows' behaviour is tested
// in-process; words are UTF-8.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexa_tools {

// A command line that cannot be run: the tool says why, points to --help and
// exits 2 without doing anything.
struct UsageError : std::runtime_error {
    explicit UsageError(const std::string& message, std::string usage = std::string())
        : std::runtime_error(message), usage(std::move(usage)) {}
    // The usage of the command concerned ("tap X Y [--display D]"), or empty.
    std::string usage;
};

// What a value must be: an option's value or a command's argument.
struct Rule {
    enum class Kind { text, path, number, choice, check };
    Kind kind = Kind::text;
    // number: the limits; below `checked_low` a value is refused unless the
    // grammar's unchecked switch is given.
    int32_t low = std::numeric_limits<int32_t>::min();
    int32_t high = std::numeric_limits<int32_t>::max();
    int32_t checked_low = std::numeric_limits<int32_t>::min();
    std::vector<std::string> choices;
    // number: names that stand for numbers ("enter" for 66), taken wherever
    // a number is; `names_are` says what they name in messages ("a key name").
    std::vector<std::pair<std::string, int32_t>> names;
    const char* names_are = nullptr;
    // check: empty for a good value, otherwise what the value must be
    // ("WIDTHxHEIGHT, such as 540x960").
    std::string (*check)(const std::string& value) = nullptr;

    static Rule text();  // anything, an empty word too
    static Rule path();  // any word but an empty one
    static Rule number(int32_t low, int32_t high);
    // Any whole number; one below `checked_low` only with the unchecked switch.
    static Rule number_checked_from(int32_t checked_low);
    // A number_checked_from that also takes the names for their numbers.
    static Rule number_or_name(int32_t checked_low, std::vector<std::pair<std::string, int32_t>> names,
                               const char* names_are);
    static Rule choice(std::vector<std::string> choices);
    static Rule checked_by(std::string (*check)(const std::string& value));
};

struct Option {
    enum class Scope {
        global,   // every command takes it
        command,  // the commands that list it take it
        info,     // --help, --version: answers instead of running a command
    };
    const char* flag;   // "--install"
    const char* alias;  // another spelling ("-h"), or null
    const char* value;  // the value's name in the usage ("DIR"); null for a switch
    Rule rule;
    const char* help;
    Scope scope;
    // The value when the option is not given, or null; a command's own
    // fallback comes first.
    const char* fallback = nullptr;
};

struct Argument {
    const char* name;  // "X"
    Rule rule;
    bool optional = false;  // only the last arguments may be
    bool repeats = false;   // the last argument only: given once or more ("STEP...")
};

// A command named by one or two words ("tap", "key press"), or, for a tool
// without command words, a form of its command line selected by a switch
// ("--stop"); the form named "" is the one without such a switch.
struct Command {
    const char* name;
    std::vector<Argument> arguments;
    std::vector<const char*> required;             // options it needs
    std::vector<const char*> optional;             // options it takes besides the global ones
    std::map<std::string, std::string> fallbacks;  // its own option values when they are not given
    const char* help;
    int id;  // the tool's own tag for it
};

struct Grammar {
    const char* tool;    // "vexa"
    bool command_words;  // commands are words (vexa), or forms selected by a switch (vexa-sim)
    std::vector<Option> options;
    std::vector<Command> commands;
    // The switch that lets numbers below their checked limit through, or null.
    const char* unchecked = nullptr;
    // Lines that end the usage text.
    std::vector<std::string> notes;
};

// A command line, parsed and checked against its grammar.
class CommandLine {
public:
    // --help, -h or --version: the command is null.
    bool has(const std::string& flag) const { return options_.count(flag) != 0; }
    const Command* command() const { return command_; }
    const std::vector<std::string>& arguments() const { return arguments_; }
    // The option's value: as given, or the command's fallback, or the
    // option's; empty when there is none.
    std::string value(const std::string& flag) const;
    // value(flag) as the number its rule has checked.
    int32_t number(const std::string& flag) const;
    // The argument as the number its rule has checked, a name as its number.
    int32_t argument_number(size_t index) const;

private:
    friend CommandLine parse_command_line(const Grammar& grammar, const std::vector<std::string>& words);
    const Grammar* grammar_ = nullptr;
    const Command* command_ = nullptr;
    std::map<std::string, std::string> options_;  // by the option's flag
    std::vector<std::string> arguments_;
};

// Throws UsageError for a line that does not fit the grammar. --help or -h
// anywhere before "--" answers whatever else the line holds.
CommandLine parse_command_line(const Grammar& grammar, const std::vector<std::string>& words);

// The text --help prints.
std::string usage_text(const Grammar& grammar);

// The command with its arguments and options, as the usage shows it.
std::string command_usage(const Grammar& grammar, const Command& command);

// What the tool prints for a usage error: the message, the command's usage
// when there is one, and a pointer to --help; at most three lines.
std::string usage_error_text(const Grammar& grammar, const UsageError& error);

// 'word', its control characters written as \n or \xNN, so that a message
// stays one line.
std::string quoted_word(const std::string& word);

// The word among `candidates` that `word` most likely meant, or empty.
std::string closest_word(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace vexa_tools
