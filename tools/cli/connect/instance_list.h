// vexa list: the instances of an install directory, as the library finds
// them (vexa_list_instances), as a table or as JSON.
#pragma once

#include <cstdint>
#include <string>

#include "vesperline.hpp"

namespace vexa_cli {

// Prints the instances of `install` on standard output; each service is
// given at most timeout_ms (0: the library's bound). Returns vexa's exit
// code: kNoConnection when the install directory has no vms folder.
int print_instances(const vesperline::Functions& functions, const std::wstring& install, bool json,
                    int32_t timeout_ms);

}  // namespace vexa_cli
