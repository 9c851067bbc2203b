// A failure of the library's C++ API as vexa's outcome: its exit code, and
// a last line that names the call, who did not answer, and what stays pressed.
#pragma once

#include <cstdint>

#include "action.h"
#include "vesperline.hpp"

namespace vexa_cli {

// "instance I has no display D"
std::string no_display(int32_t instance, int32_t display);

// Whether `result`, of a call just made on this thread through `functions`,
// is the instance refusing the display (VEXA_FAILURE_REFUSED): a renderer
// that will not draw it has no such display.
bool display_refused(const vesperline::Functions& functions, int32_t result);

// Ends the run for a failure of a command's action, as fail_with does; the
// command's display (`on_display`: it takes --display) that the instance
// refused is named as missing, when the renderer will not draw it either.
[[noreturn]] void fail_action(const vesperline::Error& error, const Session& s, bool on_display,
                              int32_t timeout_s);

// Ends the run: `timeout_s` is --timeout, `index` the instance.
[[noreturn]] void fail_with(const vesperline::Error& error, int32_t timeout_s, int32_t index);

}  // namespace vexa_cli
