// The command lines of vexa and vexa-sim, from any words (the input split at
// its zero bytes): the parser either gives a command whose every value reads
// back as its rule says, or a usage error of at most three lines; nothing
// else leaves it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "fuzz_check.h"
#include "sim_options.h"

namespace {

using vexa_tools::Grammar;
using vexa_tools::Rule;

void parse(const Grammar& grammar, const std::vector<std::string>& words) {
    vexa_tools::CommandLine line;
    try {
        line = vexa_tools::parse_command_line(grammar, words);
    } catch (const vexa_tools::UsageError& error) {
        const std::string text = vexa_tools::usage_error_text(grammar, error);
        size_t lines = 0;
        for (char c : text) lines += c == '\n';
        FUZZ_CHECK(lines >= 2 && lines <= 3);
        return;
    }
    const vexa_tools::Command* command = line.command();
    if (!command) {
        FUZZ_CHECK(line.has("--help") || line.has("--version"));
        return;
    }
    FUZZ_CHECK(line.arguments().size() <= command->arguments.size());
    for (size_t i = 0; i < line.arguments().size(); ++i) {
        const Rule& rule = command->arguments[i].rule;
        if (rule.kind == Rule::Kind::number) {
            const int32_t value = line.argument_number(i);
            FUZZ_CHECK(value >= rule.low && value <= rule.high);
        }
    }
    for (const vexa_tools::Option& option : grammar.options) {
        if (!option.value || line.value(option.flag).empty()) continue;
        if (option.rule.kind == Rule::Kind::number) {
            const int32_t value = line.number(option.flag);
            FUZZ_CHECK(value >= option.rule.low && value <= option.rule.high);
        }
        if (option.rule.kind == Rule::Kind::path) FUZZ_CHECK(!line.value(option.flag).empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    if (size == 0) words.clear();
    parse(vexa_cli::vexa_grammar(), words);
    parse(vexa_sim::sim_grammar(), words);
    return 0;
}
