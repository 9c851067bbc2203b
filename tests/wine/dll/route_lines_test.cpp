// Where the library's own lines go: to the standard streams without a route,
// to a caller's callback with the stream each was meant for, nowhere, and
// back; a route that does not exist changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_expect.h"
#include "support.h"
#include "vesperline_dll.h"

using testing_support::expect_child_ends;
using vexa_tools::VesperlineDll;

namespace {

struct Heard {
    std::vector<std::string> lines;
};

void __cdecl hear(void* context, int32_t stream, const char* line) {
    static_cast<Heard*>(context)->lines.push_back(std::to_string(stream) + " " + line);
}

// Two lines of the library: one for standard error, one for standard output.
void print_two_lines(VesperlineDll& v) {
    int32_t size = 0;
    v.capture_display(4321, 0, 0, &size, &size, nullptr);
    v.connect(L"C:\\no such folder", 0);  // prints nothing: resolution failed
    v.disconnect(4321);
}

CHILD_CASE(lines_routed) {
    VesperlineDll v;
    CHILD_CHECK(v.loaded());
    Heard heard;
    CHILD_CHECK(v.route_lines(VEXA_LINES_CALLBACK, hear, &heard) == RESULT_OK);
    print_two_lines(v);
    CHILD_CHECK(heard.lines == std::vector<std::string>({
                                   "2 vexa_capture_display cannot find rpc connection",
                                   "2 vexa_disconnect cannot find rpc connection, check input param again...",
                               }));
    // Refused routes leave the callback in place.
    CHILD_CHECK(v.route_lines(VEXA_LINES_CALLBACK, nullptr, nullptr) == RESULT_INVALID_ARGUMENT);
    CHILD_CHECK(v.route_lines(3, hear, &heard) == RESULT_INVALID_ARGUMENT);
    CHILD_CHECK(v.route_lines(-1, nullptr, nullptr) == RESULT_INVALID_ARGUMENT);
    print_two_lines(v);
    CHILD_CHECK(heard.lines.size() == 4);
    CHILD_CHECK(v.route_lines(VEXA_LINES_OFF, nullptr, nullptr) == RESULT_OK);
    print_two_lines(v);
    CHILD_CHECK(heard.lines.size() == 4);
    // Back to the standard streams, which the parent reads.
    CHILD_CHECK(v.route_lines(VEXA_LINES_STANDARD, nullptr, nullptr) == RESULT_OK);
    print_two_lines(v);
    return 0;
}

// The C++ header's sink gets the lines as the callback does, until it is
// emptied.
CHILD_CASE(lines_to_a_cpp_sink) {
    VesperlineDll v;
    CHILD_CHECK(v.loaded());
    std::vector<std::string> heard;
    vesperline::route_lines(v, [&](vesperline::Stream stream, std::string_view line) {
        heard.push_back((stream == vesperline::Stream::error ? "error " : "output ") + std::string(line));
    });
    print_two_lines(v);
    CHILD_CHECK(heard.size() == 2 && heard[0] == "error vexa_capture_display cannot find rpc connection");
    vesperline::route_lines(v, nullptr);
    print_two_lines(v);
    CHILD_CHECK(heard.size() == 2);
    vesperline::lines_to_standard_streams(v);
    v.disconnect(77);
    return 0;
}

}  // namespace

TEST(RouteLines, LinesGoToTheCallbackNowhereAndBackToTheStreams) {
    expect_child_ends("lines_routed",
                      {0, "",
                       "vexa_capture_display cannot find rpc connection\n"
                       "vexa_disconnect cannot find rpc connection, check input param again...\n"});
    expect_child_ends("lines_to_a_cpp_sink",
                      {0, "", "vexa_disconnect cannot find rpc connection, check input param again...\n"});
}
