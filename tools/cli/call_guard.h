// vexa's calls into the library, guarded: each has the run's deadline, one
// that is slow says so once on standard error, and Ctrl-C releases what the
// run pressed (vexa_release_all: the library keeps it) before the run ends
// with exit code 130.
// A second Ctrl-C ends the run at once with exit code 131.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vesperline.hpp"

namespace vexa_cli {

struct GuardSetup {
    int32_t instance = 0;
    int32_t timeout_ms = 0;       // the call deadline; 0 for none
    std::string command;          // named in the line Ctrl-C prints ("long-press")
    bool stops_in_order = false;  // Ctrl-C only sets interrupted(); the command ends itself (watch)
};

// Installs the Ctrl-C handler and the watch for slow calls; returns the table
// of `real`'s functions as guarded, for the run's Connection and its own
// calls. Called once, before the connect.
const vesperline::Functions& guard_calls(const vesperline::Functions& real, const GuardSetup& setup);

// A first Ctrl-C has come.
bool interrupted();

// The function whose call the deadline ended last ("vexa_capture_display"),
// as the library says with its failure value; connect and the app lookup,
// whose failure values say nothing more, are told by how long they took.
std::optional<std::string> timed_out_call();

// Who answers a function's calls, for messages: "the renderer" for a capture.
std::string answerer_of(const std::string& function);

// A step that Ctrl-C lets finish before the run ends (a file being written,
// so that it is left whole or not at all); every input call is one.
class WholeStep {
public:
    WholeStep();
    ~WholeStep();
    WholeStep(const WholeStep&) = delete;
    WholeStep& operator=(const WholeStep&) = delete;
};

}  // namespace vexa_cli
