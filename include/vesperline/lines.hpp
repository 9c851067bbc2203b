// vesperline/lines.hpp: where the library's own lines go: standard output and error, nowhere,
// or a sink of the caller's, for the whole process.
#ifndef VESPERLINE_LINES_HPP
#define VESPERLINE_LINES_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "errors.hpp"
#include "functions.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {

// The stream a line of the library would have gone to.
enum class Stream : int32_t { output = VEXA_STREAM_OUTPUT, error = VEXA_STREAM_ERROR };
// Gets each line of the library, without its line feed, on the thread that
// called the function whose line it is (also for a handle with a call
// deadline). What it throws is dropped.
using LineSink = std::function<void(Stream, std::string_view)>;

namespace detail {
inline void __cdecl line_to_sink(void* context, int32_t stream, const char* line) noexcept {
    try {
        (*static_cast<const LineSink*>(context))(static_cast<Stream>(stream), line);
    } catch (...) {
    }
}
// The sink the library calls now; replaced only once the library stopped calling the one before.
inline std::unique_ptr<LineSink>& routed_sink() {
    static std::unique_ptr<LineSink> sink;
    return sink;
}
inline void route(const Functions& functions, int32_t route, std::unique_ptr<LineSink> sink) {
    if (!functions.route_lines)
        throw Error(Result::invalid_argument, "route_lines", "the library has no vexa_route_lines");
    const int32_t result = functions.route_lines(route, sink ? &line_to_sink : nullptr, sink.get());
    if (result != RESULT_OK) throw Error(static_cast<Result>(result), "vexa_route_lines");
    routed_sink() = std::move(sink);
}
}  // namespace detail

// Sends the library's lines, in the whole process, to `sink`, or nowhere
// when `sink` is empty; lines_to_standard_streams sends them back to
// standard output and error, where they go without either call. Call these
// from one thread at a time, and not from inside a sink.
inline void route_lines(const Functions& functions, LineSink sink) {
    if (!sink) return detail::route(functions, VEXA_LINES_OFF, nullptr);
    detail::route(functions, VEXA_LINES_CALLBACK, std::make_unique<LineSink>(std::move(sink)));
}
inline void route_lines(LineSink sink) { route_lines(Functions::linked(), std::move(sink)); }
inline void lines_to_standard_streams(const Functions& functions = Functions::linked()) {
    detail::route(functions, VEXA_LINES_STANDARD, nullptr);
}

}  // namespace v0_2
}  // namespace vesperline

#endif
