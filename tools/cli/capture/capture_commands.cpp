#include "capture_commands.h"

#include <windows.h>

#include <io.h>

#include <chrono>
#include <optional>
#include <string>

#include "exit_codes.h"
#include "frame_file.h"
#include "region_asked.h"
#include "tool_common.h"
#include "watch.h"

namespace vexa_cli {

using vexa_tools::CommandLine;
using vexa_tools::fail;
using vexa_tools::narrow;
using vexa_tools::say;
using vexa_tools::UsageError;
using vexa_tools::widen;

namespace {

// The rule of --pixel-format admits only the formats' names.
const PixelFormat& pixel_format(const CommandLine& line) {
    return *find_pixel_format(line.value("--pixel-format"));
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

}  // namespace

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

}  // namespace vexa_cli
