// Endpoint names derived from the instance name.
#include "rpc/endpoint.h"

#include <gtest/gtest.h>

namespace vesperline {
namespace {

TEST(Endpoint, EqualsSignsBecomeExclamationMarksAndTheShellAddsClient) {
    struct Case {
        std::string_view instance_name, renderer, shell;
    };
    // Each equals sign is replaced one for one, and an exclamation mark already in the name stays.
    // The shell's name is the renderer's with "!!client" added, so an empty instance name gives an
    // empty renderer endpoint and a bare "!!client".
    const Case cases[] = {
        {"ginstance-0", "ginstance-0", "ginstance-0!!client"},
        {"ginstance=x=", "ginstance!x!", "ginstance!x!!!client"},
        {"a==b", "a!!b", "a!!b!!client"},
        {"=lead", "!lead", "!lead!!client"},
        {"gin!st=ance", "gin!st!ance", "gin!st!ance!!client"},
        {"", "", "!!client"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_renderer_endpoint(c.instance_name), c.renderer) << c.instance_name;
        EXPECT_EQ(make_shell_endpoint(c.instance_name), c.shell) << c.instance_name;
    }
}

TEST(Endpoint, ReplacedTextIsNeverSearchedAgain) {
    struct Case {
        std::string_view text, pattern, replacement, result;
    };
    // The search goes on behind the text just inserted. "aaa" with "a" to "aa" therefore ends at
    // six letters. In "aaa" with "aa" to "b" the first two letters are used up and the third
    // stays, which gives "ba".
    const Case cases[] = {
        {"aaa", "a", "aa", "aaaaaa"}, {"==", "=", "", ""},      {"x==y", "==", "=", "x=y"},
        {"abab", "ab", "b", "bb"},    {"aaa", "aa", "b", "ba"}, {"no match", "=", "!", "no match"},
        {"", "=", "!", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(replace_all(c.text, c.pattern, c.replacement), c.result)
            << "\"" << c.text << "\" \"" << c.pattern << "\" -> \"" << c.replacement << "\"";
}

}  // namespace
}  // namespace vesperline
