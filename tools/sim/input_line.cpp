/*
 * Turns a line of the form display:command:arguments into an InputEvent, and turns its coordinates
 * back to the display's own axes. parse_input_line takes off the newline, splits the rest at the
 * colons and tries the six commands in turn, each with its argument count and required values. On
 * any mismatch it returns nullopt, so the caller never receives a half-filled event. to_display is
 * a separate step because it needs the rotation and size, which the line does not carry.
 */
#include "input_line.h"

#include <charconv>
#include <string>
#include <vector>

namespace vexa_sim {

namespace {

// The views point into line, so they last only as long as the caller's buffer. Two colons in a row
// give an empty field, which number rejects.
std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    for (size_t colon; (colon = line.find(':', start)) != std::string_view::npos; start = colon + 1)
        fields.push_back(line.substr(start, colon - start));
    fields.push_back(line.substr(start));
    return fields;
}

bool number(std::string_view text, int32_t& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Fields after the command, all numbers; `fixed` lists required values
// (-1 for any) and `values` receives them.
bool numbers(const std::vector<std::string_view>& fields, std::initializer_list<int32_t> fixed,
             std::vector<int32_t>& values) {
    // The two extra fields are the display and the command: SLOTPRESS takes six arguments, so its
    // line must split into eight.
    if (fields.size() != fixed.size() + 2) return false;
    size_t i = 2;
    for (int32_t want : fixed) {
        int32_t value = 0;
        if (!number(fields[i++], value) || (want != -1 && value != want)) return false;
        values.push_back(value);
    }
    return true;
}

constexpr int32_t kFirstSlot = 12;  // finger 1
constexpr int32_t kLastSlot = 21;   // finger 10

}  // namespace

std::optional<InputEvent> parse_input_line(std::string_view line) {
    if (line.empty() || line.back() != '\n') return std::nullopt;
    std::vector<std::string_view> fields = split_fields(line.substr(0, line.size() - 1));
    InputEvent event;
    if (fields.size() < 2 || !number(fields[0], event.display_id)) return std::nullopt;
    std::string_view command = fields[1];
    std::vector<int32_t> v;
    auto slot = [&](int32_t s) {
        if (s < kFirstSlot || s > kLastSlot) return false;
        // Slot 12 gives finger 12 - 12 + 1 = 1, and slot 21 gives finger 10.
        event.finger = s - kFirstSlot + 1;
        return true;
    };
    if (command == "SLOTPRESS" && numbers(fields, {1, 1, 1, 1, -1, -1}, v)) {
        event.kind = InputEvent::touch_down;
        event.first = v[4];
        event.second = v[5];
    } else if (command == "SLOTRELEASE" && numbers(fields, {1}, v)) {
        event.kind = InputEvent::touch_up;
    } else if (command == "KBDPR" && numbers(fields, {-1, 1}, v)) {
        event.kind = InputEvent::key_down;
        event.key_code = v[0];
    } else if (command == "KBDRL" && numbers(fields, {-1, 0}, v)) {
        event.kind = InputEvent::key_up;
        event.key_code = v[0];
    } else if (command == "SLOTMULTIPRESS" && numbers(fields, {-1, -1, -1, -1}, v) && v[0] == v[1] &&
               slot(v[0])) {
        event.kind = InputEvent::finger_down;
        event.first = v[2];
        event.second = v[3];
    } else if (command == "SLOTMULTIRELEASE" && numbers(fields, {-1}, v) && slot(v[0])) {
        event.kind = InputEvent::finger_up;
    } else {
        return std::nullopt;
    }
    return event;
}

namespace {
// 32-bit subtraction that wraps like the library's, so extreme values undo too.
int32_t minus(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
}  // namespace

Point to_display(int32_t first, int32_t second, float rotation, int32_t width, int32_t height) {
    // With height 960, a touch at (100, 200) arrives as 760, 100 and becomes {100, 960 - 760} =
    // (100, 200). Both angles are exact as floats, so == is reliable; 0 and 180 fall through
    // unchanged.
    if (rotation == 90.0f) return {second, minus(height, first)};
    if (rotation == 270.0f) return {minus(width, second), first};
    return {first, second};
}

}  // namespace vexa_sim
