// What vexa view is asked to show, and the pace of its frames, which the
// pointer's moves keep too.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vexa_cli {

struct ViewRequest {
    std::string install;  // the install directory, named in a recording's replay line
    int32_t instance = 0;
    int32_t display = 0;
    double zoom = 0;  // the window's pixels per frame pixel at the start; 0: fit the screen
};

constexpr auto kFrameInterval = std::chrono::microseconds(16667);  // 60 a second

}  // namespace vexa_cli
