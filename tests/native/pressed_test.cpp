// What a handle holds pressed: in press order, once each, forgotten at its
// release, and bounded.
#include "connection/pressed.h"

#include <gtest/gtest.h>

#include <vector>

namespace vesperline {
namespace {

// Drives PressedInputs through presses and releases and compares what it holds, in order, with a
// plain list. The snapshot has its own count, so only the first h.count entries are copied out and
// compared.
std::vector<Press> held(const PressedInputs& inputs) {
    const PressedInputs::Held h = inputs.held();
    return std::vector<Press>(h.presses.begin(), h.presses.begin() + static_cast<ptrdiff_t>(h.count));
}

TEST(PressedInputs, HoldsEachPressOnceInTheOrderPressedUntilItsRelease) {
    PressedInputs inputs;
    const Press touch{PressKind::touch, 0, 0}, finger{PressKind::finger, 0, 3}, key{PressKind::key, 0, 66},
        other_display{PressKind::finger, 1, 3};
    inputs.pressed(touch);
    inputs.pressed(finger);
    inputs.pressed(key);
    // The repeat adds no entry and keeps the touch in first place, not moved to the end.
    inputs.pressed(touch);  // moved while down
    inputs.pressed(other_display);
    EXPECT_EQ(held(inputs), (std::vector<Press>{touch, finger, key, other_display}));
    inputs.released(finger);
    // Shares kind and display with the held key but not the code; the touch below differs from the
    // held one in its display. Neither may remove anything.
    inputs.released(Press{PressKind::key, 0, 67});  // never pressed
    inputs.released(Press{PressKind::touch, 1, 0});
    EXPECT_EQ(held(inputs), (std::vector<Press>{touch, key, other_display}));
}

TEST(PressedInputs, APressBeyondTheMostHeldGoesUnrecorded) {
    PressedInputs inputs;
    for (int32_t key = 0; key < static_cast<int32_t>(PressedInputs::kMostPresses) + 5; ++key)
        inputs.pressed(Press{PressKind::key, 0, key});
    const std::vector<Press> h = held(inputs);
    ASSERT_EQ(h.size(), PressedInputs::kMostPresses);
    // The last code held is the limit less one, so the five late presses were dropped and no
    // earlier one made way.
    EXPECT_EQ(h.back().code, static_cast<int32_t>(PressedInputs::kMostPresses) - 1);
}

}  // namespace
}  // namespace vesperline
