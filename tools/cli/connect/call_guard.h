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
    int32_t timeout_ms = 0;  // the call deadline; 0 for none
    // With a deadline, a command whose calls share one budget: from the
    // connect on, its calls end at most timeout_ms + this after it (the
    // gesture's own length, 0 for a tap), none is given more than timeout_ms,
    // and none is made once the budget is spent, but for a release, which
    // has kReleaseTryMs of its own. -1: each call has timeout_ms (watch,
    // wait, view, play).
    int32_t budget_beyond_ms = -1;
    std::string command;          // named in the line Ctrl-C prints ("long-press")
    bool stops_in_order = false;  // Ctrl-C only sets interrupted(); the command ends itself (watch)
    bool quiet = false;           // the library's lines are heard (below) but not shown
    // Standard output carries the run's data (JSON, an image): the library's
    // lines all go to standard error.
    bool lines_to_standard_error = false;
};

// Installs the Ctrl-C handler and the watch for slow calls, and hears the
// library's lines (shown as they come unless quiet); returns the table of
// `real`'s functions as guarded, for the run's Connection and its own calls.
// Called once, before the connect.
const vesperline::Functions& guard_calls(const vesperline::Functions& real, const GuardSetup& setup);

// How long a release has of its own once the command's budget is spent (a
// press that timed out), whatever the call deadline, so that the release
// queued behind the late press can still go out after it.
inline constexpr int32_t kReleaseTryMs = 2000;

// A first Ctrl-C has come.
bool interrupted();

// The function whose call the deadline ended first ("vexa_capture_display"),
// as the library says with its failure value; connect, whose failure value
// says nothing more, is told by how long it took.
std::optional<std::string> timed_out_call();

// What the library said of the last capture that was not given the
// instance's capture turn, after its function's name ("the capture turn of
// ginstance-... was not given within 3000 ms: process 1234 has held it for
// 5012 ms"): another capture, maybe of another process, held it, and the
// renderer was not asked.
std::optional<std::string> turn_not_given();

// The RPC status of the first call of the run that failed (RESULT_RPC_FAILED).
std::optional<unsigned long> failed_status();

// A status that says the service answered with a reply that could not be
// read (1734 RPC_S_INVALID_BOUND, 1783 RPC_X_BAD_STUB_DATA), not that it is gone.
bool unreadable_reply(unsigned long status);

// Who answers a function's calls, for messages: "the renderer" for a capture.
std::string answerer_of(const std::string& function);

// The releases of the run that did not come back in time either ("the
// touch, finger 2, key 66"), each named once, eight at most and then a count
// ("and 3 more"), for the last line; empty when none. A run without a last
// line (serve, view, play, watch, wait) says each at once instead.
std::string unreleased();

// A release that timed out was sent again through a handle of vexa's own,
// apart from the late call it was queued behind.
bool releases_sent_again();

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
