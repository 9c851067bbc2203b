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

// Seventy keys and every finger of a display, all held, and all given back.
TEST(PressedInputs, HoldsSeventyKeysAndTenFingers) {
    PressedInputs inputs;
    std::vector<Press> pressed;
    for (int32_t key = 1; key <= 70; ++key) pressed.push_back(Press{PressKind::key, 0, key});
    for (int32_t finger = 1; finger <= 10; ++finger) pressed.push_back(Press{PressKind::finger, 0, finger});
    for (const Press& press : pressed) EXPECT_TRUE(inputs.pressed(press));
    EXPECT_EQ(held(inputs), pressed);
    EXPECT_EQ(inputs.take_unheld().count, 0u);
}

// A press beyond the most held is refused a place but counted, with the
// first of them, until taken.
TEST(PressedInputs, APressBeyondTheMostHeldIsCountedUntilTaken) {
    PressedInputs inputs;
    const int32_t most = static_cast<int32_t>(PressedInputs::kMostPresses);
    for (int32_t key = 0; key < most; ++key) EXPECT_TRUE(inputs.pressed(Press{PressKind::key, 0, key}));
    EXPECT_TRUE(inputs.pressed(Press{PressKind::key, 0, 0}));  // already held
    EXPECT_FALSE(inputs.pressed(Press{PressKind::finger, 2, 7}));
    EXPECT_FALSE(inputs.pressed(Press{PressKind::key, 0, most}));
    const std::vector<Press> h = held(inputs);
    ASSERT_EQ(h.size(), PressedInputs::kMostPresses);
    EXPECT_EQ(h.back().code, most - 1);
    const PressedInputs::Unheld unheld = inputs.take_unheld();
    EXPECT_EQ(unheld.count, 2u);
    EXPECT_EQ(unheld.first, (Press{PressKind::finger, 2, 7}));
    EXPECT_EQ(inputs.take_unheld().count, 0u);
}

}  // namespace
}  // namespace vesperline
