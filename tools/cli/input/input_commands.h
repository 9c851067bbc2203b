// The commands that send input (tap, long-press, swipe, pinch, touch, drag,
// finger, key and text), and display-id, which finds the display an app is on.
#pragma once

#include "action.h"
#include "command_line.h"
#include "commands.h"

namespace vexa_cli {

Action prepare_tap(const vexa_tools::CommandLine& line);
Action prepare_long_press(const vexa_tools::CommandLine& line);
Action prepare_swipe(const vexa_tools::CommandLine& line);
Action prepare_pinch(const vexa_tools::CommandLine& line);
Action prepare_touch_down(const vexa_tools::CommandLine& line);
Action prepare_touch_up();
Action prepare_drag(const vexa_tools::CommandLine& line);
Action prepare_finger_down(const vexa_tools::CommandLine& line);
Action prepare_finger_up(const vexa_tools::CommandLine& line);
// key down, key up or key press, by `verb`.
Action prepare_key(Verb verb, const vexa_tools::CommandLine& line);
Action prepare_text(const vexa_tools::CommandLine& line);
Action prepare_display_id(const vexa_tools::CommandLine& line);

}  // namespace vexa_cli
