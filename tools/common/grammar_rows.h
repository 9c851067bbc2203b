// The rows of a grammar as the parser (command_line.cpp) and the usage text
// (usage_text.cpp) look them up.
#pragma once

#include <string>

#include "command_line.h"

namespace vexa_tools {

inline bool is_info(const Option& option) { return option.scope == Option::Scope::info; }

inline const Option* find_option(const Grammar& grammar, const std::string& spelling) {
    for (const Option& option : grammar.options)
        if (spelling == option.flag || (option.alias && spelling == option.alias)) return &option;
    return nullptr;
}

inline const Option& option_row(const Grammar& grammar, const std::string& flag) {
    if (const Option* option = find_option(grammar, flag)) return *option;
    throw std::logic_error("the grammar of " + std::string(grammar.tool) + " has no option " + flag);
}

// "--flag VALUE", or the flag of a switch.
inline std::string option_shape(const Option& option) {
    return option.value ? std::string(option.flag) + " " + option.value : std::string(option.flag);
}

}  // namespace vexa_tools
