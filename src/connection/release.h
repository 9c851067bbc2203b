// The release steps of a connection's four system resources.
#pragma once

#include "connection/connection.h"

namespace vesperline {

// Unmaps the view, closes the section handle, frees the renderer binding and
// then the shell binding, each only when held.
void release_connection(const ConnectionRecord& record);

}  // namespace vesperline
