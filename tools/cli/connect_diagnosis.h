// Why a connect failed, told from the library's own resolution of the
// install directory: the library itself only answers 0.
#pragma once

#include <cstdint>
#include <string>

namespace vexa_cli {

// One sentence that names what resolution found and what to do.
std::string explain_failed_connect(const std::wstring& install, int32_t index);

}  // namespace vexa_cli
