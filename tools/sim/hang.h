// What --hang-on names: the kinds of request the simulator can take and
// leave unanswered. Platform-free, so that vexa-sim's option table and the
// simulator read the one list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_sim {

// --hang-on: the requests of one kind are taken and left unanswered until
// the event `until` is set.
struct Hang {
    enum class Kind { none, capture, input, text, lookup };
    Kind on = Kind::none;
    void* until = nullptr;
};

struct HangName {
    Hang::Kind kind;
    const char* name;
};

inline constexpr HangName kHangNames[] = {
    {Hang::Kind::capture, "capture"},
    {Hang::Kind::input, "input"},
    {Hang::Kind::text, "text"},
    {Hang::Kind::lookup, "lookup"},
};

// The kind that --hang-on names ("capture", "input", "text" or "lookup").
inline std::optional<Hang::Kind> hang_kind(std::string_view name) {
    for (const HangName& entry : kHangNames)
        if (name == entry.name) return entry.kind;
    return std::nullopt;
}

inline const char* hang_name(Hang::Kind kind) {
    for (const HangName& entry : kHangNames)
        if (entry.kind == kind) return entry.name;
    return "";
}

inline std::vector<std::string> hang_names() {
    std::vector<std::string> names;
    for (const HangName& entry : kHangNames) names.emplace_back(entry.name);
    return names;
}

}  // namespace vexa_sim
