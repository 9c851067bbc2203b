/*
 * Runs a child case once and compares its exit code and both streams, naming the case in every
 * failure message.
 */
#include "child_expect.h"

#include <gtest/gtest.h>

#include "support.h"

namespace testing_support {

void expect_child_ends(const std::string& child, const ChildEnd& expected) {
    SCOPED_TRACE(child);
    ChildResult result = run_child(child);
    EXPECT_EQ(result.exit_code, expected.exit_code);
    EXPECT_EQ(result.out, expected.out);
    EXPECT_EQ(result.err, expected.err);
}

}  // namespace testing_support
