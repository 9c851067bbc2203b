// vexa view: a window onto one display of an instance, drawn live from its
// frames, that sends the mouse and keyboard to the instance as the gestures
// a bot makes, shows the point and colour under the pointer, cuts templates
// and records a script for vexa play.
#pragma once

#include <cstdint>
#include <string>

#include "vesperline.hpp"

namespace vexa_cli {

struct ViewRequest {
    std::string install;  // the install directory, named in a recording's replay line
    int32_t instance = 0;
    int32_t display = 0;
    double zoom = 0;  // the window's pixels per frame pixel at the start; 0: fit the screen
};

// Shows the window until it is closed; everything pressed is released then.
void run_view(const vesperline::Connection& connection, const vesperline::Functions& functions,
              const ViewRequest& request);

}  // namespace vexa_cli
