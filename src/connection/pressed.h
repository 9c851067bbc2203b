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
// kMostPresses distinct presses at most (every finger of a display and a
// keyboard's keys fit many times over). A press beyond them is not held but
// counted, with the first of them, until the next release of everything
// takes the count, so that no press is lost without a word.
class PressedInputs {
public:
    static constexpr size_t kMostPresses = 256;
    struct Held {
        std::array<Press, kMostPresses> presses;
        size_t count = 0;
    };
    struct Unheld {
        size_t count = 0;
        Press first;
    };

    // A press already held (a touch or finger moved while down) stays where
    // it is; false for a press that finds no room and is counted unheld.
    bool pressed(const Press& press);
    void released(const Press& press);
    Held held() const;
    // The presses counted unheld since the last take, forgotten once taken.
    Unheld take_unheld();

private:
    mutable std::mutex lock_;
    Held held_;
    Unheld unheld_;
};

}  // namespace vesperline
