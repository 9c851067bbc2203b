// The commands that look for a template in the frame: find, wait image and
// tap-image.
#pragma once

#include "action.h"
#include "command_line.h"

namespace vexa_cli {

Action prepare_find(const vexa_tools::CommandLine& line);
Action prepare_wait_image(const vexa_tools::CommandLine& line);
Action prepare_tap_image(const vexa_tools::CommandLine& line);

}  // namespace vexa_cli
