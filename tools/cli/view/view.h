// vexa view: a window onto one display of an instance, drawn live from its
// frames, that sends the mouse and keyboard to the instance as the gestures
// a bot makes, shows the point and colour under the pointer, cuts templates
// and records a script for vexa play.
#pragma once

#include "action.h"
#include "command_line.h"
#include "vesperline.hpp"
#include "view_request.h"

namespace vexa_cli {

// Shows the window until it is closed; everything pressed is released then.
void run_view(const vesperline::Connection& connection, const vesperline::Functions& functions,
              const ViewRequest& request);

Action prepare_view(const vexa_tools::CommandLine& line);

}  // namespace vexa_cli
