/*
 * Ties instance indexes to folder names and picks the instance name out of configuration text.
 * Suffix building and index parsing are two directions of one rule, so a change to the digits one
 * accepts must be matched in the other. The scanner gathers bytes into a line that survives
 * between feeds, examines it at each line feed and takes in nothing more once a line has decided.
 */
#include "instance/config_scan.h"

#include <charconv>
#include <cstdint>
#include <limits>

namespace vesperline {

namespace {
constexpr std::string_view kInstanceKey = "instance_name";
}  // namespace

std::u16string make_index_suffix(int32_t instance_index) {
    // digits10 is 9 here, so this is 11 characters, just enough for "-2147483648"; to_chars adds
    // no terminator, so `end` bounds the copy.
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
    // Searching from the key on skips a marker that stands before it; `"instance_name":
    // "ginstance-3",` yields ginstance-3.
    size_t value = line.find("ginstance", key);
    if (value == std::string_view::npos) return;
    size_t end = line.find('"', value);
    if (end == std::string_view::npos) end = line.size();
    name_.assign(line.substr(value, end - value));
}

bool instance_folder_index(std::u16string_view name, int32_t& index) {
    const size_t dash = name.rfind(u'-');
    if (dash == std::u16string_view::npos || dash == 0) return false;
    const std::u16string_view digits = name.substr(dash + 1);
    // Ten digits are enough for INT32_MAX and cannot overflow the 64-bit sum; "emu-012" is refused
    // because the suffix for 12 is "-12".
    if (digits.empty() || digits.size() > 10 || (digits.size() > 1 && digits[0] == u'0')) return false;
    int64_t value = 0;
    for (char16_t c : digits) {
        if (c < u'0' || c > u'9') return false;
        value = value * 10 + (c - u'0');
    }
    if (value > INT32_MAX) return false;
    index = static_cast<int32_t>(value);
    return true;
}

}  // namespace vesperline
