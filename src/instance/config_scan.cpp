#include "instance/config_scan.h"

#include <charconv>
#include <limits>

namespace vesperline {

namespace {
constexpr std::string_view kInstanceKey = "instance_name";
}  // namespace

std::u16string make_index_suffix(int32_t instance_index) {
    char digits[std::numeric_limits<int32_t>::digits10 + 2];
    const char* end = std::to_chars(digits, digits + sizeof digits, instance_index).ptr;
    std::u16string suffix(1, u'-');
    for (const char* digit = digits; digit != end; ++digit) suffix.push_back(static_cast<char16_t>(*digit));
    return suffix;
}

bool is_instance_folder(std::u16string_view name, bool is_directory, std::u16string_view suffix) {
    return is_directory && name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

bool has_instance_marker(std::string_view instance_name) { return instance_name.substr(0, 9) == "ginstance"; }

bool InstanceNameScanner::feed(const char* data, size_t size) {
    for (size_t i = 0; i < size && !decided_; ++i) {
        if (data[i] != '\n') {
            line_.push_back(data[i]);
            continue;
        }
        examine_line();
        line_.clear();
    }
    return decided_;
}

bool InstanceNameScanner::unfinished_key_line() const {
    return !decided_ && line_.find(kInstanceKey) != std::string::npos;
}

void InstanceNameScanner::examine_line() {
    std::string_view line(line_);
    size_t key = line.find(kInstanceKey);
    if (key == std::string_view::npos) return;
    decided_ = true;
    size_t value = line.find("ginstance", key);
    if (value == std::string_view::npos) return;
    size_t end = line.find('"', value);
    if (end == std::string_view::npos) end = line.size();
    name_.assign(line.substr(value, end - value));
}

}  // namespace vesperline
