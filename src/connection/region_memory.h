// What a handle remembers of its region captures with a change report: the
// pixels each rectangle held at its last such capture, so that the next one
// can say what changed. It goes with its handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vesperline {

// One rectangle of one display's frame of one size; pixels are compared only
// with an earlier capture of the same key.
struct RectKey {
    int32_t display_id = 0, frame_width = 0, frame_height = 0;
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const RectKey& other) const {
        return display_id == other.display_id && frame_width == other.frame_width &&
               frame_height == other.frame_height && x == other.x && y == other.y && width == other.width &&
               height == other.height;
    }
};

// The bytes a rectangle's pixels take: width x height x 4, in 64 bits.
inline uint64_t rect_bytes(const RectKey& key) {
    return static_cast<uint64_t>(key.width) * static_cast<uint64_t>(key.height) * 4u;
}

// At most kRectangles rectangles of at most kBytes pixel bytes in all; the one
// used least recently goes first. A rectangle it does not hold (never
// captured, pushed out, or on loan to another capture) has nothing to compare
// with. A capture borrows the pixels (take) before its copy, which compares
// with them and overwrites them, and hands them back after it (give_back):
// the copy itself runs with no lock held.
class RegionMemory {
public:
    static constexpr size_t kRectangles = 8;
    static constexpr uint64_t kBytes = 64u << 20;

    struct Loan {
        std::vector<uint8_t> pixels;  // rect_bytes(key), as the last capture left them when `held`
        bool held = false;
        uint64_t sequence = 0;  // the order of the copies: a later copy's pixels are never replaced
    };

    // Takes the key's pixels out of the memory, or says it holds none (and
    // gives room of the key's size when it may keep them). May allocate.
    Loan take(const RectKey& key);
    // Keeps the pixels of a finished copy, unless a later copy's are kept.
    void give_back(const RectKey& key, Loan loan);

    // For the tests: how many rectangles and bytes it holds.
    size_t rectangles();
    uint64_t bytes();

private:
    struct Held {
        RectKey key;
        std::vector<uint8_t> pixels;
        uint64_t sequence = 0, used = 0;
    };
    std::mutex lock_;
    std::vector<Held> held_;  // at most kRectangles
    uint64_t next_sequence_ = 0, clock_ = 0;
};

}  // namespace vesperline
