// vexa: drives an emulator instance from the shell through the vesperline
// DLL and its C++ API. Every run connects, does one command and disconnects.
// Its command line is the table in commands.cpp.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_guard.h"
#include "commands.h"
#include "connect_diagnosis.h"
#include "instance_list.h"
#include "exit_codes.h"
#include "frame_file.h"
#include "json_text.h"
#include "script.h"
#include "found_json.h"
#include "serve.h"
#include "template_file.h"
#include "tool_common.h"
#include "version_info.h"
#include "view.h"
#include "vesperline_dll.h"
#include "watch.h"

namespace vexa_cli {
namespace {

using vesperline::Point;
using vexa_tools::CommandLine;
using vexa_tools::fail;
using vexa_tools::narrow;
using vexa_tools::UsageError;
using vexa_tools::widen;
using Json = nlohmann::ordered_json;

// An answer of --json: one line of vexa's JSON on standard output, which
// carries nothing else then.
void print_json(const Json& value) {
    const std::string text = vexa_serve::json_text(value) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

struct Session {
    const vesperline::Connection& connection;
    const vesperline::Functions& functions;  // guarded (call_guard.h)
    int32_t display;
    bool unchecked;  // --unchecked: points are sent without asking the display's size
};
using Action = std::function<void(const Session&)>;

using vexa_tools::say;

std::string at(Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
std::string on(const Session& s) { return " on display " + std::to_string(s.display); }

Point point(const CommandLine& line, size_t i) {
    return {line.argument_number(i), line.argument_number(i + 1)};
}

std::chrono::milliseconds milliseconds(const CommandLine& line) {
    return std::chrono::milliseconds(line.number("--ms"));
}

// The rule of --pixel-format admits only the formats' names.
const PixelFormat& pixel_format(const CommandLine& line) {
    return *find_pixel_format(line.value("--pixel-format"));
}

// Refuses, before anything is sent, a point outside the display, whose size
// a capture that copies nothing tells; --unchecked sends them as given.
// `what` names the points in the message ("the pinch's finger at ").
void refuse_off_display(const Session& s, const std::vector<Point>& points, const std::string& what = "") {
    if (s.unchecked) return;
    int32_t width = 0, height = 0;
    const int32_t result =
        s.functions.capture_display(s.connection.handle(), s.display, 0, &width, &height, nullptr);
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

void refuse_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    // The example in the separator the path was given with.
    const wchar_t separator =
        path.find(L'\\') == std::wstring::npos && path.find(L'/') != std::wstring::npos ? L'/' : L'\\';
    const std::wstring example =
        path + (path.back() == separator ? L"" : std::wstring(1, separator)) + L"frame.png";
    fail(kFailed, "-o " + narrow(path) + " is a folder; name the PNG file, such as " + narrow(example));
}

// -o of capture and wait, checked before anything is connected: not a
// folder, in a form vexa writes; standard output unless --json has it or
// it is a terminal.
ImageTarget image_asked(const CommandLine& line) {
    const std::string path = line.value("-o");
    if (path != kStandardOutput) refuse_folder(widen(path));
    const ImageTarget target = image_target(path, line.has("--quality"), line.number("--quality"));
    if (target.standard_output() && line.has("--json"))
        throw UsageError("-o - and --json both write to standard output: give -o a file");
    if (target.standard_output() && _isatty(_fileno(stdout)))
        throw UsageError(
            "-o - writes a PNG to standard output, which is a terminal: redirect it "
            "(vexa capture -o - > frame.png) or give -o a file");
    return target;
}

// The library's format codes, as pixel_format.h writes them.
static_assert(kRegionFormats[0].code == VEXA_FORMAT_RGB && kRegionFormats[1].code == VEXA_FORMAT_BGR &&
                  kRegionFormats[2].code == VEXA_FORMAT_GREY && kRegionFormats[3].code == VEXA_FORMAT_RGBA &&
                  kRegionFormats[4].code == VEXA_FORMAT_BGRA,
              "the region formats' codes differ from the library's");

// --region, --format and --scale as the library's request.
struct RegionAsked {
    vexa_region region{};
    const RegionFormat* format = nullptr;
    std::string named;  // " of region X,Y,W,H", or empty
};

// The rectangle asked, as JSON: [x, y, width, height], or null for the
// whole frame.
Json region_json(const RegionAsked& asked) {
    if (asked.named.empty()) return nullptr;
    const vexa_region& r = asked.region;
    return Json::array({r.x, r.y, r.width, r.height});
}

RegionAsked region_asked(const CommandLine& line) {
    RegionAsked asked;
    asked.format =
        line.has("--format") ? find_region_format(line.value("--format")) : &default_region_format();
    asked.region.format = asked.format->code;
    asked.region.scale = line.has("--scale") ? line.number("--scale") : 1;
    asked.region.report_changes = 0;
    if (line.has("--region")) {
        RegionRect rect;
        parse_region(line.value("--region"), rect);
        asked.region.x = rect.x;
        asked.region.y = rect.y;
        asked.region.width = rect.width;
        asked.region.height = rect.height;
        asked.named = " region " + line.value("--region");
    }
    return asked;
}

// The frame a region capture or wait fills: the library's format and scale.
vesperline::Frame region_frame(const RegionAsked& asked) {
    const vexa_region& r = asked.region;
    return vesperline::Frame(vesperline::Region{r.x, r.y, r.width, r.height},
                             static_cast<vesperline::Format>(r.format), r.scale);
}

// Runs a region capture or wait of the C++ API; a rectangle the library
// finds outside the frame is a usage error, in the library's words.
template <class Call>
auto refusing_outside(const Session& s, Call call) {
    try {
        return call();
    } catch (const vesperline::Error& error) {
        char text[256] = {};
        if (error.code() == vesperline::Result::invalid_argument &&
            s.functions.region_refusal(text, static_cast<int32_t>(sizeof text)) == VEXA_REFUSED_OUTSIDE)
            throw UsageError(std::string("the ") + text);
        throw;
    }
}

std::string sized(const vesperline::Frame& frame) {
    return std::to_string(frame.width()) + "x" + std::to_string(frame.height());
}

// What a capture answers with --json: the display, the frame's size, what
// was written (its pixels' format, size and the file) and the region asked.
Json capture_json(int32_t display, int32_t frame_width, int32_t frame_height, const char* pixels,
                  int32_t width, int32_t height, const ImageTarget& target, const Json& region,
                  int32_t scale) {
    return Json{{"display", display}, {"frame", {{"width", frame_width}, {"height", frame_height}}},
                {"region", region},   {"scale", scale},
                {"pixels", pixels},   {"width", width},
                {"height", height},   {"file", target.path}};
}

Action prepare_region_capture(const CommandLine& line, const ImageTarget& target) {
    const RegionAsked asked = region_asked(line);
    const bool json = line.has("--json");
    return [target, asked, json](const Session& s) {
        vesperline::Frame frame = region_frame(asked);
        refusing_outside(s, [&] { s.connection.capture(frame, s.display); });
        write_image(target, frame.data(), frame.width(), frame.height(), asked.format->pixels);
        if (json)
            return print_json(capture_json(s.display, frame.frame_width(), frame.frame_height(),
                                           asked.format->pixels.name, frame.width(), frame.height(), target,
                                           region_json(asked), asked.region.scale));
        say("vexa: captured" + (asked.named.empty() ? "" : asked.named + " of") + " display " +
            std::to_string(s.display) + " (" + std::to_string(frame.frame_width()) + "x" +
            std::to_string(frame.frame_height()) + ") as " + asked.format->pixels.name + " " + sized(frame) +
            " into " + target_name(target));
    };
}

Action prepare_capture(const CommandLine& line) {
    const ImageTarget target = image_asked(line);
    if (line.has("--region") || line.has("--format") || line.has("--scale")) {
        if (line.has("--pixel-format"))
            throw UsageError(
                "--pixel-format reads a plain capture; with --region, --format or --scale the "
                "library converts the frame itself");
        return prepare_region_capture(line, target);
    }
    const PixelFormat* format = &pixel_format(line);
    const bool json = line.has("--json");
    return [target, format, json](const Session& s) {
        vesperline::Frame frame = s.connection.capture(s.display);
        write_image(target, frame.data(), frame.width(), frame.height(), *format);
        if (json)
            return print_json(capture_json(s.display, frame.width(), frame.height(), format->name,
                                           frame.width(), frame.height(), target, nullptr, 1));
        say("vexa: captured display " + std::to_string(s.display) + " (" + std::to_string(frame.width()) +
            "x" + std::to_string(frame.height()) + ") into " + target_name(target));
    };
}

// Captures at most this often while waiting.
constexpr int32_t kWaitIntervalMs = 16;

Action prepare_wait(Verb verb, const CommandLine& line) {
    std::optional<ImageTarget> path;
    if (line.has("-o"))
        path = image_asked(line);
    else if (line.has("--quality"))
        throw UsageError("--quality is a JPEG's: -o takes it with a .jpg or .jpeg file");
    const bool json = line.has("--json");
    const RegionAsked asked = region_asked(line);
    const bool settle = verb == Verb::wait_settle;
    const std::chrono::milliseconds settle_for(settle ? line.number("--for") : 0);
    const int32_t timeout_s = line.number("--timeout");
    // No timeout asked: as long as it takes.
    const std::chrono::milliseconds timeout(timeout_s > 0 ? timeout_s * 1000 : INT32_MAX);
    return [path, asked, settle, settle_for, timeout, json](const Session& s) {
        vesperline::Frame frame = region_frame(asked);
        const vesperline::Waited waited = refusing_outside(s, [&] {
            return settle ? s.connection.wait_until_settled(frame, settle_for, timeout, s.display,
                                                            std::chrono::milliseconds(kWaitIntervalMs))
                          : s.connection.wait_for_change(frame, timeout, s.display,
                                                         std::chrono::milliseconds(kWaitIntervalMs));
        });
        if (path) write_image(*path, frame.data(), frame.width(), frame.height(), asked.format->pixels);
        const bool timed_out = waited.outcome != vesperline::WaitOutcome::changed &&
                               waited.outcome != vesperline::WaitOutcome::settled;
        if (json) {
            print_json(Json{{"outcome", waited.outcome == vesperline::WaitOutcome::changed   ? "changed"
                                        : waited.outcome == vesperline::WaitOutcome::settled ? "settled"
                                                                                             : "timed_out"},
                            {"display", s.display},
                            {"region", region_json(asked)},
                            {"elapsed_ms", waited.elapsed.count()},
                            {"captures", waited.captures},
                            {"file", path ? Json(path->path) : Json(nullptr)}});
            if (timed_out) fail(kTimedOut, "the wait ended at --timeout");
            return;
        }
        const std::string took = " in " + std::to_string(waited.elapsed.count()) + " ms (" +
                                 std::to_string(waited.captures) + " captures)" +
                                 (path ? "; last frame in " + target_name(*path) : "");
        const std::string what = "display " + std::to_string(s.display) + asked.named;
        if (waited.outcome == vesperline::WaitOutcome::changed) {
            say("vexa: changed: " + what + took);
        } else if (waited.outcome == vesperline::WaitOutcome::settled) {
            say("vexa: settled: " + what + " unchanged for " + std::to_string(settle_for.count()) + " ms" +
                took);
        } else {
            say("vexa: timed out: " + what + (settle ? " did not settle" : " did not change") + took);
            fail(kTimedOut, std::string(settle ? "not settled" : "no change") + " within " +
                                std::to_string(timeout.count()) + " ms");
        }
    };
}

Action prepare_watch(const CommandLine& line) {
    if (line.value("-o") == kStandardOutput)
        throw UsageError(
            "watch writes a folder of frames; -o - (standard output) takes one image, as capture "
            "writes it");
    const bool json = line.has("--json");
    WatchRequest request;
    request.folder = widen(line.value("-o"));
    request.fps = line.number("--fps");
    if (line.has("--count")) request.count = line.number("--count");
    request.format = &pixel_format(line);
    request.force = line.has("--force");
    return [request, json](const Session& s) {
        WatchOutcome outcome = watch(s.connection, s.display, request);
        if (json)
            print_json(Json{{"display", s.display},
                            {"frames", outcome.frames},
                            {"seconds", outcome.seconds},
                            {"fps", outcome.rate},
                            {"folder", narrow(request.folder)},
                            {"interrupted", outcome.interrupted}});
        else
            say("vexa: watched display " + std::to_string(s.display) + ": " + std::to_string(outcome.frames) +
                (outcome.frames == 1 ? " frame" : " frames") + " in " + format_seconds(outcome.seconds) +
                " (" + format_rate(outcome.rate) + " fps)");
        if (outcome.interrupted)
            fail(kInterrupted, "stopped by Ctrl-C: watch; every frame captured was written");
    };
}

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

// The most places --all lists.
constexpr size_t kMostMatches = 1000;

std::string match_text(const vesperline::Match& m) {
    char score[32];
    std::snprintf(score, sizeof score, "%.3f", m.score);
    return std::to_string(m.x) + "," + std::to_string(m.y) + " (" + std::to_string(m.width) + "x" +
           std::to_string(m.height) + ", score " + score + ")";
}

// What find, wait image and tap-image look for, the template read before
// anything is connected.
struct FindAsked {
    std::string name;
    std::shared_ptr<const TemplateFile> file;
    RegionAsked asked;
    double threshold = 0.9;
    size_t most = 0;  // the matches listed: --all's kMostMatches, else none

    vesperline::Found find(const Session& s) const {
        const vexa_region& r = asked.region;
        return refusing_outside(s, [&] {
            return s.connection.find(file->image(), threshold, most, s.display,
                                     vesperline::Region{r.x, r.y, r.width, r.height}, r.scale);
        });
    }
    std::string where(const Session& s) const { return on(s) + asked.named; }
    std::string not_found(const Session& s, const vesperline::Found& found) const {
        return name + " not found" + where(s) + ": the best place, " + match_text(found.best) +
               ", scores below --threshold";
    }
};

FindAsked find_asked(const CommandLine& line) {
    FindAsked find;
    find.name = line.arguments()[0];
    auto file = std::make_shared<TemplateFile>();
    std::string why;
    if (!read_template(widen(find.name), *file, why)) fail(kFailed, "the template " + find.name + ": " + why);
    find.file = std::move(file);
    find.asked = region_asked(line);
    find.threshold = threshold_value(line.value("--threshold"));
    find.most = line.has("--all") ? kMostMatches : 0;
    return find;
}

Json found_json(const Session& s, const FindAsked& find, const vesperline::Found& found) {
    const vexa_region& r = find.asked.region;
    std::optional<vesperline::Region> region;
    if (!find.asked.named.empty()) region = vesperline::Region{r.x, r.y, r.width, r.height};
    return vexa_serve::found_json({find.name, s.display, region, r.scale, find.threshold, find.most != 0},
                                  found);
}

// vexa find: found: 0, not found: kFailed, as for an app on no display.
Action prepare_find(const CommandLine& line) {
    const FindAsked find = find_asked(line);
    const bool json = line.has("--json");
    return [find, json](const Session& s) {
        const vesperline::Found found = find.find(s);
        if (json) {
            print_json(found_json(s, find, found));
        } else if (found.found) {
            say("vexa: found " + find.name + " at " + match_text(found.best) + find.where(s));
            for (const vesperline::Match& m : found.matches) say("vexa: match at " + match_text(m));
        }
        if (!found.found) fail(kFailed, find.not_found(s, found));
    };
}

// vexa wait image: searches at most every kWaitIntervalMs until the template
// is found (0) or --timeout has passed (kTimedOut, as a wait that ends at it).
Action prepare_wait_image(const CommandLine& line) {
    const FindAsked find = find_asked(line);
    const bool json = line.has("--json");
    const int32_t timeout_s = line.number("--timeout");
    const std::chrono::milliseconds timeout(timeout_s > 0 ? int64_t{timeout_s} * 1000 : INT32_MAX);
    return [find, json, timeout](const Session& s) {
        const auto start = std::chrono::steady_clock::now();
        int32_t searches = 0;
        for (;;) {
            const auto searched = std::chrono::steady_clock::now();
            const vesperline::Found found = find.find(s);
            ++searches;
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            const bool over = searched - start >= timeout;
            if (found.found || over) {
                if (json) {
                    Json answer = found_json(s, find, found);
                    answer["elapsed_ms"] = elapsed.count();
                    answer["searches"] = searches;
                    print_json(answer);
                } else if (found.found) {
                    say("vexa: found " + find.name + " at " + match_text(found.best) + find.where(s) +
                        " in " + std::to_string(elapsed.count()) + " ms (" + std::to_string(searches) +
                        " searches)");
                }
                if (found.found) return;
                fail(kTimedOut,
                     find.not_found(s, found) + " within " + std::to_string(timeout.count()) + " ms");
            }
            const auto next = searched + std::chrono::milliseconds(kWaitIntervalMs);
            std::this_thread::sleep_until((std::min)(next, start + timeout));
        }
    };
}

// vexa tap-image: a tap at the centre of the best place; not found: kFailed,
// nothing tapped.
Action prepare_tap_image(const CommandLine& line) {
    const FindAsked find = find_asked(line);
    return [find](const Session& s) {
        const vesperline::Found found = find.find(s);
        if (!found.found) fail(kFailed, find.not_found(s, found) + "; nothing tapped");
        const Point p{found.best.x + found.best.width / 2, found.best.y + found.best.height / 2};
        s.connection.tap(p, s.display);
        say("vexa: tapped " + at(p) + on(s) + ", the centre of " + find.name + " at " +
            match_text(found.best));
    };
}

Action prepare(const CommandLine& line);

std::wstring install_directory(const CommandLine& line);

Action prepare_view(const CommandLine& line) {
    ViewRequest request;
    request.install = narrow(vexa_tools::full_path(install_directory(line)));
    request.instance = line.number("--index");
    if (line.has("--zoom")) request.zoom = factor_value(line.value("--zoom"));
    return [request](const Session& s) {
        ViewRequest shown = request;
        shown.display = s.display;
        run_view(s.connection, s.functions, shown);
    };
}

// The script's bytes, or the run ends with why they cannot be had.
std::string read_script_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            fail(kFailed, "cannot read the script " + narrow(path) + ": there is no such file");
        fail(kFailed, "cannot read the script " + narrow(path) + ": " + vexa_tools::system_message(error));
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        fail(kFailed, "cannot read the script " + narrow(path) + ": it is a folder");
    std::string text;
    if (!vexa_tools::read_file(path, text))
        fail(kFailed,
             "cannot read the script " + narrow(path) + ": " + vexa_tools::system_message(GetLastError()));
    return text;
}

[[noreturn]] void fail_with(const vesperline::Error& error, int32_t timeout_s, int32_t index);

// The script is read and checked whole before anything is sent; each step
// runs as the same command typed at the shell would, and fails as it would,
// with the same exit code. A wait step without a --timeout of its own waits
// for as long as vexa play's --timeout.
Action prepare_play(const CommandLine& line) {
    const std::wstring path = widen(line.arguments()[0]);
    const std::string text = read_script_file(path);
    const auto steps = std::make_shared<std::vector<ScriptStep>>(
        read_script(text, line.arguments()[0], factor_value(line.value("--speed")), line.value("--timeout")));
    const int32_t timeout_s = line.number("--timeout"), index = line.number("--index");
    return [steps, path, timeout_s, index](const Session& s) {
        const size_t done = play_script(
            *steps,
            [&](const CommandLine& step) {
                try {
                    prepare(step)(Session{s.connection, s.functions, step.number("--display"),
                                          step.has(vexa_grammar().unchecked)});
                } catch (const vesperline::Error& error) {
                    fail_with(error, timeout_s, index);
                }
            },
            [&] {
                // The failed step's own failure is what the run reports.
                try {
                    s.connection.release_all();
                    say("vexa: released what the script held pressed");
                } catch (const vesperline::Error& error) {
                    say(std::string("vexa: could not release all the script pressed: ") + error.what());
                }
            });
        say("vexa: played " + std::to_string(done) + " commands of " + narrow(path));
    };
}

// How much longer than --timeout the command's calls may take in all
// (GuardSetup::budget_beyond_ms): a gesture's own length; -1 for the
// commands whose every call has --timeout (watch and wait, which say what
// --timeout means for them, and view, play and serve, which run for as long
// as they are used).
int32_t command_budget_beyond(const CommandLine& line) {
    switch (verb_of(*line.command())) {
        case Verb::watch:
        case Verb::wait_change:
        case Verb::wait_settle:
        case Verb::wait_image:
        case Verb::view:
        case Verb::play:
        case Verb::serve:
            return -1;
        case Verb::long_press:
        case Verb::swipe:
        case Verb::pinch:
            return line.number("--ms");
        case Verb::drag: {
            int64_t length = 0;
            for (size_t i = 1; i < line.arguments().size(); ++i) {
                DragStep step;
                parse_drag_step(line.arguments()[i], false, step);  // the rules have checked them
                length += step.after_ms;
            }
            return static_cast<int32_t>(std::min<int64_t>(length, INT32_MAX));
        }
        default:
            return 0;
    }
}

// What the command does once connected, its arguments checked.
Action prepare(const CommandLine& line) {
    const Verb verb = verb_of(*line.command());
    switch (verb) {
        case Verb::capture:
            return prepare_capture(line);
        case Verb::watch:
            return prepare_watch(line);
        case Verb::tap:
            return prepare_tap(line);
        case Verb::long_press:
            return prepare_long_press(line);
        case Verb::swipe:
            return prepare_swipe(line);
        case Verb::pinch:
            return prepare_pinch(line);
        case Verb::touch_down:
            return prepare_touch_down(line);
        case Verb::touch_up:
            return prepare_touch_up();
        case Verb::drag:
            return prepare_drag(line);
        case Verb::finger_down:
            return prepare_finger_down(line);
        case Verb::finger_up:
            return prepare_finger_up(line);
        case Verb::key_down:
        case Verb::key_up:
        case Verb::key_press:
            return prepare_key(verb, line);
        case Verb::text:
            return prepare_text(line);
        case Verb::display_id:
            return prepare_display_id(line);
        case Verb::wait_change:
        case Verb::wait_settle:
            return prepare_wait(verb, line);
        case Verb::find:
            return prepare_find(line);
        case Verb::wait_image:
            return prepare_wait_image(line);
        case Verb::tap_image:
            return prepare_tap_image(line);
        case Verb::view:
            return prepare_view(line);
        case Verb::play:
            return prepare_play(line);
        case Verb::list:  // run connects nothing for it
            break;
        case Verb::serve:
            break;  // run_serve, which connects to each instance itself
    }
    throw std::logic_error("a command without an action");
}

// The file LoadLibraryW would find by `name`, as far as the search path
// tells; empty when it finds none.
std::wstring found_on_search_path(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    DWORD length = SearchPathW(nullptr, name, nullptr, MAX_PATH, path, nullptr);
    return length && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

void check_loaded(const vexa_tools::VesperlineDll& dll) {
    if (dll.loaded()) return;
    const std::string name = narrow(vexa_tools::vesperline_dll_name());
    if (dll.load_error == ERROR_BAD_EXE_FORMAT) {
        const std::string bits = std::to_string(sizeof(void*) * 8) + "-bit";
        std::wstring found = found_on_search_path(vexa_tools::vesperline_dll_name());
        fail(kNoLibrary, "cannot load " + name + " (" + dll.failure +
                             "): " + (found.empty() ? "the file found" : narrow(found)) + " is not a " +
                             bits + " DLL; this vexa is " + bits + " and needs the " + bits + " " + name);
    }
    fail(kNoLibrary,
         "cannot load " + name + " (" + dll.failure + "): put it next to vexa.exe or on the PATH");
}

int print_versions(const vexa_tools::VesperlineDll& dll) {
    say("vexa " VESPERLINE_VERSION);
    check_loaded(dll);
    say(module_version_line(dll.module));
    return kDone;
}

// A failure of the C++ API as vexa's outcome.
[[noreturn]] void fail_with(const vesperline::Error& error, int32_t timeout_s, int32_t index) {
    const std::string function = error.function();
    switch (error.code().value()) {
        case RESULT_TIMED_OUT: {
            const std::string named = timed_out_call().value_or(function);
            const std::string left = unreleased();
            // A capture that waited for the turn another capture held: the
            // library named the holder, and the renderer was never asked.
            const std::optional<std::string> turn = turn_not_given();
            const bool turn_held = turn && named.rfind("vexa_capture_", 0) == 0;
            fail(
                kTimedOut,
                named + " timed out after " + std::to_string(timeout_s) + " s (--timeout " +
                    std::to_string(timeout_s) + "): " +
                    (turn_held
                         ? *turn
                         : answerer_of(named) + " of instance " + std::to_string(index) + " did not answer") +
                    (left.empty() ? std::string()
                                  : "; the release of " + left + " did not come back within " +
                                        std::to_string(kReleaseTryMs / 1000) + " s either" +
                                        (releases_sent_again() ? ", nor when sent again apart from it" : "") +
                                        ", so it may stay pressed"));
        }
        case RESULT_RPC_FAILED: {
            // A capture that waited its longest for the turn (10 s without a deadline).
            if (const std::optional<std::string> turn = turn_not_given();
                turn && function.rfind("vexa_capture_", 0) == 0)
                fail(kFailed, function + " failed: " + *turn);
            const std::optional<unsigned long> status = failed_status();
            if (status && unreadable_reply(*status))
                fail(kFailed, function + " failed: " + answerer_of(function) + " of instance " +
                                  std::to_string(index) + " sent a reply that cannot be read (RPC status " +
                                  std::to_string(*status) +
                                  "): the emulator may speak another version of its protocol");
            fail(kNoConnection, function +
                                    " failed: the instance's service does not answer (is the emulator "
                                    "still running?)");
        }
        case RESULT_NO_CONNECTION:
            fail(kNoConnection, function + " failed: the connection is gone");
        case RESULT_REJECTED:
            fail(kFailed, function + ": the instance rejected the request");
        default:
            fail(kFailed, std::string("the library refused the request: ") + error.what());
    }
}

// The install directory: --install, or the VEXA_INSTALL environment variable.
std::wstring install_directory(const CommandLine& line) {
    if (line.has("--install")) return widen(line.value("--install"));
    wchar_t value[32768];
    DWORD length = GetEnvironmentVariableW(L"VEXA_INSTALL", value, 32768);
    if (length == 0 || length >= 32768)
        throw UsageError("no install directory: pass --install DIR or set VEXA_INSTALL");
    return std::wstring(value, length);
}

// Whether standard output carries the run's data alone: JSON, or an image
// for -o -.
bool data_on_standard_output(const CommandLine& line) {
    const Verb verb = verb_of(*line.command());
    const bool image = verb == Verb::capture || verb == Verb::wait_change || verb == Verb::wait_settle;
    return line.has("--json") || (image && line.value("-o") == kStandardOutput);
}

void __cdecl line_to_standard_error(void*, int32_t, const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// The library's lines for vexa list, which has no guard to hear them: none
// with --quiet, on standard error with --json.
void route_lines(const vexa_tools::VesperlineDll& dll, const CommandLine& line) {
    if (line.has("--quiet"))
        dll.route_lines(VEXA_LINES_OFF, nullptr, nullptr);
    else if (data_on_standard_output(line))
        dll.route_lines(VEXA_LINES_CALLBACK, line_to_standard_error, nullptr);
}

// vexa list: connects nothing.
int list_instances(const CommandLine& line) {
    const std::wstring install = install_directory(line);
    const std::wstring full = vexa_tools::full_path(install);
    if (full.empty()) throw UsageError(vexa_tools::quoted_word(narrow(install)) + " is not a usable path");
    vexa_tools::VesperlineDll dll;
    check_loaded(dll);
    route_lines(dll, line);
    return print_instances(dll, full, line.has("--json"), line.number("--timeout") * 1000);
}

int run(const std::vector<std::string>& words) {
    const CommandLine line = parse_command_line(vexa_grammar(), words);
    if (line.has("--help")) {
        std::fputs(usage_text(vexa_grammar()).c_str(), stdout);
        return kDone;
    }
    if (line.has("--version")) return print_versions(vexa_tools::VesperlineDll());
    if (verb_of(*line.command()) == Verb::list) return list_instances(line);
    const bool serve = verb_of(*line.command()) == Verb::serve;
    const Action action = serve ? Action() : prepare(line);
    const std::wstring install = install_directory(line);
    const std::wstring full = vexa_tools::full_path(install);
    if (full.empty()) throw UsageError(vexa_tools::quoted_word(narrow(install)) + " is not a usable path");
    const int32_t index = line.number("--index");

    const int32_t timeout_s = line.number("--timeout");
    const int32_t timeout_ms = timeout_s * 1000;

    vexa_tools::VesperlineDll dll;
    check_loaded(dll);
    // The guard hears the library's lines from here on.
    if (data_on_standard_output(line)) vexa_tools::say_on_standard_error();
    GuardSetup setup;
    setup.quiet = line.has("--quiet");
    setup.lines_to_standard_error = data_on_standard_output(line);
    setup.instance = index;
    setup.timeout_ms = timeout_ms;
    setup.command = line.command()->name;
    setup.stops_in_order = verb_of(*line.command()) == Verb::watch;
    setup.budget_beyond_ms = command_budget_beyond(line);
    const vesperline::Functions& functions = guard_calls(dll, setup);
    // The connect's own calls keep to the deadline too.
    functions.set_call_timeout(0, timeout_ms);
    if (serve) {
        vexa_serve::ServeRequest request;
        request.install = full;
        request.listen = line.value("--listen");
        if (line.has("--token")) request.token = line.value("--token");
        if (line.has("--token-file")) request.token_file = widen(line.value("--token-file"));
        if (line.has("--public-url")) request.public_url = line.value("--public-url");
        if (line.has("--trusted-proxy")) request.trusted_proxies = line.value("--trusted-proxy");
        request.metrics_public = line.has("--metrics-public");
        if (line.has("--templates"))
            request.templates = vexa_tools::full_path(widen(line.value("--templates")));
        request.timeout_ms = timeout_ms;
        vexa_serve::run_serve(request, functions);
        return kDone;
    }
    try {
        std::optional<vesperline::Connection> connection;
        try {
            connection.emplace(full, index, functions);
        } catch (const vesperline::Error&) {
            if (timed_out_call())
                fail(kTimedOut, "the connect to instance " + std::to_string(index) + " timed out after " +
                                    std::to_string(timeout_s) + " s (--timeout " + std::to_string(timeout_s) +
                                    "): its services did not answer");
            fail(kNoConnection, explain_failed_connect(functions, full, index, timeout_ms));
        }
        functions.set_call_timeout(connection->handle(), timeout_ms);
        action(Session{*connection, functions, line.number("--display"), line.has(vexa_grammar().unchecked)});
    } catch (const vesperline::Error& error) {
        fail_with(error, timeout_s, index);
    }
    return kDone;
}

}  // namespace
}  // namespace vexa_cli

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // Print what went wrong after whatever the run has written.
    auto ending = [](const std::string& text) {
        vexa_cli::end_progress_line();
        std::fflush(stdout);
        std::fputs(text.c_str(), stderr);
    };
    try {
        std::vector<std::string> words;
        for (int i = 1; i < argc; ++i) words.push_back(vexa_tools::narrow(argv[i]));
        return vexa_cli::run(words);
    } catch (const vexa_tools::UsageError& error) {
        ending(vexa_tools::usage_error_text(vexa_cli::vexa_grammar(), error));
        return vexa_tools::kUsageError;
    } catch (const vexa_tools::Exit& exit) {
        ending(std::string("vexa: ") + exit.what() + "\n");
        return exit.code;
    } catch (const std::bad_alloc&) {
        ending("vexa: out of memory\n");
        return vexa_cli::kFailed;
    }
}
