// vexa's one JSON writer: one line, and text that is not UTF-8 made safe.
#include "json_output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonOutput, AnAnswerIsOneLineAndBadBytesBecomeReplacementCharacters) {
    const nlohmann::json value = {{"name", std::string("a\xff"
                                                       "b\xc3")},
                                  {"text", "two\nlines \"quoted\""}};
    const std::string text = vexa_cli::json_text(value);
    EXPECT_EQ(text,
              "{\"name\":\"a\xef\xbf\xbd"
              "b\xef\xbf\xbd\",\"text\":\"two\\nlines \\\"quoted\\\"\"}");
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(text)["text"], "two\nlines \"quoted\"");
}

}  // namespace
