#include "instance_list.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "exit_codes.h"
#include "json_text.h"
#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::narrow;

namespace {

using Instances = std::vector<vesperline::InstanceInfo>;

std::string answer(bool answers) { return answers ? "answers" : "silent"; }

std::string display_of(const vesperline::InstanceInfo& instance) {
    if (!instance.renderer_answers) return "-";
    return std::to_string(instance.display_width) + "x" + std::to_string(instance.display_height);
}

std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

void print_table(const Instances& instances) {
    const std::vector<std::string> heads = {"INDEX", "RENDERER", "SHELL", "DISPLAY", "NAME", "FOLDER"};
    std::vector<std::vector<std::string>> rows;
    for (const vesperline::InstanceInfo& i : instances)
        rows.push_back({std::to_string(i.index), answer(i.renderer_answers), answer(i.shell_answers),
                        display_of(i), i.name.empty() ? "(none)" : i.name, narrow(i.folder.wstring())});
    std::vector<size_t> widths;
    for (const std::string& head : heads) widths.push_back(head.size());
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    auto print_row = [&](const std::vector<std::string>& row) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c)
            line += c + 1 < row.size() ? padded(row[c], widths[c] + 2) : row[c];
        vexa_tools::say(line);
    };
    print_row(heads);
    for (const auto& row : rows) print_row(row);
}

void print_json(const Instances& instances) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const vesperline::InstanceInfo& i : instances) {
        nlohmann::ordered_json display = nullptr;
        if (i.renderer_answers) display = {{"width", i.display_width}, {"height", i.display_height}};
        list.push_back({{"index", i.index},
                        {"folder", narrow(i.folder.wstring())},
                        {"name", i.name},
                        {"renderer", i.renderer_answers},
                        {"shell", i.shell_answers},
                        {"display", display}});
    }
    vexa_tools::say(vexa_serve::json_text(list));
}

}  // namespace

int print_instances(const vesperline::Functions& functions, const std::wstring& install, bool json,
                    int32_t timeout_ms) {
    Instances instances;
    try {
        instances = vesperline::instances(install, std::chrono::milliseconds(timeout_ms), functions);
    } catch (const vesperline::Error& error) {
        // The only other refusal: a library without vexa_list_instances.
        if (error.code() != vesperline::Result::no_connection) vexa_tools::fail(kFailed, error.what());
        std::fputs(
            ("vexa: no vms folder in " + narrow(install) + ": it is not an emulator install directory\n")
                .c_str(),
            stderr);
        return kNoConnection;
    }
    if (json)
        print_json(instances);
    else
        print_table(instances);
    return kDone;
}

}  // namespace vexa_cli
