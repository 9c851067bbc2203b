#include "simulated_instance.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "input_line.h"
#include "rpc/interfaces.h"
#include "rpc/wire.h"

namespace vexa_sim {

namespace fake = vesperline::fake;
namespace wire = vesperline::wire;

namespace {

// Set by observe() for a capture that offers no buffer, which asks only the
// frame's size: render() then draws and counts no frame. The services call
// both for one request in turn on the thread that serves it.
thread_local bool size_query_only = false;

// A log line shows at most this many bytes of a text.
constexpr size_t kShownBytes = 200;

// The limit applies to the raw bytes before escaping, so 200 unprintable bytes still give 800
// characters. Quotes and backslashes get a backslash, and other bytes outside printable ASCII
// become hex, so one text stays on one log line.
std::string quoted(std::string_view bytes) {
    std::string text = "\"";
    // The unsigned type matters: a negative char would be sign-extended when passed to snprintf
    // and print as ffffffe9 instead of e9.
    for (unsigned char c : bytes.substr(0, kShownBytes)) {
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 32 && c < 127) {
            text += static_cast<char>(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            text += escape;
        }
    }
    text += "\"";
    if (bytes.size() > kShownBytes) text += "... (" + std::to_string(bytes.size()) + " bytes in all)";
    return text;
}

// %g drops trailing zeros: 90.0f gives "90" and 22.5f gives "22.5".
std::string degrees(float rotation) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(rotation));
    return text;
}

std::string at(Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

// Line breaks are not skipped, so a value has to follow its name and colon on the same line.
void skip_blanks(std::string_view text, size_t& i) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

// Moves i past `"name": ` and reports whether it was there.
bool member(std::string_view text, std::string_view name, size_t& i) {
    std::string key = "\"" + std::string(name) + "\"";
    // The search starts at the beginning of the text whatever i was, so members may come in any
    // order. The quotes are part of the key, which keeps a search for one name from matching
    // inside a longer one. Just the first occurrence is tried.
    i = text.find(key);
    if (i == std::string_view::npos) return false;
    i += key.size();
    skip_blanks(text, i);
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    skip_blanks(text, i);
    return true;
}

// A JSON string at text[i]; \uXXXX escapes below 256 become that byte.
bool json_string(std::string_view text, size_t i, std::string& value) {
    // The text is appended to value, so the caller passes an empty string, and after a failure
    // value may hold the part read so far.
    if (i >= text.size() || text[i] != '"') return false;
    for (++i; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') return true;
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++i >= text.size()) return false;
        switch (text[i]) {
            case 'b':
                value += '\b';
                break;
            case 'f':
                value += '\f';
                break;
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case 'u': {
                // Here i is on the 'u', so the four digits end at i + 4, which must still be
                // inside the text.
                if (i + 4 >= text.size()) return false;
                std::string hex(text.substr(i + 1, 4));
                char* end = nullptr;
                long code = std::strtol(hex.c_str(), &end, 16);
                // The end pointer shows whether all four characters were consumed: "00e9" gives
                // 233 and one byte, "00g9" stops early and fails, and "0100" is 256 and too large
                // for a byte.
                if (end != hex.c_str() + 4 || code > 255) return false;
                value += static_cast<char>(code);
                // This leaves i on the last digit; the loop's own increment then steps past it.
                i += 4;
                break;
            }
            default:
                // Covers the escaped quote, backslash and slash, which stand for themselves; an
                // unknown escape is likewise taken as its bare character.
                value += text[i];
        }
    }
    // The text ended before the closing quote.
    return false;
}

// The argument of getDisplayId: {"id": "<package>", "index": <n> }.
bool parse_lookup(std::string_view text, std::string& package, long& index) {
    // member() moves i to the start of each value, so the two lookups do not depend on each
    // other's position. Whatever follows the index digits is ignored.
    size_t i = 0;
    if (!member(text, "id", i) || !json_string(text, i, package)) return false;
    if (!member(text, "index", i)) return false;
    std::string digits;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits += text[i++];
    // A quoted, negative or absent number leaves no digits here and fails the whole lookup.
    if (digits.empty()) return false;
    index = std::strtol(digits.c_str(), nullptr, 10);
    return true;
}

}  // namespace

SimulatedInstance::SimulatedInstance(int32_t index, Geometry geometry, const AppTable& apps, const Hang& hang,
                                     Behaviour behaviour)
    : index_(index), apps_(apps), hang_(hang), behaviour_(behaviour), geometry_(geometry) {}

fake::Script SimulatedInstance::script() {
    fake::Script script;
    {
        std::lock_guard<std::mutex> hold(lock_);
        script.width = geometry_.width;
        script.height = geometry_.height;
        script.rotation = geometry_.rotation;
    }
    script.observer = [this](const fake::Request& request) { observe_unserved(request); };
    script.on_capture = [this](const wire::RendererCaptureRequest& capture) { observe_capture(capture); };
    script.on_command = [this](const wire::RendererCommandRequest& command) { observe_command(command); };
    script.on_report = [this](const wire::ShellReportClientRequest& report) {
        say("instance " + std::to_string(index_) + ": usage report " + quoted(report.report));
    };
    script.input_answer = [this](const wire::ShellSendInputRequest& input) {
        const int32_t result = observe_input(input.command);
        hold(Hang::Kind::input);
        return result;
    };
    script.has_display = [this](int32_t display_id) { return has_display(display_id); };
    script.on_call = [this](const wire::ShellCallRequest&) { hold(Hang::Kind::lookup); };
    script.renderer = [this](uint8_t* section, size_t size, int32_t width, int32_t height,
                             int32_t display_id) { render(section, size, width, height, display_id); };
    script.answer = [this](std::string_view argument_text) { return answer(argument_text); };
    script.refused = [this](const std::string& why) {
        say("instance " + std::to_string(index_) + ": capture answered with failure: " + why);
    };
    return script;
}

// Clears the flag that an earlier request may have left on this thread; otherwise a real capture
// after a size query would draw nothing. Served procedures print nothing here because their own
// hooks report them.
void SimulatedInstance::observe_unserved(const fake::Request& request) {
    size_query_only = false;
    const bool served =
        request.service == fake::Service::renderer
            ? request.opnum == vesperline::kRendererCapture || request.opnum == vesperline::kRendererCommand
            : request.opnum == vesperline::kShellReportClient ||
                  request.opnum == vesperline::kShellSendInput || request.opnum == vesperline::kShellCall;
    if (!served)
        say("instance " + std::to_string(index_) + ": call of procedure " + std::to_string(request.opnum) +
            ", which this simulator does not serve");
}

void SimulatedInstance::observe_capture(const wire::RendererCaptureRequest& capture) {
    size_query_only = !capture.section_name.empty() && capture.buffer_size == 0;
    // A capture is told of when its frame is drawn; this is the size query.
    if (capture.section_name.empty()) {
        Geometry now;
        {
            std::lock_guard<std::mutex> hold(lock_);
            now = geometry_;
        }
        // A connect asks it, and so does a client that asks the geometry.
        say("instance " + std::to_string(index_) + ": display size asked" +
            (capture.display_id == 0 ? std::string() : " of display " + std::to_string(capture.display_id)) +
            ": " + std::to_string(now.width) + "x" + std::to_string(now.height) + ", rotation " +
            degrees(now.rotation));
    } else
        hold(Hang::Kind::capture);
}

void SimulatedInstance::observe_command(const wire::RendererCommandRequest& command) {
    const std::string who = "instance " + std::to_string(index_) + ": ";
    std::string_view payload = command.payload_head;
    // substr(0, 5) accepts a payload shorter than five bytes, which then fails the comparison.
    // "TEXT:hi" is remembered as text "hi". Other commands are logged without touching the input
    // state, so they do not set the picture moving.
    if (command.channel == "ime" && payload.substr(0, 5) == "TEXT:") {
        {
            std::lock_guard<std::mutex> guard(lock_);
            last_input_ = "text " + quoted(payload.substr(5));
            last_input_at_ = std::chrono::steady_clock::now();
            say(who + last_input_);
        }
        // The inner block has released lock_ by now, so other threads can go on drawing and taking
        // input during the wait.
        hold(Hang::Kind::text);
    } else {
        say(who + "command on channel " + quoted(command.channel) + ": " + quoted(payload));
    }
}

// Blocks the calling thread until the handle is signalled, if this kind of request is the one
// chosen to hang; otherwise it returns at once.
void SimulatedInstance::hold(Hang::Kind kind) {
    if (hang_.on != kind) return;
    const std::string name = hang_name(kind);
    say("instance " + std::to_string(index_) + ": " + name +
        " held unanswered until the simulator stops (--hang-on " + name + ")");
    WaitForSingleObject(hang_.until, INFINITE);
}

int32_t SimulatedInstance::observe_input(std::string_view line) {
    const std::string who = "instance " + std::to_string(index_) + ": ";
    std::optional<InputEvent> event = parse_input_line(line);
    if (!event) {
        say(who + "input line not understood: " + quoted(line) + ", refused");
        return 0;
    }
    if (!has_display(event->display_id)) {
        say(who + "input for display " + std::to_string(event->display_id) +
            ", which this instance does not have (" + std::to_string(behaviour_.displays) + " display" +
            (behaviour_.displays > 1 ? "s" : "") + "), refused: " + quoted(line));
        return 0;
    }
    if (event->display_id == behaviour_.refuse_input_display) {
        say(who + "input for display " + std::to_string(event->display_id) +
            " refused (--refuse-input-display): " + quoted(line));
        return 0;
    }
    std::lock_guard<std::mutex> hold(lock_);
    last_input_at_ = std::chrono::steady_clock::now();
    Display& display = displays_[event->display_id];
    const std::string on = " on display " + std::to_string(event->display_id);
    const int32_t finger =
        event->kind == InputEvent::touch_down || event->kind == InputEvent::touch_up ? 0 : event->finger;
    const std::string touch = finger ? "finger " + std::to_string(finger) : "touch";
    switch (event->kind) {
        case InputEvent::touch_down:
        case InputEvent::finger_down: {
            Point p = to_display(event->first, event->second, geometry_.rotation, geometry_.width,
                                 geometry_.height);
            const bool moved = display.held.press(finger, p);
            say(who + touch + (moved ? " move to " : " down at ") + at(p) + on);
            break;
        }
        case InputEvent::touch_up:
        case InputEvent::finger_up: {
            std::optional<Point> was = display.held.lift(finger);
            if (was) display.released = was;
            say(who + touch + (was ? " up at " + at(*was) + on : " up" + on + ", which was not down") +
                display.held.after_up(event->display_id));
            break;
        }
        case InputEvent::key_down:
            display.held.press_key(event->key_code);
            last_input_ = "key " + std::to_string(event->key_code) + " down";
            say(who + last_input_ + on);
            break;
        case InputEvent::key_up: {
            const bool was_down = display.held.lift_key(event->key_code);
            last_input_ = "key " + std::to_string(event->key_code) + " up";
            say(who + last_input_ + on + (was_down ? "" : ", which was not down") +
                display.held.after_up(event->display_id));
            break;
        }
    }
    return 1;
}

Geometry SimulatedInstance::turn(float to) {
    Geometry now;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const int quarters = static_cast<int>(to - geometry_.rotation) / 90;
        if (quarters % 2 != 0) std::swap(geometry_.width, geometry_.height);
        geometry_.rotation = to;
        now = geometry_;
    }
    say("instance " + std::to_string(index_) + ": the display turns to rotation " + degrees(now.rotation) +
        ", " + std::to_string(now.width) + "x" + std::to_string(now.height));
    return now;
}

void SimulatedInstance::render(uint8_t* section, size_t size, int32_t width, int32_t height,
                               int32_t display_id) {
    if (size_query_only) {
        say("instance " + std::to_string(index_) + ": frame size of display " + std::to_string(display_id) +
            " asked (a capture that copies nothing, so no frame is drawn)");
        return;
    }
    Scene scene;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // With moves_for_ms at 500, a capture 300 ms after an input advances the frame and one at
        // 500 ms repeats it. Before the first input the picture stands at frame 0, unless the
        // setting is 0.
        const bool moving = behaviour_.moves_for_ms == 0 ||
                            (last_input_at_ && std::chrono::steady_clock::now() - *last_input_at_ <
                                                   std::chrono::milliseconds(behaviour_.moves_for_ms));
        // The frame number is shared by all displays, so captures of one display can see gaps in
        // it.
        scene.frame = moving ? ++frames_ : frames_;
        scene.display = display_id;
        scene.mark = behaviour_.mark;
        // Still pictures are counted too, so the periodic count tells how many captures were
        // drawn, not how often the picture changed.
        ++counted_[display_id];
        scene.lines.push_back("instance " + std::to_string(index_) + "  display " +
                              std::to_string(display_id));
        scene.lines.push_back(std::to_string(width) + "x" + std::to_string(height) + "  rotation " +
                              degrees(geometry_.rotation));
        if (!last_input_.empty()) scene.lines.push_back(last_input_);
        const Display& display = displays_[display_id];
        scene.pressed = display.held.points();
        scene.released = display.released;
    }
    // Drawing happens after lock_ is released, from the filled Scene, so a large frame does not
    // keep input waiting.
    draw_scene(section, size, width, height, scene);
    if (behaviour_.frame_lines)
        say("instance " + std::to_string(index_) + ": capture of display " + std::to_string(display_id) +
            ": frame " + std::to_string(scene.frame));
}

std::string SimulatedInstance::frames_since_last_count() {
    std::map<int32_t, uint64_t> counted;
    double seconds = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto now = std::chrono::steady_clock::now();
        seconds = std::chrono::duration<double>(now - counted_since_).count();
        // The interval restarts even when nothing was drawn, so idle time is not added to the next
        // count. Taking the time and swapping the map under one lock keeps a frame from being lost
        // or counted twice.
        counted_since_ = now;
        counted.swap(counted_);
    }
    if (counted.empty()) return std::string();
    uint64_t all = 0;
    std::string by_display;
    // Counts of 287 for display 0 and 1 for display 1 give "288 frames" and "display 0: 287,
    // display 1: 1", in order of display id.
    for (const auto& [display, frames] : counted) {
        all += frames;
        by_display += (by_display.empty() ? "" : ", ") + std::string("display ") + std::to_string(display) +
                      ": " + std::to_string(frames);
    }
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    return "instance " + std::to_string(index_) + ": " + std::to_string(all) +
           (all == 1 ? " frame" : " frames") + " drawn in " + took + " s (" + by_display + ")";
}

// The result is the display id as decimal text, or "-1" for an unreadable argument or an unknown
// package. The index is parsed and logged but does not affect the answer. No lock is taken, since
// the table is just read here.
std::string SimulatedInstance::answer(std::string_view argument_text) {
    const std::string who = "instance " + std::to_string(index_) + ": ";
    std::string package;
    long app_index = 0;
    if (!parse_lookup(argument_text, package, app_index)) {
        say(who + "display lookup not understood: " + quoted(argument_text) + ", answered -1");
        return "-1";
    }
    auto found = apps_.find(package);
    std::string asked = who + "display lookup of " + quoted(package) + " index " + std::to_string(app_index);
    if (found == apps_.end()) {
        say(asked + ": not installed, answered -1");
        return "-1";
    }
    say(asked + ": display " + std::to_string(found->second));
    return std::to_string(found->second);
}

}  // namespace vexa_sim
