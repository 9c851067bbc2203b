#include "view_input.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "pixel_format.h"
#include "png_file.h"
#include "tool_common.h"

namespace vexa_cli {

namespace {

using vesperline::Point;
using vexa_tools::narrow;
using vexa_tools::say;

// The first name of the pattern ("template-%03u.png") that no file has.
std::wstring free_name(const wchar_t* pattern, unsigned& number) {
    for (;; ++number) {
        wchar_t name[64];
        std::swprintf(name, 64, pattern, number);
        if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) return vexa_tools::full_path(name);
    }
}

std::string file_name(const std::wstring& path) { return narrow(path.substr(path.find_last_of(L"\\/") + 1)); }

}  // namespace

ViewInput::ViewInput(const vesperline::Connection& connection, const vesperline::Functions& functions,
                     const ViewRequest& request, std::function<void(const std::string&)> note)
    : connection_(connection), functions_(functions), request_(request), note_(std::move(note)) {}

std::shared_ptr<ScriptRecorder> ViewInput::recorder() const {
    std::lock_guard<std::mutex> hold(record_lock_);
    return recorder_;
}

std::optional<size_t> ViewInput::recorded() const {
    std::shared_ptr<ScriptRecorder> now = recorder();
    if (!now) return std::nullopt;
    return now->commands();
}

void ViewInput::send(std::vector<std::string> words, const std::function<void()>& call) {
    try {
        call();
    } catch (const vesperline::Error& error) {
        const std::string text = "input failed: " + std::string(error.what());
        say("vexa: view: " + text);
        note_(text);
        return;
    }
    std::shared_ptr<ScriptRecorder> now = recorder();
    if (!now || words.empty()) return;
    now->add(on_display(std::move(words)));
}

std::vector<std::string> ViewInput::on_display(std::vector<std::string> words) const {
    if (request_.display != 0) {
        words.push_back("--display");
        words.push_back(std::to_string(request_.display));
    }
    return words;
}

void ViewInput::touch_down(Point start) {
    queue_.post([this, start] {
        touch_down_ = true;
        last_move_ = std::chrono::steady_clock::now();
        send({"touch", "down", std::to_string(start.x), std::to_string(start.y)},
             [&] { connection_.touch_down(start, request_.display); });
    });
}

void ViewInput::queue_move(std::function<void(Point)> move) {
    queue_.post([this, move] {
        // Moves go at most at the capture rate; the newest target wins.
        std::this_thread::sleep_until(last_move_ + kFrameInterval);
        Point target;
        {
            std::lock_guard<std::mutex> hold(move_lock_);
            target = move_target_;
            move_queued_ = false;
        }
        last_move_ = std::chrono::steady_clock::now();
        move(target);
    });
}

void ViewInput::touch_move(Point to) {
    {
        std::lock_guard<std::mutex> hold(move_lock_);
        move_target_ = to;
        if (std::exchange(move_queued_, true)) return;
    }
    queue_move([this](Point p) {
        if (!touch_down_) return;
        send({"touch", "down", std::to_string(p.x), std::to_string(p.y)},
             [&] { connection_.touch_down(p, request_.display); });
    });
}

void ViewInput::pinch_move(Point centre, Point one, int32_t width, int32_t height) {
    {
        std::lock_guard<std::mutex> hold(move_lock_);
        move_target_ = one;
        if (std::exchange(move_queued_, true)) return;
    }
    queue_move([this, centre, width, height](Point first) {
        // Finger 2 mirrors finger 1 about the centre, held to the display.
        const Point two{std::clamp(2 * centre.x - first.x, 0, width - 1),
                        std::clamp(2 * centre.y - first.y, 0, height - 1)};
        fingers_down_ = true;
        send({"finger", "down", "1", std::to_string(first.x), std::to_string(first.y)},
             [&] { connection_.finger_down(1, first, request_.display); });
        send({"finger", "down", "2", std::to_string(two.x), std::to_string(two.y)},
             [&] { connection_.finger_down(2, two, request_.display); });
    });
}

void ViewInput::release_all() {
    queue_.post([this] {
        if (touch_down_) {
            touch_down_ = false;
            // The press and its moves are one step: a tap or a drag.
            const std::shared_ptr<ScriptRecorder> now = recorder();
            const bool ended = now && now->end_touch();
            send(ended ? std::vector<std::string>{} : std::vector<std::string>{"touch", "up"},
                 [&] { connection_.touch_up(request_.display); });
        }
        if (fingers_down_) {
            fingers_down_ = false;
            send({"finger", "up", "1"}, [&] { connection_.finger_up(1, request_.display); });
            send({"finger", "up", "2"}, [&] { connection_.finger_up(2, request_.display); });
        }
        // Whatever is still down after those (a release that failed) the
        // library releases from its record of the handle's presses.
        connection_.release_all();
    });
}

void ViewInput::swipe(Point from, Point to, std::chrono::milliseconds duration) {
    queue_.post([this, from, to, duration] {
        send({"swipe", std::to_string(from.x), std::to_string(from.y), std::to_string(to.x),
              std::to_string(to.y), "--ms", std::to_string(duration.count())},
             [&] { connection_.swipe(from, to, duration, request_.display); });
    });
}

void ViewInput::key_press(int32_t code) {
    queue_.post([this, code] {
        const char* name = vesperline::key::name_of(code);
        send({"key", "press", name ? name : std::to_string(code)},
             [&] { connection_.key_press(code, request_.display); });
    });
}

void ViewInput::text(const std::string& text) {
    queue_.post([this, text] { send({"text", text}, [&] { connection_.text(text); }); });
}

void ViewInput::save_template(vexa_region region) {
    queue_.post([this, region] {
        const std::string rect = std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                                 std::to_string(region.width) + "," + std::to_string(region.height);
        std::vector<uint8_t> pixels(size_t(region.width) * size_t(region.height) *
                                    size_t(default_region_format().pixels.bytes));
        vexa_region_info info{};
        const int32_t result =
            functions_.capture_region(connection_.handle(), request_.display, &region,
                                      static_cast<int32_t>(pixels.size()), pixels.data(), &info);
        if (result != RESULT_OK) {
            note_(std::string("the template was not captured: ") + vesperline::result_name(result));
            return;
        }
        PngScratch scratch;
        unsigned number = 1;
        for (;;) {
            const std::wstring path = free_name(L"template-%03u.png", number);
            vexa_tools::FileWrite written =
                write_png(scratch, path, pixels.data(), info.width, info.height, 0,
                          default_region_format().pixels, vexa_tools::IfExists::refuse);
            if (written.taken) continue;  // another program took the name meanwhile
            if (!written.done()) {
                note_(written.message);
                say("vexa: view: " + written.message);
                return;
            }
            const std::string name = file_name(path);
            say("vexa: view: saved " + rect + " into " + narrow(path) +
                "; the same rectangle: vexa capture --region " + rect +
                (request_.display ? " --display " + std::to_string(request_.display) : "") + " -o " + name);
            note_("saved " + name);
            return;
        }
    });
}

void ViewInput::record_wait(vexa_region region) {
    if (!recorder()) {
        note_("Ctrl + W adds a wait to a recording: F5 starts one");
        return;
    }
    queue_.post([this, region] {
        const std::shared_ptr<ScriptRecorder> now = recorder();
        if (!now) return;
        const std::string rect = std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                                 std::to_string(region.width) + "," + std::to_string(region.height);
        now->add_wait(on_display({"wait", "change", "--region", rect}));
        say("vexa: view: recorded a wait for a change of " + rect);
        note_("recorded a wait for a change of " + rect);
    });
}

void ViewInput::toggle_recording(int32_t frame_width, int32_t frame_height) {
    std::shared_ptr<ScriptRecorder> ended;
    {
        std::lock_guard<std::mutex> hold(record_lock_);
        if (!recorder_) {
            unsigned number = 1;
            recording_path_ = free_name(L"recording-%03u.vexa", number);
            recorder_ = std::make_shared<ScriptRecorder>(std::vector<std::string>{
                "recorded by vexa view from instance " + std::to_string(request_.instance) + ", display " +
                    std::to_string(request_.display) + " (" + std::to_string(frame_width) + "x" +
                    std::to_string(frame_height) + ")",
                "replay: vexa --install " + script_word(request_.install) +
                    (request_.instance ? " --index " + std::to_string(request_.instance) : std::string()) +
                    " play " + file_name(recording_path_)});
            say("vexa: view: recording into " + narrow(recording_path_));
            note_("recording (F5 stops; Ctrl + W waits for the screen under the pointer)");
            return;
        }
        ended = std::move(recorder_);
    }
    // Written once what was asked before is sent.
    const std::wstring path = recording_path_;
    queue_.post([this, ended, path] {
        const std::string text = ended->text();
        vexa_tools::FileWrite written =
            vexa_tools::write_file(path, text.data(), text.size(), vexa_tools::IfExists::refuse);
        const std::string outcome = written.done() ? "recorded " + std::to_string(ended->commands()) +
                                                         " commands into " + narrow(path)
                                                   : "the recording was not written: " + written.message;
        say("vexa: view: " + outcome);
        note_(outcome);
    });
}

}  // namespace vexa_cli
