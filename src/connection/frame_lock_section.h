// The capture turn of each instance this process has connected to, its shared
// state kept in a small section named after the instance, and what it needs
// from Windows: the processes' creation times and ends, and one wake event
// for each entry of its table. Every connection of this process to one
// instance shares one lock, so a capture still running through a connection
// that was closed meanwhile holds off the captures of a new connection to the
// same instance.
#pragma once

#include <memory>
#include <string>

#include "connection/frame_lock.h"

namespace vesperline {

struct OpenedFrameLock {
    std::shared_ptr<FrameLock> lock;  // null when the section could not be made
    unsigned long error = 0;          // the system's last-error code then
    bool table_full = false;          // every entry of the table is a live process
};

OpenedFrameLock open_frame_lock(const std::string& instance_name);

// The name of the section that holds the instance's TurnShared.
std::string turn_section_name(const std::string& instance_name);

}  // namespace vesperline
