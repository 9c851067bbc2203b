// What a connection remembers of each display's last region capture, so that
// the next one can say what changed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace vesperline {

// The frame's pixels as the last region capture read them, at the places it
// read; empty until one has.
struct FrameMemory {
    int32_t frame_width = 0, frame_height = 0;
    std::vector<uint8_t> pixels;  // frame_width x frame_height x 4
};

struct RegionMemory {
    std::mutex lock;
    std::map<int32_t, FrameMemory> displays;
};

}  // namespace vesperline
