// Opening and closing a connection to one emulator instance.
#pragma once

#include <cstdint>

#include "connection/registry.h"

namespace vesperline {

// The new or existing handle, 0 on failure. Messages begin with the export's name.
int32_t connect_instance(const char* export_name, ConnectionRegistry& registry, const wchar_t* install_path,
                         int32_t instance_index);
// A handle of the caller's own (never one that another connect or open gave
// out), over the instance's one set of bindings and frame section, which are
// made when no handle holds them yet; 0 on failure.
int32_t open_instance(const char* export_name, ConnectionRegistry& registry, const wchar_t* install_path,
                      int32_t instance_index);
void disconnect_instance(const char* export_name, ConnectionRegistry& registry, int32_t handle);

}  // namespace vesperline
