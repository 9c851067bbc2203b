/*
 * Runs a named child case and exits with its code, otherwise runs every test with hung children
 * reported.
 */
#include <gtest/gtest.h>

#include "support.h"

int main(int argc, char** argv) {
    int exit_code = 0;
    if (testing_support::run_child_case_from_command_line(argc, argv, exit_code)) return exit_code;
    testing_support::report_killed_child = [](const std::string& what) { ADD_FAILURE() << what; };
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
