// The soak's client: a process that loads the DLL by name and runs 8
// threads over the four instances (soak.cpp says what they do and check).
#pragma once

#include <string>

namespace soak {

// Runs for `seconds` against vexa-sim serving `install`, as client `lane`,
// reading the troubled instance's state from the board section of that
// name; its last line, kDone's, is its tally. The process's exit code.
int run_client(const std::wstring& install, int lane, const std::wstring& board_name, double cycle_seconds,
               double seconds);

}  // namespace soak
