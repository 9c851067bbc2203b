// vexa play: a script's commands run in order, each as it runs typed at the
// shell.
#pragma once

#include <functional>

#include "action.h"
#include "command_line.h"

namespace vexa_cli {

// `prepare` gives each step's action, as for the same command typed.
Action prepare_play(const vexa_tools::CommandLine& line,
                    std::function<Action(const vexa_tools::CommandLine&)> prepare);

}  // namespace vexa_cli
