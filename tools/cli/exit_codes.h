// vexa's exit codes; 2, a usage error, is vexa_tools::kUsageError.
#pragma once

namespace vexa_cli {

constexpr int kDone = 0;
constexpr int kNoLibrary = 1;
constexpr int kNoConnection = 3;  // no such instance, its services down, or a call that could not reach them
constexpr int kFailed = 4;        // the operation was rejected or failed

}  // namespace vexa_cli
