// The capture turn of each instance this process has connected to, its shared
// state kept in a small section named after the instance, and what it needs
// from Windows: the processes' creation times and ends, and one wake event
// for each entry of its table. Every connection of this process to one
// instance shares one turn, so a capture still running through a connection
// that was closed meanwhile holds off the captures of a new connection to the
// same instance.
#pragma once

#include <memory>
#include <string>

#include "connection/capture_turn.h"

namespace vesperline {

struct OpenedCaptureTurn {
    std::shared_ptr<CaptureTurn> turn;  // null when the section could not be made
    unsigned long error = 0;            // the system's last-error code then
    bool table_full = false;            // every entry of the table is a live process
};

OpenedCaptureTurn open_capture_turn(const std::string& instance_name);

// The name of the section that holds the instance's TurnShared.
std::string turn_section_name(const std::string& instance_name);

}  // namespace vesperline
