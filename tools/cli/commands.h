// vexa's command line: its options and commands, one row each, read by the
// parser and the usage text alike.
#pragma once

#include "command_line.h"

namespace vexa_cli {

// What a command does, as its row's id.
enum class Verb {
    capture,
    watch,
    tap,
    long_press,
    swipe,
    pinch,
    touch_down,
    touch_up,
    finger_down,
    finger_up,
    key_down,
    key_up,
    key_press,
    text,
    display_id,
};

const vexa_tools::Grammar& vexa_grammar();

inline Verb verb_of(const vexa_tools::Command& command) { return static_cast<Verb>(command.id); }

}  // namespace vexa_cli
