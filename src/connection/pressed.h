// What one handle pressed and has not released: the single touch, fingers and
// keys, each with its display, in the order they were pressed, so that one
// call can release them all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace vesperline {

enum class PressKind : int32_t { touch, finger, key };

struct Press {
    PressKind kind = PressKind::touch;
    int32_t display = 0;
    int32_t code = 0;  // the finger (1 to 10) or the key code; 0 for the touch
};

constexpr bool operator==(const Press& a, const Press& b) {
    return a.kind == b.kind && a.display == b.display && a.code == b.code;
}

// Never allocates, so that input calls stay free of allocations: it holds
// kMostPresses at most, and a press beyond them goes unrecorded.
class PressedInputs {
public:
    static constexpr size_t kMostPresses = 64;
    struct Held {
        std::array<Press, kMostPresses> presses;
        size_t count = 0;
    };

    // A press already held (a touch or finger moved while down) stays where it is.
    void pressed(const Press& press);
    void released(const Press& press);
    Held held() const;

private:
    mutable std::mutex lock_;
    Held held_;
};

}  // namespace vesperline
