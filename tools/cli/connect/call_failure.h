// A failure of the library's C++ API as vexa's outcome: its exit code, and
// a last line that names the call, who did not answer, and what stays pressed.
#pragma once

#include <cstdint>

#include "vesperline.hpp"

namespace vexa_cli {

// Ends the run: `timeout_s` is --timeout, `index` the instance.
[[noreturn]] void fail_with(const vesperline::Error& error, int32_t timeout_s, int32_t index);

}  // namespace vexa_cli
