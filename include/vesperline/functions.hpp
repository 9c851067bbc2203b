// vesperline/functions.hpp: the table of the C functions that the C++ header calls, and the
// most bytes one of them takes or gives.
#ifndef VESPERLINE_FUNCTIONS_HPP
#define VESPERLINE_FUNCTIONS_HPP

#include <cstddef>
#include <cstdint>
#include <limits>

#include "version.hpp"
#include "../vesperline.h"

// The exported functions in ordinal order, by their names without the "vexa_" prefix.
#define VESPERLINE_FUNCTIONS(X)      \
    X(capture_display)               \
    X(connect)                       \
    X(disconnect)                    \
    X(get_display_id)                \
    X(input_event_finger_touch_down) \
    X(input_event_finger_touch_up)   \
    X(input_event_key_down)          \
    X(input_event_key_up)            \
    X(input_event_touch_down)        \
    X(input_event_touch_up)          \
    X(input_text)                    \
    X(set_call_timeout)              \
    X(capture_region)                \
    X(wait_region)                   \
    X(find_display)                  \
    X(result_name)                   \
    X(region_refusal)                \
    X(route_lines)                   \
    X(release_all)                   \
    X(open)                          \
    X(explain_connect)               \
    X(list_instances)                \
    X(last_failure)                  \
    X(play_gesture)                  \
    X(find_image)                    \
    X(display_geometry)              \
    X(connect_failure_text)

namespace vesperline {
inline namespace v0_2 {

// The C functions a Connection calls: those of the import library by
// default, or a table filled from a DLL loaded at run time. A Connection
// keeps its own copy of the table.
struct Functions {
#define VESPERLINE_MEMBER(name) decltype(&::vexa_##name) name = nullptr;
    VESPERLINE_FUNCTIONS(VESPERLINE_MEMBER)
#undef VESPERLINE_MEMBER

    static const Functions& linked() {
#define VESPERLINE_ADDRESS(name) &::vexa_##name,
        static const Functions functions = {VESPERLINE_FUNCTIONS(VESPERLINE_ADDRESS)};
#undef VESPERLINE_ADDRESS
        return functions;
    }
};

namespace detail {
// The most bytes one call takes or gives: its size is a 32-bit count.
inline constexpr size_t kLargestCount = static_cast<size_t>((std::numeric_limits<int32_t>::max)());
}  // namespace detail

}  // namespace v0_2
}  // namespace vesperline

#endif
