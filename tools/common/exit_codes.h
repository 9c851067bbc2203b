// The exit codes of both tools, by tool; a usage error is 2 for both.
#pragma once

namespace vexa_tools {

constexpr int kUsageError = 2;

}  // namespace vexa_tools

namespace vexa_cli {

constexpr int kDone = 0;
constexpr int kNoLibrary = 1;
using vexa_tools::kUsageError;
constexpr int kNoConnection = 3;   // no such instance, its services down, or a call that could not reach them
constexpr int kFailed = 4;         // the operation was rejected or failed
constexpr int kTimedOut = 5;       // a call past --timeout, or a wait that ended at it
constexpr int kInterrupted = 130;  // stopped by Ctrl-C, what the command pressed released
constexpr int kInterruptedAgain = 131;  // ended at once by a second Ctrl-C

}  // namespace vexa_cli

namespace vexa_sim {

constexpr int kFailure = 1;  // could not serve, or could not stop the simulator asked to stop
using vexa_tools::kUsageError;

}  // namespace vexa_sim
