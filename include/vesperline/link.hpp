// vesperline/link.hpp: what a Connection reaches the library through: its copy of the
// function table, the handle it owns and its call deadline, and the checks of every call.
#ifndef VESPERLINE_LINK_HPP
#define VESPERLINE_LINK_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "functions.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {
namespace detail {

// Whole milliseconds as the C functions take them, 0 to 2^31 - 1; another
// is Error(Result::invalid_argument, function).
inline int32_t milliseconds_of(std::chrono::milliseconds duration, const char* what, const char* function) {
    if (duration.count() < 0)
        throw Error(Result::invalid_argument, function, std::string("a negative ") + what);
    if (duration.count() > (std::numeric_limits<int32_t>::max)())
        throw Error(Result::invalid_argument, function,
                    std::string("a ") + what + " longer than 2^31 - 1 ms");
    return static_cast<int32_t>(duration.count());
}

// A handle of the library's and the table to call it through: opened (a
// table that lacks a function every library has is refused before anything
// is called), disconnected by the destructor, and 0 once moved from, when
// every call refuses. Each part of Connection calls the library through it.
class Link {
public:
    Link(const Functions& functions, const std::filesystem::path& install_path, int32_t instance_index)
        : functions_(functions), handle_(open_handle(functions_, install_path, instance_index)) {
        if (handle_ == 0)
            throw Error(Result::no_connection, functions_.open ? "vexa_open" : "vexa_connect",
                        "the instance was not connected");
    }
    ~Link() {
        if (handle_ != 0) functions_.disconnect(handle_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    Link(Link&& other) noexcept
        : functions_(other.functions_),
          handle_(std::exchange(other.handle_, 0)),
          call_timeout_ms_(other.call_timeout_ms_.exchange(0)) {}
    Link& operator=(Link&& other) noexcept {
        if (this != &other) {
            if (handle_ != 0) functions_.disconnect(handle_);
            functions_ = other.functions_;
            handle_ = std::exchange(other.handle_, 0);
            call_timeout_ms_ = other.call_timeout_ms_.exchange(0);
        }
        return *this;
    }

    const Functions& functions() const noexcept { return functions_; }
    int32_t handle() const noexcept { return handle_; }

    // The handle for a call of `function`; a Link moved from calls nothing
    // (handle 0 would reach the library's defaults, not a connection).
    int32_t live(const char* function) const {
        if (handle_ == 0) throw Error(Result::no_connection, function, "the Connection was moved from");
        return handle_;
    }
    // A failure of a C function, with the library's reason and sentence
    // for it when it tells them (read on the thread that made the call).
    void check(int32_t result, const char* function) const {
        if (result == RESULT_OK) return;
        char sentence[512] = {};
        const int32_t reason = functions_.last_failure
                                   ? functions_.last_failure(sentence, static_cast<int32_t>(sizeof sentence))
                                   : 0;
        // The sentence begins with the function's name, which what() gives first.
        std::string_view detail(sentence);
        const std::string_view name(function);
        if (detail.substr(0, name.size()) == name) detail.remove_prefix(name.size());
        while (!detail.empty() && (detail.front() == ':' || detail.front() == ' ')) detail.remove_prefix(1);
        throw Error(static_cast<Result>(result), function, std::string(detail), reason);
    }
    // Calls the C function that `function` points to with the handle and
    // `args`, and checks its result as check does.
    template <class Pointer, class... Args>
    void call(Pointer Functions::*function, const char* name, Args... args) const {
        check((functions_.*function)(live(name), args...), name);
    }
    // The library's sentence on why this thread's last region call was
    // refused ("region 10,10 of 0x0 is empty at scale 1").
    std::string region_refusal_text() const {
        char text[256] = {};
        if (functions_.region_refusal)
            (void)functions_.region_refusal(text, static_cast<int32_t>(sizeof text));
        return text;
    }

    // The deadline of every later call (Connection::set_call_timeout), and
    // the one set last; 0 for none.
    void set_call_timeout(std::chrono::milliseconds timeout) {
        constexpr const char* kName = "set_call_timeout";
        const int32_t milliseconds = milliseconds_of(timeout, "timeout", kName);
        if (!functions_.set_call_timeout)
            throw Error(Result::invalid_argument, kName, "the library has no vexa_set_call_timeout");
        call(&Functions::set_call_timeout, "vexa_set_call_timeout", milliseconds);
        call_timeout_ms_ = milliseconds;
    }
    std::chrono::milliseconds call_timeout() const noexcept {
        return std::chrono::milliseconds(call_timeout_ms_.load());
    }

private:
    // A handle of the connection's own, where the library has vexa_open.
    static int32_t open_handle(const Functions& functions, const std::filesystem::path& install_path,
                               int32_t instance_index) {
        // The functions of every library version, called without a look: a
        // table without one is refused before anything is called.
        const std::pair<bool, const char*> needed[] = {
            {functions.connect != nullptr, "vexa_connect"},
            {functions.disconnect != nullptr, "vexa_disconnect"},
            {functions.capture_display != nullptr, "vexa_capture_display"},
            {functions.input_event_touch_down != nullptr, "vexa_input_event_touch_down"},
            {functions.input_event_touch_up != nullptr, "vexa_input_event_touch_up"},
            {functions.input_event_finger_touch_down != nullptr, "vexa_input_event_finger_touch_down"},
            {functions.input_event_finger_touch_up != nullptr, "vexa_input_event_finger_touch_up"},
            {functions.input_event_key_down != nullptr, "vexa_input_event_key_down"},
            {functions.input_event_key_up != nullptr, "vexa_input_event_key_up"},
            {functions.input_text != nullptr, "vexa_input_text"},
        };
        for (const auto& function : needed)
            if (!function.first)
                throw Error(Result::invalid_argument, "Connection",
                            std::string("the function table has no ") + function.second);
        const std::wstring path = install_path.wstring();
        return functions.open ? functions.open(path.c_str(), instance_index)
                              : functions.connect(path.c_str(), instance_index);
    }

    Functions functions_;
    int32_t handle_;
    std::atomic<int32_t> call_timeout_ms_{0};
};

}  // namespace detail
}  // namespace v0_2
}  // namespace vesperline

#endif
