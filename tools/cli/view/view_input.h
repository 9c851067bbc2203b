// What vexa view sends to the instance, records and saves: every call runs
// on the input thread, in the order asked, so a slow or hung instance never
// holds the window. Each call has the connection's deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "input_queue.h"
#include "script.h"
#include "vesperline.hpp"
#include "view_request.h"

namespace vexa_cli {

class ViewInput {
public:
    // `note` shows a line on the status line; called from the input thread
    // or the caller's.
    ViewInput(const vesperline::Connection& connection, const vesperline::Functions& functions,
              const ViewRequest& request, std::function<void(const std::string&)> note);
    ~ViewInput() { queue_.finish(); }
    ViewInput(const ViewInput&) = delete;
    ViewInput& operator=(const ViewInput&) = delete;

    void touch_down(vesperline::Point at);
    // The touch to `to`: at most one move a frame, the newest target winning.
    void touch_move(vesperline::Point to);
    // Finger 1 to `one`, finger 2 mirrored about `centre`, held to the
    // display of width x height; pressed at the first move.
    void pinch_move(vesperline::Point centre, vesperline::Point one, int32_t width, int32_t height);
    // Lets go of whatever is held down; after everything asked before.
    void release_all();
    void swipe(vesperline::Point from, vesperline::Point to, std::chrono::milliseconds duration);
    void key_press(int32_t code);
    void text(const std::string& text);
    // Saves the region of a capture made now as the first free
    // template-NNN.png, as `vexa capture --region` writes it.
    void save_template(vexa_region region);
    // Starts recording into the first free recording-NNN.vexa, or ends the
    // recording under way and writes it; `frame` names the display's size.
    void toggle_recording(int32_t frame_width, int32_t frame_height);
    // Records a wait for a change of the rectangle (`vexa wait change
    // --region`), after everything asked before; nothing is sent.
    void record_wait(vexa_region region);
    // The commands recorded so far, or none when no recording is under way.
    std::optional<size_t> recorded() const;
    // Runs what is queued, then ends the thread.
    void finish() { queue_.finish(); }

private:
    void send(std::vector<std::string> words, const std::function<void()>& call);
    // The words with the view's --display, unless it is 0.
    std::vector<std::string> on_display(std::vector<std::string> words) const;
    // Queues `move` unless a move is queued already; it runs at most once a frame.
    void queue_move(std::function<void(vesperline::Point)> move);
    std::shared_ptr<ScriptRecorder> recorder() const;

    const vesperline::Connection& connection_;
    const vesperline::Functions& functions_;
    const ViewRequest request_;
    const std::function<void(const std::string&)> note_;

    // Where a touch or the pinch's finger 1 is to move; one move queued at a time.
    std::mutex move_lock_;
    vesperline::Point move_target_{};
    bool move_queued_ = false;
    // What is down, as the input thread sent it (that thread only).
    bool touch_down_ = false, fingers_down_ = false;
    std::chrono::steady_clock::time_point last_move_{};

    mutable std::mutex record_lock_;
    std::shared_ptr<ScriptRecorder> recorder_;
    std::wstring recording_path_;

    // Last: its thread is joined (the destructor, then its own) before the
    // members above, which its jobs use, go.
    InputQueue queue_;
};

}  // namespace vexa_cli
