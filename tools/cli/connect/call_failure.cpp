#include "call_failure.h"

#include <optional>
#include <string>

#include "call_guard.h"
#include "exit_codes.h"
#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::fail;

std::string no_display(int32_t instance, int32_t display) {
    return "instance " + std::to_string(instance) + " has no display " + std::to_string(display);
}

bool display_refused(const vesperline::Functions& functions, int32_t result) {
    return result == RESULT_REJECTED && functions.last_failure &&
           functions.last_failure(nullptr, 0) == VEXA_FAILURE_REFUSED;
}

void fail_action(const vesperline::Error& error, const Session& s, bool on_display, int32_t timeout_s) {
    // A gesture's Error names its failed step's function but not the
    // library's reason, which the thread's last failure still holds.
    const int32_t reason = error.reason() != VEXA_FAILURE_NONE ? error.reason()
                           : s.functions.last_failure          ? s.functions.last_failure(nullptr, 0)
                                                               : VEXA_FAILURE_NONE;
    if (on_display && error.code() == vesperline::Result::rejected && reason == VEXA_FAILURE_REFUSED) {
        // A capture, a wait and a search asked the renderer to draw the
        // display; an input call is followed by a capture that copies nothing.
        const std::string function = error.function();
        const bool drawn = function.rfind("vexa_capture_", 0) == 0 || function == "vexa_wait_region" ||
                           function == "vexa_find_image";
        int32_t width = 0, height = 0;
        if (drawn ||
            display_refused(s.functions, s.functions.capture_display(s.connection.handle(), s.display, 0,
                                                                     &width, &height, nullptr)))
            fail(kFailed, no_display(s.instance, s.display));
    }
    fail_with(error, timeout_s, s.instance);
}

[[noreturn]] void fail_with(const vesperline::Error& error, int32_t timeout_s, int32_t index) {
    const std::string function = error.function();
    switch (error.code().value()) {
        case RESULT_TIMED_OUT: {
            const std::string named = timed_out_call().value_or(function);
            const std::string left = unreleased();
            // A capture that waited for the turn another capture held: the
            // library named the holder, and the renderer was never asked.
            const std::optional<std::string> turn = turn_not_given();
            const bool turn_held = turn && named.rfind("vexa_capture_", 0) == 0;
            fail(
                kTimedOut,
                named + " timed out after " + std::to_string(timeout_s) + " s (--timeout " +
                    std::to_string(timeout_s) + "): " +
                    (turn_held
                         ? *turn
                         : answerer_of(named) + " of instance " + std::to_string(index) + " did not answer") +
                    (left.empty() ? std::string()
                                  : "; the release of " + left + " did not come back within " +
                                        std::to_string(kReleaseTryMs / 1000) + " s either" +
                                        (releases_sent_again() ? ", nor when sent again apart from it" : "") +
                                        ", so it may stay pressed"));
        }
        case RESULT_RPC_FAILED: {
            // A capture that waited its longest for the turn (10 s without a deadline).
            if (const std::optional<std::string> turn = turn_not_given();
                turn && function.rfind("vexa_capture_", 0) == 0)
                fail(kFailed, function + " failed: " + *turn);
            const std::optional<unsigned long> status = failed_status();
            if (status && unreadable_reply(*status))
                fail(kFailed, function + " failed: " + answerer_of(function) + " of instance " +
                                  std::to_string(index) + " sent a reply that cannot be read (RPC status " +
                                  std::to_string(*status) +
                                  "): the emulator may speak another version of its protocol");
            fail(kNoConnection, function +
                                    " failed: the instance's service does not answer (is the emulator "
                                    "still running?)");
        }
        case RESULT_NO_CONNECTION:
            fail(kNoConnection, function + " failed: the connection is gone");
        case RESULT_REJECTED:
            fail(kFailed, function + ": the instance rejected the request");
        default:
            fail(kFailed, std::string("the library refused the request: ") + error.what());
    }
}

}  // namespace vexa_cli
