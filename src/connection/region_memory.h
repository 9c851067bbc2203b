// What a connection remembers of each display's last region capture, so that
// the next one can say what changed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace vesperline {

// The frame's pixels as the last region captures read them, at the places
// they read (the rectangles `covered`, the latest last); empty until one has.
struct FrameMemory {
    struct Area {
        int32_t x, y, width, height;
    };
    int32_t frame_width = 0, frame_height = 0;
    std::vector<uint8_t> pixels;  // frame_width x frame_height x 4
    std::vector<Area> covered;    // at most kCoveredAreas
    static constexpr size_t kCoveredAreas = 8;
};

struct RegionMemory {
    std::mutex lock;
    std::map<int32_t, FrameMemory> displays;
};

}  // namespace vesperline
