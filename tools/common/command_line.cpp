#include "command_line.h"

#include <algorithm>
#include <cctype>

#include "grammar_rows.h"

namespace vexa_tools {

namespace {

// These two bounds also stand for "no limit": range_text leaves the numbers out when a rule spans
// both.
constexpr int32_t kMinimum = std::numeric_limits<int32_t>::min();
constexpr int32_t kMaximum = std::numeric_limits<int32_t>::max();

// Splits at spaces only. Leading, trailing and doubled spaces give no empty words, so "key  down"
// becomes "key" and "down".
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// "a", "a or b", "a, b or c".
std::string one_of(const std::vector<std::string>& words) {
    std::string text;
    for (size_t i = 0; i < words.size(); ++i)
        text += (i == 0 ? "" : i + 1 == words.size() ? " or " : ", ") + words[i];
    return text;
}

// "-5" counts as a plain word, so negative numbers can be arguments, and so does a lone "-". "--"
// does count as an option; parse_options picks it out next. The cast is needed because isdigit is
// undefined for negative char values.
bool looks_like_option(const std::string& word) {
    return word.size() > 1 && word[0] == '-' && !std::isdigit(static_cast<unsigned char>(word[1]));
}

// A whole decimal number: an optional minus sign and digits, nothing else.
bool whole_number(const std::string& text, int64_t& value) {
    // A lone "-" keeps i at 0 and then fails the digit test; an empty text fails on the next line.
    size_t i = text.size() > 1 && text[0] == '-' ? 1 : 0;
    // At most 18 digits, leading zeros included, so the sum below cannot overflow int64_t. Callers
    // compare the value with their own narrower range afterwards.
    if (i == text.size() || text.size() - i > 18) return false;
    value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
        value = value * 10 + (text[i] - '0');
    }
    // Reading text[0] is fine here, since an empty text has already returned false.
    if (text[0] == '-') value = -value;
    return true;
}

// A whole decimal number of any length: an optional minus sign and digits.
bool all_digits(const std::string& text) {
    const size_t start = text.size() > 1 && text[0] == '-' ? 1 : 0;
    return start < text.size() && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(start), text.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
}

std::string range_text(int32_t low, int32_t high) {
    if (low == kMinimum && high == kMaximum) return "a whole number";
    return "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
}

// Declared ahead of its body because check_value uses it.
std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates);

// The number that `text` names among the rule's names, if it is one.
const std::pair<std::string, int32_t>* named_number(const Rule& rule, const std::string& text) {
    for (const auto& entry : rule.names)
        if (entry.first == text) return &entry;
    return nullptr;
}

// Throws when `text` breaks the rule's hard limits; `name` is what the
// message calls the value.
void check_value(const std::string& name, const Rule& rule, const std::string& text) {
    switch (rule.kind) {
        case Rule::Kind::text:
            return;
        case Rule::Kind::path:
            if (text.empty()) throw UsageError(name + " must be a path, not an empty word");
            return;
        case Rule::Kind::number: {
            int64_t value = 0;
            if (named_number(rule, text)) return;
            if (whole_number(text, value) && value >= rule.low && value <= rule.high) return;
            if (all_digits(text) && rule.low == kMinimum && rule.high == kMaximum) {
                // A whole number beyond 32 bits, where the message would
                // name no range: the range that takes numbers, the checked
                // one for a number too large.
                const int32_t low = text[0] == '-' ? rule.low : rule.checked_low;
                throw UsageError(name + " " + text + " is out of range (" + std::to_string(low) + " to " +
                                 std::to_string(rule.high) + ")");
            }
            if (rule.names.empty())
                throw UsageError(name + " must be " + range_text(rule.low, rule.high) + ", not " +
                                 quoted_word(text));
            std::vector<std::string> names;
            for (const auto& entry : rule.names) names.push_back(entry.first);
            throw UsageError(name + " must be " + range_text(rule.low, rule.high) + " or " + rule.names_are +
                             ", not " + quoted_word(text) + did_you_mean(text, names));
        }
        case Rule::Kind::choice:
            if (std::find(rule.choices.begin(), rule.choices.end(), text) == rule.choices.end())
                throw UsageError(name + " must be " + one_of(rule.choices) + ", not " + quoted_word(text));
            return;
        case Rule::Kind::check: {
            const std::string wanted = rule.check(text);
            if (!wanted.empty()) throw UsageError(name + " must be " + wanted + ", not " + quoted_word(text));
            return;
        }
    }
}

// Throws when a number that passed its hard limits is below its checked one
// and the unchecked switch is not given.
void check_limit(const Grammar& grammar, const CommandLine& line, const std::string& name, const Rule& rule,
                 const std::string& text) {
    // Names pass, and so does text that is no number: check_value has already judged it. With a
    // checked low of 0, "-5" gets past check_value and stops here, while "0" returns.
    int64_t value = 0;
    if (rule.kind != Rule::Kind::number || named_number(rule, text) || !whole_number(text, value) ||
        value >= rule.checked_low)
        return;
    // The switch may stand anywhere among the words, so this must run after all options are
    // parsed.
    if (grammar.unchecked && line.has(grammar.unchecked)) return;
    std::string message =
        name + " must be " + range_text(rule.checked_low, rule.high) + ", not " + quoted_word(text);
    if (grammar.unchecked) message += std::string(" (pass ") + grammar.unchecked + " to send it anyway)";
    throw UsageError(message);
}

// The lists hold C strings, but comparing each with a std::string compares the characters, not the
// pointers.
bool takes(const Command& command, const std::string& flag) {
    return std::count(command.required.begin(), command.required.end(), flag) +
               std::count(command.optional.begin(), command.optional.end(), flag) >
           0;
}

// What messages call a command: its name, or for the form without a
// selecting switch, the tool.
std::string command_title(const Grammar& grammar, const Command& command) {
    return *command.name ? command.name : grammar.tool;
}

// Folds case and underscores so that they cost no edits in closest_word: "Key_Down" and "key-down"
// become the same.
std::string lower_with_dashes(const std::string& word) {
    std::string folded = word;
    for (char& c : folded)
        c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded;
}

// Edits (an insertion, a removal, a change or two neighbours swapped) from
// a to b.
size_t edits_between(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits from the first i letters of a to the first j letters of b.
    // Row and column 0 are pure insertions or removals, and the answer is the last cell.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            // Two swapped neighbours cost one edit instead of two: for "tpa" and "tap", d[3][3] is
            // d[1][1] + 1 = 1. The test on i and j keeps the indexes from going below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string meant = closest_word(word, candidates);
    return meant.empty() ? std::string() : "; did you mean " + meant + "?";
}

// Fills `options` by each option's main flag, whichever spelling was used, and `plain` with the
// other words in order. Values are checked here against their hard limits, before the command is
// known, so these errors carry no usage line.
void parse_options(const Grammar& grammar, const std::vector<std::string>& words,
                   std::map<std::string, std::string>& options, std::vector<std::string>& plain) {
    bool options_end = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (options_end || !looks_like_option(word)) {
            plain.push_back(word);
            continue;
        }
        if (word == "--") {
            // From here on each word is plain, even one that starts with a dash. The "--" itself
            // is dropped.
            options_end = true;
            continue;
        }
        const size_t equals = word.find('=');
        // Without an "=", `equals` is npos and substr gives the whole word. Only the first "="
        // splits, so "--x=a=b" has the value "a=b".
        const std::string spelling = word.substr(0, equals);
        const Option* option = find_option(grammar, spelling);
        if (!option) {
            std::vector<std::string> flags;
            for (const Option& known : grammar.options) flags.push_back(known.flag);
            throw UsageError("unknown option " + quoted_word(spelling) + did_you_mean(spelling, flags));
        }
        std::string value;
        if (!option->value) {
            if (equals != std::string::npos) throw UsageError(std::string(option->flag) + " takes no value");
        } else if (equals != std::string::npos) {
            value = word.substr(equals + 1);
        } else if (i + 1 < words.size()) {
            // The next word is the value whatever it looks like, so a value may begin with a dash.
            // Advancing i keeps it from being read again as a word of its own.
            value = words[++i];
        } else {
            throw UsageError(std::string(option->flag) + " needs a value (" + option->value + ")");
        }
        // The key is the main flag, so an alias and its long spelling together also count as
        // twice.
        if (options.count(option->flag)) throw UsageError(std::string(option->flag) + " is given twice");
        if (option->value) check_value(option->flag, option->rule, value);
        // A switch without a value is stored with an empty string; its presence in the map is what
        // counts.
        options[option->flag] = value;
    }
}

// Matches one or two leading words and sets `used` to how many the name took, so the caller can
// treat the rest as arguments. `words` must not be empty, and each command in the grammar needs a
// name here.
const Command& find_word_command(const Grammar& grammar, const std::vector<std::string>& words,
                                 size_t& used) {
    const std::string& first = words[0];
    const std::string second = words.size() > 1 ? words[1] : std::string();
    std::vector<std::string> firsts, seconds;
    for (const Command& command : grammar.commands) {
        std::vector<std::string> name = split_words(command.name);
        // Each first word is kept once, so commands that share it, such as "key down" and "key
        // up", put one candidate in the list.
        if (std::find(firsts.begin(), firsts.end(), name[0]) == firsts.end()) firsts.push_back(name[0]);
        if (name[0] != first) continue;
        if (name.size() == 1) {
            used = 1;
            return command;
        }
        if (name[1] == second) {
            used = 2;
            return command;
        }
        // Reached only when the first word fits but the second does not. A non-empty `seconds`
        // therefore means the user began a known command, and the message lists what may follow
        // it.
        seconds.push_back(name[1]);
    }
    if (seconds.empty())
        throw UsageError("unknown command " + quoted_word(first) + did_you_mean(first, firsts));
    std::string message = first + " needs " + one_of(seconds);
    if (words.size() > 1) message += ", not " + quoted_word(second) + did_you_mean(second, seconds);
    throw UsageError(message);
}

// For tools whose forms are chosen by a switch: a form's name is its flag. The first form in
// grammar order whose switch was given wins, and the nameless one serves only when none was,
// wherever it stands in the list.
const Command& find_form(const Grammar& grammar, const std::map<std::string, std::string>& options) {
    const Command* plain = nullptr;
    for (const Command& form : grammar.commands) {
        if (!*form.name)
            plain = &form;
        else if (options.count(form.name))
            return form;
    }
    if (!plain) throw std::logic_error(std::string(grammar.tool) + " has no form without a switch");
    return *plain;
}

void check_arguments(const Grammar& grammar, const Command& command, const std::vector<std::string>& given) {
    const std::string usage = std::string(grammar.tool) + " " + command_usage(grammar, command);
    size_t needed = 0;
    for (const Argument& argument : command.arguments) needed += argument.optional ? 0 : 1;
    if (given.size() < needed) {
        std::string names;
        for (const Argument& argument : command.arguments)
            names += std::string(names.empty() ? "" : " ") + (argument.optional ? "[" : "") + argument.name +
                     (argument.repeats ? "..." : "") + (argument.optional ? "]" : "");
        throw UsageError(std::string(command.name) + " needs " + names, usage);
    }
    // Only the last argument is looked at, so a repeating one must come last in the grammar.
    const bool repeats = !command.arguments.empty() && command.arguments.back().repeats;
    if (given.size() > command.arguments.size() && !repeats) {
        std::string shape = command.name;
        for (const Argument& argument : command.arguments) shape += std::string(" ") + argument.name;
        const std::string& extra = given[command.arguments.size()];
        if (!grammar.command_words) throw UsageError("unexpected argument " + quoted_word(extra), usage);
        throw UsageError("unexpected argument " + quoted_word(extra) + " (" + shape + ")", usage);
    }
    for (size_t i = 0; i < given.size(); ++i) {
        // Words beyond the last argument are held to its rule: with two arguments, the second
        // repeating, words 1, 2 and 3 all use index 1. The subtraction cannot wrap, because a word
        // given to a command without arguments has already thrown.
        const Argument& argument = command.arguments[(std::min)(i, command.arguments.size() - 1)];
        try {
            check_value(argument.name, argument.rule, given[i]);
        } catch (const UsageError& error) {
            // check_value knows nothing of the command, so its message is thrown again with the
            // usage line added.
            throw UsageError(error.what(), usage);
        }
    }
}

void check_options(const Grammar& grammar, const Command& command,
                   const std::map<std::string, std::string>& options) {
    const std::string usage = std::string(grammar.tool) + " " + command_usage(grammar, command);
    // An option passes when it is global, listed by the command, or the very switch that selected
    // this form. A second form's switch is therefore refused unless the chosen form lists it.
    for (const auto& given : options) {
        const Option& option = option_row(grammar, given.first);
        if (option.scope == Option::Scope::global || takes(command, given.first) ||
            given.first == command.name)
            continue;
        if (is_info(option)) throw UsageError(given.first + " takes no command", usage);
        std::vector<std::string> users;  // by their first word: "key", not "key down"
        for (const Command& other : grammar.commands) {
            // Nameless forms are left out, as they have no word to show in the list.
            if (!*other.name || !takes(other, given.first)) continue;
            std::string first = split_words(other.name)[0];
            if (std::find(users.begin(), users.end(), first) == users.end()) users.push_back(first);
        }
        std::string list;
        for (const std::string& user : users) list += (list.empty() ? "" : ", ") + user;
        throw UsageError(given.first + " does not apply to " + command_title(grammar, command) +
                             (list.empty() ? "" : " (only to " + list + ")"),
                         usage);
    }
    // Checked after the loop above, so an option that does not belong is reported before one that
    // is lacking.
    for (const char* flag : command.required)
        if (!options.count(flag))
            throw UsageError(
                command_title(grammar, command) + " needs " + option_shape(option_row(grammar, flag)), usage);
}

}  // namespace

// Makes a user's word fit for a one-line message: control bytes are escaped, so a tab shows as
// \x09. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
std::string quoted_word(const std::string& word) {
    std::string text = "'";
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and fail
    // the test against 0x20.
    for (unsigned char c : word) {
        if (c >= 0x20 && c != 0x7f) {
            text += static_cast<char>(c);
            continue;
        }
        static const char digits[] = "0123456789abcdef";
        text += c == '\n' ? std::string("\\n") : std::string("\\x") + digits[c >> 4] + digits[c & 15];
    }
    return text + "'";
}

Rule Rule::text() { return Rule{}; }

Rule Rule::path() {
    Rule rule;
    rule.kind = Kind::path;
    return rule;
}

Rule Rule::number(int32_t low, int32_t high) {
    Rule rule;
    rule.kind = Kind::number;
    rule.low = low;
    rule.high = high;
    return rule;
}

// The hard limits stay at the full int32_t range, so that a value below checked_low gets through
// check_value and is left to check_limit, which the unchecked switch can turn off.
Rule Rule::number_checked_from(int32_t checked_low) {
    Rule rule = number(kMinimum, kMaximum);
    rule.checked_low = checked_low;
    return rule;
}

Rule Rule::number_or_name(int32_t checked_low, std::vector<std::pair<std::string, int32_t>> names,
                          const char* names_are) {
    Rule rule = number_checked_from(checked_low);
    rule.names = std::move(names);
    rule.names_are = names_are;
    return rule;
}

Rule Rule::choice(std::vector<std::string> choices) {
    Rule rule;
    rule.kind = Kind::choice;
    rule.choices = std::move(choices);
    return rule;
}

Rule Rule::checked_by(std::string (*check)(const std::string& value)) {
    Rule rule;
    rule.kind = Kind::check;
    rule.check = check;
    return rule;
}

// Looks in order at what was given, the command's own fallback, then the option's general one; an
// option with none of them gives an empty string. Fallbacks come straight from the grammar and do
// not pass through check_value.
std::string CommandLine::value(const std::string& flag) const {
    auto given = options_.find(flag);
    if (given != options_.end()) return given->second;
    if (command_) {
        auto own = command_->fallbacks.find(flag);
        if (own != command_->fallbacks.end()) return own->second;
    }
    const char* fallback = option_row(*grammar_, flag).fallback;
    return fallback ? fallback : "";
}

int32_t CommandLine::number(const std::string& flag) const {
    int64_t value = 0;
    if (!whole_number(this->value(flag), value)) throw std::logic_error(flag + " has no number");
    // A value given under a number rule fits, because check_value held it to int32_t bounds.
    return static_cast<int32_t>(value);
}

// Gives the number behind a name, or the digits themselves. An argument that was not given throws
// logic_error, so a caller must know that an optional one is there before asking for it.
int32_t CommandLine::argument_number(size_t index) const {
    int64_t value = 0;
    if (command_ && index < arguments_.size() && index < command_->arguments.size())
        if (const auto* named = named_number(command_->arguments[index].rule, arguments_[index]))
            return named->second;
    if (index >= arguments_.size() || !whole_number(arguments_[index], value))
        throw std::logic_error("argument " + std::to_string(index) + " is no number");
    return static_cast<int32_t>(value);
}

CommandLine parse_command_line(const Grammar& grammar, const std::vector<std::string>& words) {
    CommandLine line;
    line.grammar_ = &grammar;
    // --help or its alias wins before anything else is checked, so it works beside unknown options
    // or a missing command, and even where it stands as another option's value. After "--" it is
    // an ordinary word.
    for (const std::string& word : words) {
        if (word == "--") break;
        const Option* option = find_option(grammar, word);
        if (option && is_info(*option) && std::string(option->flag) == "--help") {
            line.options_[option->flag] = "";
            return line;
        }
    }
    std::vector<std::string> plain;
    parse_options(grammar, words, line.options_, plain);

    // An info option stands alone: no plain words, and beside it only global options. Two of them
    // together are refused, the first in grammar order being the one named as not fitting the
    // other. The line returns without choosing a command.
    for (const Option& option : grammar.options) {
        if (!is_info(option) || !line.has(option.flag)) continue;
        if (!plain.empty())
            throw UsageError("unexpected argument " + quoted_word(plain.front()) + " (" + option.flag +
                             " takes none)");
        for (const auto& given : line.options_) {
            const Option& other = option_row(grammar, given.first);
            if (&other != &option && other.scope != Option::Scope::global)
                throw UsageError(given.first + " does not apply to " + option.flag);
        }
        return line;
    }

    size_t used = 0;
    if (grammar.command_words) {
        if (plain.empty()) throw UsageError("no command given");
        line.command_ = &find_word_command(grammar, plain, used);
    } else {
        line.command_ = &find_form(grammar, line.options_);
    }
    // In the form without command words `used` stays 0, so all plain words are arguments.
    line.arguments_.assign(plain.begin() + static_cast<std::ptrdiff_t>(used), plain.end());
    const Command& command = *line.command_;
    check_arguments(grammar, command, line.arguments_);
    check_options(grammar, command, line.options_);

    const std::string usage = std::string(grammar.tool) + " " + command_usage(grammar, command);
    // The soft limits come last: check_limit asks the finished line for the unchecked switch, and
    // by now that switch is known to fit the command. As in check_arguments, the usage line is
    // added on the way out.
    try {
        for (const auto& given : line.options_)
            check_limit(grammar, line, given.first, option_row(grammar, given.first).rule, given.second);
        for (size_t i = 0; i < line.arguments_.size(); ++i) {
            const Argument& argument = command.arguments[(std::min)(i, command.arguments.size() - 1)];
            check_limit(grammar, line, argument.name, argument.rule, line.arguments_[i]);
        }
    } catch (const UsageError& error) {
        throw UsageError(error.what(), usage);
    }
    return line;
}

// Returns the candidate in its own spelling, not the folded one, or an empty string when none is
// close. An empty result is how did_you_mean knows to add nothing.
std::string closest_word(const std::string& word, const std::vector<std::string>& candidates) {
    const std::string folded = lower_with_dashes(word);
    std::string best;
    size_t best_edits = 0;
    for (const std::string& candidate : candidates) {
        const std::string other = lower_with_dashes(candidate);
        size_t edits = edits_between(folded, other);
        // The beginning of a longer word counts as one edit away.
        if (folded.size() >= 3 && other.compare(0, folded.size(), folded) == 0)
            edits = std::min<size_t>(edits, 1);
        // Close: fewer edits than a third of the word, and one edit in a
        // word of three or more letters ("tpa" for tap).
        const bool close = edits * 3 < folded.size() || (edits == 1 && folded.size() >= 3);
        // The strict comparison lets the earlier candidate win a tie, so the order in the grammar
        // decides.
        if (close && (best.empty() || edits < best_edits)) {
            best = candidate;
            best_edits = edits;
        }
    }
    return best;
}

}  // namespace vexa_tools
