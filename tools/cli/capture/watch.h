// vexa watch: captures a display at a steady rate on this thread and hands
// each frame to a pool of workers that write the PNG files, so the encoding
// does not hold the capture back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "png_file.h"
#include "vesperline.hpp"

namespace vexa_cli {

struct WatchRequest {
    std::wstring folder;
    int32_t fps = 1;
    std::optional<int32_t> count;  // none: until Ctrl-C
    const PixelFormat* format = nullptr;
    bool force = false;  // write over frames already in the folder
};

struct WatchOutcome {
    int32_t frames = 0;        // written
    double seconds = 0;        // from the first capture to the last file written
    double rate = 0;           // frames a second over the captures' intervals
    bool interrupted = false;  // Ctrl-C ended it
};

// Ctrl-C (call_guard.h) ends it once the frame under way is in, and every
// frame captured is written. Writes folder\frame-000001.png and on, each whole or not at all; without
// `force` a frame file is only made where none is, and one that another
// writer made first stops the watch. Says once, on standard error, when it
// cannot keep the requested rate; shows its progress on standard error when
// that is a terminal. Throws vexa_tools::Exit for a folder it may not or
// cannot write into, or a frame that cannot be written, and vesperline::Error
// for a failed capture.
WatchOutcome watch(const vesperline::Connection& connection, int32_t display, const WatchRequest& request);

// Ends a progress line on standard error, if one is open.
void end_progress_line();

std::string format_rate(double rate);
std::string format_seconds(double seconds);

}  // namespace vexa_cli
