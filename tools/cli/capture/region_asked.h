// What --region, --format and --scale ask of the library, as capture, wait
// and find read them, and how often a wait captures.
#pragma once

#include <string>

#include "action.h"
#include "command_line.h"
#include "pixel_format.h"
#include "tool_common.h"

namespace vexa_cli {

// Captures at most this often while waiting.
constexpr int32_t kWaitIntervalMs = 16;

// --region, --format and --scale as the library's request.
struct RegionAsked {
    vexa_region region{};
    const RegionFormat* format = nullptr;
    std::string named;  // " of region X,Y,W,H", or empty
};

RegionAsked region_asked(const vexa_tools::CommandLine& line);

// The rectangle asked, as JSON: [x, y, width, height], or null for the
// whole frame.
Json region_json(const RegionAsked& asked);

// The frame a region capture or wait fills: the library's format and scale.
vesperline::Frame region_frame(const RegionAsked& asked);

// Runs a region capture or wait of the C++ API; a rectangle the library
// finds outside the frame is a usage error, in the library's words.
template <class Call>
auto refusing_outside(const Session& s, Call call) {
    try {
        return call();
    } catch (const vesperline::Error& error) {
        char text[256] = {};
        if (error.code() == vesperline::Result::invalid_argument &&
            s.functions.region_refusal(text, static_cast<int32_t>(sizeof text)) == VEXA_REFUSED_OUTSIDE)
            throw vexa_tools::UsageError(std::string("the ") + text);
        throw;
    }
}

}  // namespace vexa_cli
