#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "api.h"
#include "command_line.h"
#include "library_calls.h"
#include "metrics.h"
#include "request_values.h"

namespace vexa_serve {

using nlohmann::json;
using vesperline::Point;

namespace {

// The longest text typed, and the most points of a path (every finger's
// together), which a request's body bounds anyway.
constexpr size_t kLongestText = 4096;
constexpr size_t kMostPathPoints = 4096;

Point json_point(const json& value, const std::string& name) {
    if (!value.is_array() || value.size() != 2) refuse(name + " must be a point [x, y]");
    return {json_number(value[0], 0, kLargest, name + "'s x"),
            json_number(value[1], 0, kLargest, name + "'s y")};
}

json point_json(Point p) { return json::array({p.x, p.y}); }

// A path of one point or more; `points` counts the points of every path of
// the request, which kMostPathPoints bounds.
std::vector<Point> json_path(const json& value, const std::string& name, size_t& points) {
    if (!value.is_array() || value.empty()) refuse(name + " must be a list of points [[x, y], ...]");
    points += value.size();
    if (points > kMostPathPoints) refuse("at most " + std::to_string(kMostPathPoints) + " points a request");
    std::vector<Point> path;
    path.reserve(value.size());
    for (const json& p : value) path.push_back(json_point(p, name + "'s point"));
    return path;
}

// A key by its Android code, or by a name of the C++ header's table, which
// vexa and its scripts read too.
int32_t key_code(const json& value) {
    if (value.is_string()) {
        const std::string name = value.get<std::string>();
        if (const std::optional<int32_t> code = vesperline::key::code_of(name)) return *code;
        std::vector<std::string> names;
        for (const vesperline::key::Name& key : vesperline::key::names) names.push_back(key.name);
        const std::string meant = vexa_tools::closest_word(name, names);
        refuse("no key named " + vexa_tools::quoted_word(name) +
               (meant.empty() ? "; send an Android key code or a key name, such as enter or KEYCODE_ENTER"
                              : "; did you mean " + vexa_tools::quoted_word(meant) + "?"));
    }
    return json_number(value, 0, kLargest, "key");
}

std::chrono::milliseconds gesture_ms(const json& body, int32_t fallback) {
    return std::chrono::milliseconds(member_number(body, "ms", 0, kLongestMs, fallback));
}

}  // namespace

Response Api::input(const Request& request) {
    const int32_t index = instance_index(request);
    const json body = body_object(request);
    const int32_t display = member_number(body, "display", 0, kLargest, 0);
    static const char* const kActions[] = {"tap",   "long_press", "swipe", "pinch", "drag",   "fingers",
                                           "touch", "finger",     "key",   "text",  "release"};
    const char* action = nullptr;
    for (const char* name : kActions) {
        if (!body.contains(name)) continue;
        if (action) refuse(std::string("one action a request: both ") + action + " and " + name + " given");
        action = name;
    }
    if (!action)
        refuse(
            "no action: send one of tap, long_press, swipe, pinch, drag, fingers, touch, finger, key, text, "
            "release");
    const std::string verb = action;
    json sent{{"action", verb}, {"display", display}};
    Instances::Use use = connected(instances_, index);
    const vesperline::Connection& c = *use.connection();
    // The library plays each gesture, tap and key press with a ledger of its
    // own: one that fails releases what it pressed, never what other
    // requests hold on the instance's one handle.
    try {
        if (verb == "tap") {
            only_members(body, {"tap", "display"});
            const Point p = json_point(body["tap"], "tap");
            refuse_off_display(use, display, {p});
            c.tap(p, display);
            sent["at"] = point_json(p);
        } else if (verb == "long_press") {
            only_members(body, {"long_press", "ms", "display"});
            const Point p = json_point(body["long_press"], "long_press");
            const auto ms = gesture_ms(body, 1000);
            refuse_off_display(use, display, {p});
            c.long_press(p, ms, display);
            sent["at"] = point_json(p);
            sent["ms"] = ms.count();
        } else if (verb == "swipe") {
            only_members(body, {"swipe", "ms", "display"});
            const json& ends = body["swipe"];
            if (!ends.is_array() || ends.size() != 2) refuse("swipe must be [[x1, y1], [x2, y2]]");
            const Point from = json_point(ends[0], "swipe's start"), to = json_point(ends[1], "swipe's end");
            const auto ms = gesture_ms(body, 300);
            refuse_off_display(use, display, {from, to});
            c.swipe(from, to, ms, display);
            sent["from"] = point_json(from);
            sent["to"] = point_json(to);
            sent["ms"] = ms.count();
        } else if (verb == "pinch") {
            only_members(body, {"pinch", "from", "to", "finger_ids", "ms", "display"});
            const Point centre = json_point(body["pinch"], "pinch");
            if (!body.contains("from") || !body.contains("to"))
                refuse(
                    "a pinch needs from and to: the fingers' distance from the centre at its start and end");
            const int32_t from = json_number(body["from"], 0, 100000, "from");
            const int32_t to = json_number(body["to"], 0, 100000, "to");
            const int32_t reach = std::max(from, to);
            if (centre.x < reach) refuse("the pinch puts a finger left of the display");
            const auto ms = gesture_ms(body, 500);
            refuse_off_display(use, display, {{centre.x - reach, centre.y}, {centre.x + reach, centre.y}});
            std::pair<int32_t, int32_t> ids{1, 2};
            if (body.contains("finger_ids")) {
                const json& given = body["finger_ids"];
                if (!given.is_array() || given.size() != 2) refuse("finger_ids must be [a, b]");
                ids = {json_number(given[0], 1, 10, "finger_ids"),
                       json_number(given[1], 1, 10, "finger_ids")};
                if (ids.first == ids.second) refuse("finger_ids must name two fingers");
            }
            c.pinch(centre, vesperline::PinchRadii{from, to}, ms, display, ids);
            if (body.contains("finger_ids")) sent["finger_ids"] = json::array({ids.first, ids.second});
            sent["centre"] = point_json(centre);
            sent["from"] = from;
            sent["to"] = to;
            sent["ms"] = ms.count();
        } else if (verb == "drag") {
            only_members(body, {"drag", "ms", "display"});
            size_t points = 0;
            const std::vector<Point> path = json_path(body["drag"], "drag", points);
            const auto ms = gesture_ms(body, 300);
            refuse_off_display(use, display, path);
            c.drag(path, ms, display);
            sent["points"] = path.size();
            sent["ms"] = ms.count();
        } else if (verb == "fingers") {
            only_members(body, {"fingers", "ms", "display"});
            const json& given = body["fingers"];
            if (!given.is_array() || given.empty() || given.size() > 10)
                refuse("fingers must be a list of 1 to 10 {\"finger\": 1-10, \"path\": [[x, y], ...]}");
            std::vector<vesperline::FingerPath> fingers;
            size_t points = 0;
            for (const json& f : given) {
                if (!f.is_object() || !f.contains("finger") || !f.contains("path") || f.size() != 2)
                    refuse("each of fingers must be {\"finger\": 1-10, \"path\": [[x, y], ...]}");
                vesperline::FingerPath finger{json_number(f["finger"], 1, 10, "finger"),
                                              json_path(f["path"], "path", points)};
                for (const vesperline::FingerPath& other : fingers)
                    if (other.finger == finger.finger)
                        refuse("finger " + std::to_string(finger.finger) + " twice");
                if (!fingers.empty() && finger.points.size() != fingers.front().points.size())
                    refuse("every finger's path must have as many points");
                refuse_off_display(use, display, finger.points);
                fingers.push_back(std::move(finger));
            }
            const auto ms = gesture_ms(body, 300);
            c.move_fingers(fingers, ms, display);
            sent["fingers"] = fingers.size();
            sent["points"] = fingers.front().points.size();
            sent["ms"] = ms.count();
        } else if (verb == "touch" || verb == "finger") {
            const bool finger = verb == "finger";
            only_members(body, {action, "action", "at", "display"});
            int32_t id = 0;
            std::string how;
            if (finger) {
                id = json_number(body["finger"], 1, 10, "finger");
                if (!body.contains("action") || !body["action"].is_string())
                    refuse("a finger needs action \"down\" or \"up\"");
                how = body["action"].get<std::string>();
            } else {
                if (!body["touch"].is_string()) refuse("touch must be \"down\" or \"up\"");
                how = body["touch"].get<std::string>();
            }
            if (how == "down") {
                if (!body.contains("at")) refuse("a press needs at: [x, y]");
                const Point p = json_point(body["at"], "at");
                refuse_off_display(use, display, {p});
                finger ? c.finger_down(id, p, display) : c.touch_down(p, display);
                sent["at"] = point_json(p);
            } else if (how == "up") {
                if (body.contains("at")) refuse("a release takes no at");
                finger ? c.finger_up(id, display) : c.touch_up(display);
            } else {
                refuse("the action must be \"down\" or \"up\"");
            }
            if (finger) sent["finger"] = id;
            sent[finger ? "finger_action" : "touch"] = how;
        } else if (verb == "key") {
            only_members(body, {"key", "action", "display"});
            const int32_t code = key_code(body["key"]);
            std::string how = "press";
            if (body.contains("action")) {
                if (!body["action"].is_string()) refuse("action must be \"down\", \"up\" or \"press\"");
                how = body["action"].get<std::string>();
            }
            if (how == "down")
                c.key_down(code, display);
            else if (how == "up")
                c.key_up(code, display);
            else if (how == "press")
                c.key_press(code, display);
            else
                refuse("action must be \"down\", \"up\" or \"press\"");
            sent["key"] = code;
            sent["key_action"] = how;
        } else if (verb == "release") {
            // The single presses of every client are on the server's one
            // handle to the instance (each gesture released its own).
            only_members(body, {"release"});
            if (body["release"] != "all") refuse("release must be \"all\"");
            c.release_all();
            sent.erase("display");
        } else {
            only_members(body, {"text"});
            if (!body["text"].is_string()) refuse("text must be a string");
            const std::string text = body["text"].get<std::string>();
            if (text.size() > kLongestText)
                refuse("text is " + std::to_string(text.size()) + " bytes; at most " +
                       std::to_string(kLongestText) + " a request");
            c.text(text);
            sent["bytes"] = text.size();
            sent.erase("display");
        }
    } catch (const vesperline::Error& e) {
        // The header read the library's reason as it threw.
        library_failed(use, e.code().value(), e.function(), Failure{e.reason(), e.what()});
    }
    metrics().input_served(index);
    return json_response(json{{"sent", sent}});
}

}  // namespace vexa_serve
