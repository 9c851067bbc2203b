// vexa_release_all through the built DLL against vexa-sim in a process of its
// own: after presses of the touch, fingers on two displays and keys, the
// simulator's log says that nothing is down on either display.
#include <gtest/gtest.h>

#include <string>

#include "simulator.h"
#include "support.h"
#include "vesperline.h"

using testing_support::InstallDir;
using tools_testing::Simulator;

namespace {

// How the last up line of `display` in `log` ends ("; nothing is down on
// display 0 now", "; still down on display 0: key 66"), or empty when no up
// line of that display is in it.
std::string said_last(const std::string& log, int32_t display) {
    const std::string on = " on display " + std::to_string(display);
    size_t best = std::string::npos;
    for (const std::string& said : {"; still down" + on + ":", "; nothing is down" + on + " now"}) {
        const size_t at = log.rfind(said);
        if (at != std::string::npos && (best == std::string::npos || at > best)) best = at;
    }
    if (best == std::string::npos) return std::string();
    return log.substr(best, log.find('\n', best) - best);
}

TEST(ReleaseAllAgainstTheSimulator, LeavesNothingDownOnAnyDisplay) {
    InstallDir dir;
    Simulator sim(dir, {});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const int32_t h = vexa_connect(dir.path().c_str(), 0);
    ASSERT_GT(h, 0) << sim.log();

    ASSERT_EQ(vexa_input_event_touch_down(h, 0, 100, 200), RESULT_OK);
    ASSERT_EQ(vexa_input_event_finger_touch_down(h, 0, 1, 150, 250), RESULT_OK);
    ASSERT_EQ(vexa_input_event_key_down(h, 0, 66), RESULT_OK);
    ASSERT_EQ(vexa_input_event_finger_touch_down(h, 1, 2, 300, 400), RESULT_OK);
    ASSERT_EQ(vexa_input_event_finger_touch_down(h, 0, 3, 50, 60), RESULT_OK);
    ASSERT_EQ(vexa_input_event_key_down(h, 1, 4), RESULT_OK);
    ASSERT_EQ(vexa_input_event_key_down(h, 0, 67), RESULT_OK);
    ASSERT_EQ(vexa_input_event_key_up(h, 0, 67), RESULT_OK);
    // The control: the simulator tells what is held.
    const std::string before = sim.log();
    EXPECT_EQ(said_last(before, 0), "; still down on display 0: touch, finger 1, finger 3, key 66") << before;
    EXPECT_NE(before.find("instance 0: finger 2 down at 300,400 on display 1\n"), std::string::npos)
        << before;
    EXPECT_NE(before.find("instance 0: key 4 down on display 1\n"), std::string::npos) << before;

    // Each release is logged before the simulator answers it.
    EXPECT_EQ(vexa_release_all(h), RESULT_OK);
    const std::string after = sim.log().substr(before.size());
    EXPECT_EQ(said_last(after, 0), "; nothing is down on display 0 now") << after;
    EXPECT_EQ(said_last(after, 1), "; nothing is down on display 1 now") << after;
    EXPECT_EQ(after.find("which was not down"), std::string::npos) << after;

    // Nothing is held any more, so a second call sends nothing.
    EXPECT_EQ(vexa_release_all(h), RESULT_OK);
    vexa_disconnect(h);
    const std::string rest = sim.log().substr(before.size() + after.size());
    EXPECT_EQ(rest.find(" up"), std::string::npos) << rest;
    EXPECT_EQ(sim.stop(), 0u);
}

}  // namespace
