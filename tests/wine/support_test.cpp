// The test support itself: a child that hangs is killed and reported, so a
// test run ends whatever its children do; one that cannot start says why.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include "support.h"

namespace {

CHILD_CASE(hangs) {
    Sleep(600000);
    return 0;
}

TEST(ChildProcesses, AChildThatHangsIsKilledAndReported) {
    testing_support::ChildResult result;
    EXPECT_NONFATAL_FAILURE(result = testing_support::run_child("hangs", 500), "was killed");
    EXPECT_TRUE(result.killed);
    EXPECT_NE(result.exit_code, 0u);
    EXPECT_NE(result.err.find(testing_support::kChildKilledLine), std::string::npos);
}

TEST(ChildProcesses, AChildThatCannotStartSaysWhy) {
    const testing_support::ChildResult result =
        testing_support::run_process(L"C:\\no such folder\\missing.exe", {L"--flag"});
    EXPECT_EQ(result.exit_code, 0xFFFFFFFFu);
    EXPECT_EQ(result.err.rfind("test support: cannot start \"C:\\no such folder\\missing.exe\" \"--flag\": "
                               "CreateProcessW failed with error ",
                               0),
              0u)
        << result.err;
}

}  // namespace
