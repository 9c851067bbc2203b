#include "instance_list.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "exit_codes.h"
#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::narrow;

std::string json_string(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

std::string answer(int32_t answers) { return answers ? "answers" : "silent"; }

std::string display_of(const vexa_instance& instance) {
    if (!instance.renderer_answers) return "-";
    return std::to_string(instance.display_width) + "x" + std::to_string(instance.display_height);
}

std::string padded(std::string text, size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

void print_table(const std::vector<vexa_instance>& instances) {
    const std::vector<std::string> heads = {"INDEX", "RENDERER", "SHELL", "DISPLAY", "NAME", "FOLDER"};
    std::vector<std::vector<std::string>> rows;
    for (const vexa_instance& i : instances)
        rows.push_back({std::to_string(i.index), answer(i.renderer_answers), answer(i.shell_answers),
                        display_of(i), i.name[0] ? std::string(i.name) : "(none)", narrow(i.folder)});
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

void print_json(const std::vector<vexa_instance>& instances) {
    std::string text = "[";
    for (size_t n = 0; n < instances.size(); ++n) {
        const vexa_instance& i = instances[n];
        text += n ? ",\n " : "";
        text += "{\"index\": " + std::to_string(i.index) + ", \"folder\": " + json_string(narrow(i.folder)) +
                ", \"name\": " + json_string(i.name) +
                ", \"renderer\": " + (i.renderer_answers ? "true" : "false") +
                ", \"shell\": " + (i.shell_answers ? "true" : "false") + ", \"display\": " +
                (i.renderer_answers ? "{\"width\": " + std::to_string(i.display_width) +
                                          ", \"height\": " + std::to_string(i.display_height) + "}"
                                    : std::string("null")) +
                "}";
    }
    vexa_tools::say(text + "]");
}

}  // namespace

int print_instances(const vesperline::Functions& functions, const std::wstring& install, bool json,
                    int32_t timeout_ms) {
    int32_t count = 0;
    if (functions.list_instances(install.c_str(), timeout_ms, nullptr, 0, &count) != RESULT_OK) {
        std::fputs(
            ("vexa: no vms folder in " + narrow(install) + ": it is not an emulator install directory\n")
                .c_str(),
            stderr);
        return kNoConnection;
    }
    // The instances may change between the two calls: the second tells how many it found.
    std::vector<vexa_instance> instances(static_cast<size_t>(count));
    int32_t listed = 0;
    functions.list_instances(install.c_str(), timeout_ms, instances.data(), count, &listed);
    instances.resize(static_cast<size_t>(std::min(listed, count)));
    if (json)
        print_json(instances);
    else
        print_table(instances);
    return kDone;
}

}  // namespace vexa_cli
