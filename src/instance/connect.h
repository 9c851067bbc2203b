// Opening and closing a connection to one emulator instance.
#pragma once

#include <cstdint>

#include "connection/registry.h"

namespace vesperline {

// The new or existing handle, 0 on failure. Messages begin with the export's name.
int32_t connect_instance(const char* export_name, ConnectionRegistry& registry, const wchar_t* install_path,
                         int32_t instance_index);
void disconnect_instance(const char* export_name, ConnectionRegistry& registry, int32_t handle);

}  // namespace vesperline
