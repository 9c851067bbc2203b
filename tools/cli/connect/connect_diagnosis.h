// Why a connect failed, as the library's vexa_explain_connect tells it.
#pragma once

#include <cstdint>
#include <string>

#include "vesperline.hpp"

namespace vexa_cli {

// One sentence that names the step that failed, its path or name, and what
// to do; each service is given at most timeout_ms (0: the library's bound).
std::string explain_failed_connect(const vesperline::Functions& functions, const std::wstring& install,
                                   int32_t index, int32_t timeout_ms);

}  // namespace vexa_cli
