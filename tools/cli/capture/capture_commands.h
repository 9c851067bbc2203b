// The commands that capture: capture, watch, wait change and wait settle.
#pragma once

#include "action.h"
#include "command_line.h"
#include "commands.h"

namespace vexa_cli {

Action prepare_capture(const vexa_tools::CommandLine& line);
// wait change or wait settle, by `verb`.
Action prepare_wait(Verb verb, const vexa_tools::CommandLine& line);
Action prepare_watch(const vexa_tools::CommandLine& line);

}  // namespace vexa_cli
