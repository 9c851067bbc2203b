// What an install directory holds and why a connect to one of its instances
// would fail, found without connecting: each step of resolution, whether the
// services answer, and whether a frame section of the instance is held too
// small.
#pragma once

#include <cstdint>

#include "vesperline.h"

namespace vesperline {

// 2000 ms for a timeout of 0.
inline constexpr int32_t kDefaultProbeMs = 2000;

// Fills `check` (all of it) with the first step that fails.
void explain_connect(const char* export_name, const wchar_t* install_path, int32_t instance_index,
                     int32_t timeout_ms, vexa_connect_check& check);

// The instances under vms, the first `capacity` written to `instances`;
// false when the vms folder cannot be listed.
bool list_instances(const char* export_name, const wchar_t* install_path, int32_t timeout_ms,
                    vexa_instance* instances, int32_t capacity, int32_t& count);

}  // namespace vesperline
