// The check that most child cases end with: the exit code and both streams,
// byte for byte.
#pragma once

#include <string>

namespace testing_support {

struct ChildEnd {
    unsigned long exit_code;
    std::string out;
    std::string err;
};

// Runs the child case `child` and expects it to end as `expected` says.
void expect_child_ends(const std::string& child, const ChildEnd& expected);

}  // namespace testing_support
