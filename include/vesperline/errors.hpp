// vesperline/errors.hpp: the results of the C functions by name, their error category, and
// Error, the one exception that every failure of the C++ header throws.
#ifndef VESPERLINE_ERRORS_HPP
#define VESPERLINE_ERRORS_HPP

#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

#include "version.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {

// The results of the C functions, by name, and one of this header's own.
enum class Result : int32_t {
    ok = RESULT_OK,
    rpc_failed = RESULT_RPC_FAILED,
    no_connection = RESULT_NO_CONNECTION,
    invalid_argument = RESULT_INVALID_ARGUMENT,
    rejected = RESULT_REJECTED,
    timed_out = RESULT_TIMED_OUT,
    // A gesture that its StopToken ended early (vexa_play_gesture's own).
    stopped = VEXA_GESTURE_STOPPED,
};

// The name of a result code, "RESULT_OK" to "RESULT_TIMED_OUT", or
// "STOPPED" for Result::stopped.
[[nodiscard]] inline const char* result_name(int32_t code) noexcept {
    switch (code) {
#define VESPERLINE_NAME_CASE(result) \
    case result:                     \
        return #result;
        VEXA_RESULTS(VESPERLINE_NAME_CASE)
#undef VESPERLINE_NAME_CASE
        case static_cast<int32_t>(Result::stopped):
            return "STOPPED";
        default:
            return VEXA_UNKNOWN_RESULT;
    }
}

// The error category of the results: its name is "vesperline" and the
// message of a code is its result name.
class ResultCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vesperline"; }
    std::string message(int code) const override { return result_name(static_cast<int32_t>(code)); }
};

[[nodiscard]] inline const std::error_category& result_category() noexcept {
    static const ResultCategory category;
    return category;
}

[[nodiscard]] inline std::error_code make_error_code(Result result) noexcept {
    return std::error_code(static_cast<int>(result), result_category());
}

}  // namespace v0_2
}  // namespace vesperline

namespace std {
template <>
struct is_error_code_enum<vesperline::Result> : true_type {};
}  // namespace std

namespace vesperline {
inline namespace v0_2 {

class Error : public std::system_error {
public:
    // what() is "<function>: <detail>: <result name>", or without the detail
    // when there is none.
    Error(Result result, const char* function, const std::string& detail = std::string(),
          int32_t reason = VEXA_FAILURE_NONE)
        : std::system_error(result,
                            detail.empty() ? std::string(function) : std::string(function) + ": " + detail),
          function_(function),
          reason_(reason) {}

    [[nodiscard]] Result result() const noexcept { return static_cast<Result>(code().value()); }
    // The C function that reported the failure, such as
    // "vexa_input_event_touch_down", or the call of this header that refused
    // the request, such as "drag".
    [[nodiscard]] const char* function() const noexcept { return function_; }
    // Why the library failed it (VEXA_FAILURE_*, vexa_last_failure), whose
    // sentence is the detail; VEXA_FAILURE_NONE when the library does not
    // say, or the header refused the call itself.
    [[nodiscard]] int32_t reason() const noexcept { return reason_; }

private:
    const char* function_;
    int32_t reason_;
};

}  // namespace v0_2
}  // namespace vesperline

#endif
