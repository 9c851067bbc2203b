// The text --help prints, a command's usage and a usage error's lines, all
// read from the grammar's rows.
#include <algorithm>
#include <string>
#include <vector>

#include "command_line.h"
#include "grammar_rows.h"

namespace vexa_tools {

namespace {

std::string padded(std::string text, size_t width) {
    text.resize(std::max(text.size() + 2, width), ' ');
    return text;
}

std::string option_help(const Grammar& grammar, const Option& option) {
    std::string shape = option_shape(option);
    if (option.alias) shape = std::string(option.alias) + ", " + shape;
    std::string line = "  " + padded(shape, 22) + option.help;
    if (option.fallback) line += std::string(" (default ") + option.fallback + ")";
    std::vector<std::string> own;  // commands' own fallbacks
    for (const Command& command : grammar.commands) {
        auto found = command.fallbacks.find(option.flag);
        if (found != command.fallbacks.end()) own.push_back(command.name + std::string(" ") + found->second);
    }
    if (!own.empty()) {
        line += " (default:";
        for (size_t i = 0; i < own.size(); ++i) line += (i ? ", " : " ") + own[i];
        line += ")";
    }
    return line + "\n";
}

std::string info_line(const Grammar& grammar) {
    std::vector<std::string> flags;
    for (const Option& option : grammar.options)
        if (is_info(option)) flags.push_back(option.flag);
    std::string line;
    for (const std::string& flag : flags) line += (line.empty() ? "" : " | ") + flag;
    return line;
}

}  // namespace

std::string command_usage(const Grammar& grammar, const Command& command) {
    std::string shape = command.name;
    for (const Argument& argument : command.arguments)
        shape += std::string(" ") + (argument.optional ? "[" : "") + argument.name +
                 (argument.repeats ? "..." : "") + (argument.optional ? "]" : "");
    for (const char* flag : command.required) shape += " " + option_shape(option_row(grammar, flag));
    for (const char* flag : command.optional) shape += " [" + option_shape(option_row(grammar, flag)) + "]";
    return shape[0] == ' ' ? shape.substr(1) : shape;
}

std::string usage_text(const Grammar& grammar) {
    const std::string tool = grammar.tool;
    const std::string indent = "       ";  // under "usage: "
    std::string text;
    if (grammar.command_words) {
        std::string globals;
        for (const Option& option : grammar.options)
            if (option.scope == Option::Scope::global) globals += " [" + option_shape(option) + "]";
        text += "usage: " + tool + globals + " COMMAND\n";
    } else {
        for (const Command& form : grammar.commands)
            text += (text.empty() ? "usage: " : indent) + tool + " " + command_usage(grammar, form) + "\n" +
                    indent + "    " + form.help + "\n";
    }
    text += indent + tool + " " + info_line(grammar) + "\n";
    if (grammar.command_words) {
        text += "commands:\n";
        for (const Command& command : grammar.commands)
            text += "  " + command_usage(grammar, command) + "\n      " + command.help + "\n";
    }
    text += "options:\n";
    for (const Option& option : grammar.options) text += option_help(grammar, option);
    for (const std::string& note : grammar.notes) text += note + "\n";
    return text;
}

std::string usage_error_text(const Grammar& grammar, const UsageError& error) {
    const std::string tool = grammar.tool;
    std::string text = tool + ": " + error.what() + "\n";
    if (!error.usage.empty()) text += "usage: " + error.usage + "\n";
    return text + "run " + tool + " --help for every " + (grammar.command_words ? "command and " : "") +
           "option\n";
}

}  // namespace vexa_tools
