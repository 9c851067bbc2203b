// What vexa-sim holds down on a display, and what its up lines say is still
// down after them.
#include "held_down.h"

#include <gtest/gtest.h>

namespace vexa_sim {
namespace {

TEST(HeldDown, UpLinesSayWhatIsStillDown) {
    HeldDown held;
    EXPECT_EQ(held.after_up(0), "; nothing is down on display 0 now");
    EXPECT_FALSE(held.press(2, {5, 6}));
    EXPECT_FALSE(held.press_key(66));
    EXPECT_FALSE(held.press_key(4));
    EXPECT_FALSE(held.press(0, {1, 2}));
    EXPECT_EQ(held.after_up(3), "; still down on display 3: touch, finger 2, key 4, key 66");

    // A second press of a finger is a move, of a key a repeat: still one each.
    EXPECT_TRUE(held.press(2, {7, 8}));
    EXPECT_TRUE(held.press_key(66));
    ASSERT_EQ(held.points().size(), 2u);
    EXPECT_EQ(held.points()[0].x, 1);  // the touch first
    EXPECT_EQ(held.points()[1].x, 7);

    EXPECT_EQ(held.lift(0)->y, 2);
    EXPECT_FALSE(held.lift(0)) << "the touch is up already";
    EXPECT_TRUE(held.lift_key(4));
    EXPECT_FALSE(held.lift_key(4)) << "the key is up already";
    EXPECT_FALSE(held.lift(3)) << "finger 3 never went down";
    EXPECT_EQ(held.after_up(0), "; still down on display 0: finger 2, key 66");
    EXPECT_EQ(held.lift(2)->x, 7);
    EXPECT_EQ(held.after_up(0), "; still down on display 0: key 66");
    EXPECT_TRUE(held.lift_key(66));
    EXPECT_EQ(held.after_up(0), "; nothing is down on display 0 now");
    EXPECT_TRUE(held.points().empty());
}

}  // namespace
}  // namespace vexa_sim
