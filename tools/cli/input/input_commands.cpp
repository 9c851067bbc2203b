#include "input_commands.h"

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "call_failure.h"
#include "exit_codes.h"
#include "tool_common.h"

namespace vexa_cli {

using vesperline::Point;
using vexa_tools::CommandLine;
using vexa_tools::fail;
using vexa_tools::say;
using vexa_tools::UsageError;

namespace {

Point point(const CommandLine& line, size_t i) {
    return {line.argument_number(i), line.argument_number(i + 1)};
}

std::chrono::milliseconds milliseconds(const CommandLine& line) {
    return std::chrono::milliseconds(line.number("--ms"));
}

// Refuses, before anything is sent, a point outside the display, whose size
// a capture that copies nothing tells; --unchecked sends them as given.
// `what` names the points in the message ("the pinch's finger at ").
void refuse_off_display(const Session& s, const std::vector<Point>& points, const std::string& what = "") {
    if (s.unchecked) return;
    int32_t width = 0, height = 0;
    const int32_t result =
        s.functions.capture_display(s.connection.handle(), s.display, 0, &width, &height, nullptr);
    if (display_refused(s.functions, result)) fail(kFailed, no_display(s.instance, s.display));
    if (result != RESULT_OK)
        throw vesperline::Error(static_cast<vesperline::Result>(result), "vexa_capture_display",
                                "the display's size");
    const std::string display = "display " + std::to_string(s.display);
    const std::string anyway = std::string("; pass ") + vexa_grammar().unchecked + " to send it anyway";
    for (Point p : points) {
        if (width <= 0 || height <= 0)
            throw UsageError(display + " gives no size, so " + what + at(p) + " cannot be checked" + anyway);
        if (p.x < 0 || p.y < 0 || p.x >= width || p.y >= height)
            throw UsageError(what + at(p) + " is outside " + display + ", which is " + std::to_string(width) +
                             "x" + std::to_string(height) + " (X from 0 to " + std::to_string(width - 1) +
                             ", Y from 0 to " + std::to_string(height - 1) + ")" + anyway);
    }
}

}  // namespace

Action prepare_tap(const CommandLine& line) {
    const Point p = point(line, 0);
    return [p](const Session& s) {
        refuse_off_display(s, {p});
        s.connection.tap(p, s.display);
        say("vexa: tapped " + at(p) + on(s));
    };
}

Action prepare_long_press(const CommandLine& line) {
    const Point p = point(line, 0);
    const auto ms = milliseconds(line);
    return [p, ms](const Session& s) {
        refuse_off_display(s, {p});
        s.connection.long_press(p, ms, s.display);
        say("vexa: pressed " + at(p) + on(s) + " for " + std::to_string(ms.count()) + " ms");
    };
}

Action prepare_swipe(const CommandLine& line) {
    const Point from = point(line, 0), to = point(line, 2);
    const auto ms = milliseconds(line);
    return [from, to, ms](const Session& s) {
        refuse_off_display(s, {from, to});
        s.connection.swipe(from, to, ms, s.display);
        say("vexa: swiped from " + at(from) + " to " + at(to) + on(s) + " in " + std::to_string(ms.count()) +
            " ms");
    };
}

Action prepare_pinch(const CommandLine& line) {
    const Point centre = point(line, 0);
    const int32_t from = line.argument_number(2), to = line.argument_number(3);
    // The fingers' farthest points, which must be points even unchecked.
    const int64_t reach = from > to ? from : to;
    const int64_t left = int64_t{centre.x} - reach, right = int64_t{centre.x} + reach;
    if (left < INT32_MIN || right > INT32_MAX)
        throw UsageError("a pinch about " + at(centre) + " of radius " + std::to_string(reach) +
                         " puts a finger past the largest coordinate");
    const std::vector<Point> reached = {{static_cast<int32_t>(left), centre.y},
                                        {static_cast<int32_t>(right), centre.y}};
    const auto ms = milliseconds(line);
    return [centre, from, to, ms, reached](const Session& s) {
        refuse_off_display(s, reached, "the pinch's finger at ");
        s.connection.pinch(centre, vesperline::PinchRadii{from, to}, ms, s.display);
        say("vexa: pinched about " + at(centre) + " from radius " + std::to_string(from) + " to " +
            std::to_string(to) + on(s) + " in " + std::to_string(ms.count()) + " ms");
    };
}

Action prepare_touch_down(const CommandLine& line) {
    const Point p = point(line, 0);
    return [p](const Session& s) {
        refuse_off_display(s, {p});
        s.connection.touch_down(p, s.display);
        say("vexa: touch down at " + at(p) + on(s));
    };
}

Action prepare_touch_up() {
    return [](const Session& s) {
        s.connection.touch_up(s.display);
        say("vexa: touch up" + on(s));
    };
}

// The touch follows the steps' path on their timing, each step at its time
// from the press, played by the library, so that a slow call does not
// stretch the drag; one that fails or times out lets go of the touch.
Action prepare_drag(const CommandLine& line) {
    std::vector<DragStep> steps;
    for (size_t i = 0; i < line.arguments().size(); ++i) {
        DragStep step;
        parse_drag_step(line.arguments()[i], i == 0, step);  // the rules have checked them
        steps.push_back(step);
    }
    return [steps](const Session& s) {
        std::vector<Point> points;
        for (const DragStep& step : steps) points.push_back({step.x, step.y});
        refuse_off_display(s, points);
        std::vector<vexa_step> path;
        int64_t at_us = 0;
        auto add = [&](int32_t kind, Point p) {
            vexa_step step{};
            step.at_us = at_us;
            step.kind = kind;
            step.x = p.x;
            step.y = p.y;
            path.push_back(step);
        };
        add(VEXA_STEP_TOUCH_DOWN, points[0]);
        for (size_t i = 1; i < steps.size(); ++i) {
            at_us += int64_t{steps[i].after_ms} * 1000;
            if (points[i] == points[i - 1]) continue;  // held where it is
            add(VEXA_STEP_TOUCH_DOWN, points[i]);
        }
        add(VEXA_STEP_TOUCH_UP, {});
        const auto start = std::chrono::steady_clock::now();
        s.connection.play(path, s.display);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        say("vexa: dragged from " + at(points.front()) + " to " + at(points.back()) + on(s) + " through " +
            std::to_string(steps.size()) + " points in " + std::to_string(took.count()) + " ms");
    };
}

Action prepare_finger_down(const CommandLine& line) {
    const int32_t id = line.argument_number(0);
    const Point p = point(line, 1);
    return [id, p](const Session& s) {
        refuse_off_display(s, {p});
        s.connection.finger_down(id, p, s.display);
        say("vexa: finger " + std::to_string(id) + " down at " + at(p) + on(s));
    };
}

Action prepare_finger_up(const CommandLine& line) {
    const int32_t id = line.argument_number(0);
    return [id](const Session& s) {
        s.connection.finger_up(id, s.display);
        say("vexa: finger " + std::to_string(id) + " up" + on(s));
    };
}

Action prepare_key(Verb verb, const CommandLine& line) {
    const int32_t code = line.argument_number(0);
    return [verb, code](const Session& s) {
        const char* done = "pressed";
        if (verb == Verb::key_down) {
            s.connection.key_down(code, s.display);
            done = "down";
        } else if (verb == Verb::key_up) {
            s.connection.key_up(code, s.display);
            done = "up";
        } else {
            s.connection.key_press(code, s.display);
        }
        const char* name = vesperline::key::name_of(code);
        say("vexa: key " +
            (name ? std::string(name) + " (" + std::to_string(code) + ")" : std::to_string(code)) + " " +
            done + on(s));
    };
}

Action prepare_text(const CommandLine& line) {
    const std::string text = line.arguments()[0];
    return [text](const Session& s) {
        s.connection.text(text);
        say("vexa: typed " + std::to_string(text.size()) + (text.size() == 1 ? " byte" : " bytes") +
            " of text");
    };
}

Action prepare_display_id(const CommandLine& line) {
    const std::string package = line.arguments()[0];
    const int32_t app_index = line.arguments().size() == 2 ? line.argument_number(1) : 0;
    const bool json = line.has("--json");
    return [package, app_index, json](const Session& s) {
        std::optional<int32_t> display = s.connection.display_id(package, app_index);
        std::string app = package + " (index " + std::to_string(app_index) + ")";
        if (json)
            print_json(Json{{"package", package},
                            {"index", app_index},
                            {"display", display ? Json(*display) : Json(nullptr)}});
        if (!display) fail(kFailed, "no display for " + app + ": the instance does not know the app");
        if (json) return;
        say("vexa: " + app + " is on display " + std::to_string(*display));
    };
}

}  // namespace vexa_cli
