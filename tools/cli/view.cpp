/*
 * Shows one display of an instance live in a window and turns the mouse and keyboard into touches,
 * swipes, keys and text on it. A capture thread fills the front frame and posts a message; the
 * window's thread lays out, draws and tracks gestures; an input thread runs the queued jobs that
 * send input and write recordings and templates. The frame, the move target, the recorder and the
 * note each have their own mutex. On closing, the queue is drained before the View goes, because
 * its jobs hold a pointer to it.
 */
#include "view.h"

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "png_file.h"
#include "script.h"
#include "tool_common.h"

namespace vexa_cli {
namespace {

using Clock = std::chrono::steady_clock;
using vesperline::Point;
using vexa_tools::narrow;
using vexa_tools::say;
using vexa_tools::widen;

constexpr UINT kFrameMessage = WM_APP + 1;   // a new frame is in
constexpr UINT kStatusMessage = WM_APP + 2;  // the input side has something to show
constexpr UINT_PTR kTitleTimer = 1;
// FrameSource::stop() joins a thread that may be inside a capture, so this deadline also bounds
// how long one hung capture can hold up the closing of the view.
constexpr int32_t kCallDeadlineMs = 2000;
// Paces the capture loop and is also the least gap between two queued touch or pinch moves.
constexpr auto kFrameInterval = std::chrono::microseconds(16667);  // 60 a second
// A capture that runs longer than this makes FrameSource::state() answer waiting, well before the
// 2000 ms deadline makes the call itself fail.
constexpr auto kWaitingAfter = std::chrono::milliseconds(300);
constexpr auto kRetryInterval = std::chrono::milliseconds(500);
constexpr auto kWheelSwipe = std::chrono::milliseconds(150);
constexpr int kStatusPadding = 4;

// Android's key codes of the keys the view sends as keys.
struct KeyCode {
    WPARAM virtual_key;
    int32_t code;
};
// Enter, Backspace and Escape also arrive as WM_CHAR; character() drops those control characters,
// so each press is sent once, as a key from this table.
constexpr KeyCode kKeys[] = {{VK_RETURN, 66}, {VK_BACK, 67},  {VK_UP, 19},  {VK_DOWN, 20},
                             {VK_LEFT, 21},   {VK_RIGHT, 22}, {VK_HOME, 3}, {VK_ESCAPE, 4}};

std::string at(Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

// Needs four readable bytes in blue, green, red, alpha order. The bytes 16, 32, 48, 255 give
// "#302010 (BGRA 16,32,48,255)": the hex part is turned round to red first.
std::string hex_colour(const uint8_t* bgra) {
    char text[64];
    std::snprintf(text, sizeof text, "#%02X%02X%02X (BGRA %u,%u,%u,%u)", bgra[2], bgra[1], bgra[0], bgra[0],
                  bgra[1], bgra[2], bgra[3]);
    return text;
}

// Where the frame is drawn in the client area: scaled to fit above the status
// line, keeping its shape, centred.
struct Layout {
    int32_t frame_width = 0, frame_height = 0;
    RECT picture{};  // in client coordinates
    RECT status{};

    // The smaller of the two ratios is the scale, so the whole frame fits. A 1080x1920 frame in an
    // 800x1000 client with a 20 pixel status line has 800x980 of room: the scale is 980/1920, the
    // picture is 551x980, and its left edge is at (800 - 551) / 2 = 124.
    static Layout of(int32_t frame_width, int32_t frame_height, RECT client, int status_height) {
        Layout layout;
        layout.frame_width = frame_width;
        layout.frame_height = frame_height;
        layout.status = {0, (std::max)(0L, client.bottom - status_height), client.right, client.bottom};
        const long room_w = client.right, room_h = layout.status.top;
        // A minimised window or a frame of no size leaves the picture empty. inside() then answers
        // false, so no gesture or swipe can start, and update_layout() announces nothing.
        if (frame_width <= 0 || frame_height <= 0 || room_w <= 0 || room_h <= 0) return layout;
        const double scale = (std::min)(double(room_w) / frame_width, double(room_h) / frame_height);
        // A very flat or narrow frame could round to 0 pixels on one side; at least 1 keeps the
        // picture from vanishing.
        const long w = (std::max)(1L, std::lround(frame_width * scale));
        const long h = (std::max)(1L, std::lround(frame_height * scale));
        layout.picture.left = (room_w - w) / 2;
        layout.picture.top = (room_h - h) / 2;
        layout.picture.right = layout.picture.left + w;
        layout.picture.bottom = layout.picture.top + h;
        return layout;
    }
    long drawn_width() const { return picture.right - picture.left; }
    long drawn_height() const { return picture.bottom - picture.top; }
    // Right and bottom edges are outside, as in any Windows RECT, so two touching rectangles never
    // both claim a pixel.
    bool inside(POINT p) const {
        return drawn_width() > 0 && p.x >= picture.left && p.x < picture.right && p.y >= picture.top &&
               p.y < picture.bottom;
    }
    // The frame pixel under client point `p`, held to the frame's edges.
    Point device(POINT p) const {
        auto along = [](long at, long start, long drawn, int32_t size) {
            // Rounds down to the first frame pixel shown there. With 1080 frame pixels drawn over
            // 540, client offset 10 gives 20. The product is made in 64 bits, and a drawn size of
            // 0 divides by 1 instead.
            const long long v = (static_cast<long long>(at - start) * size) / (std::max)(1L, drawn);
            return static_cast<int32_t>((std::max)(0LL, (std::min)(v, static_cast<long long>(size) - 1)));
        };
        return {along(p.x, picture.left, drawn_width(), frame_width),
                along(p.y, picture.top, drawn_height(), frame_height)};
    }
    // The last frame pixel that client pixel `p` shows (at a window smaller
    // than the frame, one window pixel shows several), held to the frame.
    Point device_last(POINT p) const {
        auto along = [](long at, long start, long drawn, int32_t size) {
            const long long d = (std::max)(1L, drawn);
            // Takes the start of the next client pixel, rounded up, less one. With 1080 over 540,
            // offset 10 gives 11 * 1080 / 540 - 1 = 21, so together with device() that client
            // pixel covers frame pixels 20 to 21.
            const long long v = ((static_cast<long long>(at - start) + 1) * size + d - 1) / d - 1;
            return static_cast<int32_t>((std::max)(0LL, (std::min)(v, static_cast<long long>(size) - 1)));
        };
        return {along(p.x, picture.left, drawn_width(), frame_width),
                along(p.y, picture.top, drawn_height(), frame_height)};
    }
    // The client rectangle that shows frame rectangle [a, b] (corners included).
    RECT client_rect(Point a, Point b) const {
        // Divides by the frame's size, which must not be 0. run() sets a size before the window
        // exists, and update_layout() replaces it only with one from a frame that has a width.
        auto x = [&](int32_t v) {
            return picture.left + static_cast<long>(int64_t{v} * drawn_width() / frame_width);
        };
        auto y = [&](int32_t v) {
            return picture.top + static_cast<long>(int64_t{v} * drawn_height() / frame_height);
        };
        // The + 1 turns the included far corner into the excluded edge a RECT wants. Frame columns
        // 20 to 21 of 1080 drawn over 540 become client columns 10 to 11, one pixel wide.
        return {x((std::min)(a.x, b.x)), y((std::min)(a.y, b.y)), x((std::max)(a.x, b.x) + 1),
                y((std::max)(a.y, b.y) + 1)};
    }
};

// The capture thread: frames as fast as 60 a second into the front buffer,
// each followed by a message to the window; the window's thread never waits
// for the renderer.
class FrameSource {
public:
    // run() sets live, waiting and lost as captures end. A call still under way changes nothing in
    // state_, so state() works out that kind of waiting from the clock.
    enum class State { starting, live, waiting, lost };

    FrameSource(const vesperline::Connection& connection, int32_t display)
        : connection_(connection), display_(display) {}
    ~FrameSource() { stop(); }

    // The window is stored before the thread starts, because run() posts messages to it.
    void start(HWND window) {
        window_ = window;
        thread_ = std::thread([this] { run(); });
    }
    // May wait for the capture under way to return. A second call does nothing more, since the
    // thread is no longer joinable; run() of the View calls it and the destructor calls it again.
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Calls `use` with the newest frame, under the lock that keeps it whole.
    template <class Use>
    void with_frame(Use&& use) {
        // The mutex is not recursive, so `use` must not call with_frame() or problem(). A slow
        // `use` also holds up the capture thread at its swap.
        std::lock_guard<std::mutex> hold(lock_);
        use(static_cast<const vesperline::Frame&>(front_));
    }
    // Marks the frame message as taken, so that the next frame posts another.
    void frame_taken() { posted_ = false; }
    State state() const {
        const State s = state_;
        // Only live can turn into waiting here. After an error the state run() stored stands until
        // a capture succeeds, so a retry under way does not hide that the connection is lost.
        if (s == State::live && in_call_ && Clock::now() - call_started() > kWaitingAfter)
            return State::waiting;
        return s;
    }
    std::string problem() const {
        std::lock_guard<std::mutex> hold(lock_);
        return problem_;
    }
    uint64_t frames() const { return frames_; }

private:
    Clock::time_point call_started() const {
        // The start time is kept as the clock's bare tick count, which fits an atomic integer, and
        // is made a time point again here.
        return Clock::time_point(Clock::duration(call_started_.load()));
    }

    void run() {
        vesperline::Frame back;
        auto next = Clock::now();
        while (running_) {
            // Stored before in_call_ is raised: a reader that sees in_call_ set would otherwise
            // measure from the previous call's start and could report waiting too early.
            call_started_ = Clock::now().time_since_epoch().count();
            in_call_ = true;
            try {
                // Captures into `back` with no lock held, so the window can go on drawing the
                // front frame however long the call takes.
                connection_.capture(back, display_);
                in_call_ = false;
                {
                    // The lock covers just the swap and the cleared problem, so a reader gets
                    // either the whole old frame or the whole new one.
                    std::lock_guard<std::mutex> hold(lock_);
                    std::swap(front_, back);
                    problem_.clear();
                }
                ++frames_;
                state_ = State::live;
                // At most one frame message is pending. If the window falls behind, later frames
                // replace the front buffer without posting, and the next drawing shows the newest
                // instead of working through a backlog.
                if (!posted_.exchange(true)) PostMessageW(window_, kFrameMessage, 0, 0);
            } catch (const vesperline::Error& error) {
                in_call_ = false;
                // Both codes count as a lost connection. The loop does not end on them: it goes on
                // trying, and the next good capture sets the state back to live.
                const bool gone = error.code() == vesperline::Result::rpc_failed ||
                                  error.code() == vesperline::Result::no_connection;
                const bool slow = error.code() == vesperline::Result::timed_out;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    problem_ = gone   ? "connection lost: retrying"
                               : slow ? "waiting for the renderer"
                                      : std::string("capture failed: ") + error.what();
                }
                state_ = slow ? State::waiting : State::lost;
                // No frame message comes after a failure, so this one has the status line drawn
                // again with the problem in it.
                PostMessageW(window_, kStatusMessage, 0, 0);
                // Waits the retry interval in 20 ms steps, so that stop() is noticed soon and does
                // not have to sit out the full 500 ms.
                for (auto end = Clock::now() + kRetryInterval; running_ && Clock::now() < end;)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                // Starts the pacing afresh, as the old schedule lies in the past after the wait.
                next = Clock::now();
                continue;
            } catch (const std::bad_alloc&) {
                in_call_ = false;
                std::lock_guard<std::mutex> hold(lock_);
                problem_ = "out of memory for the frame";
                state_ = State::lost;
            }
            next += kFrameInterval;
            const auto now = Clock::now();
            // Time lost to a slow call is not made up. If a capture took 40 ms, the next is due at
            // once and later ones are spaced from there, rather than in a burst until the old
            // schedule is met.
            if (next < now) next = now;
            std::this_thread::sleep_until(next);
        }
    }

    const vesperline::Connection& connection_;
    const int32_t display_;
    HWND window_ = nullptr;
    std::thread thread_;
    mutable std::mutex lock_;
    vesperline::Frame front_;
    std::string problem_;
    std::atomic<bool> running_{true}, posted_{false}, in_call_{false};
    std::atomic<State> state_{State::starting};
    std::atomic<Clock::rep> call_started_{0};
    std::atomic<uint64_t> frames_{0};
};

// What the renderer is doing, as the status shows it: empty when frames come.
std::string renderer_state(const FrameSource& source) {
    // The text is both shown in the status line and compared by update_title() with the last one
    // said, so a changed wording counts as a changed state.
    switch (source.state()) {
        case FrameSource::State::waiting:
            return "waiting for the renderer";
        case FrameSource::State::lost:
            return source.problem();
        case FrameSource::State::starting:
            return "connecting to the renderer";
        case FrameSource::State::live:
            break;
    }
    return std::string();
}

// The input thread: every call that sends input, in the order asked, so a
// slow or hung instance never holds the window. A call has the connection's
// deadline.
class InputQueue {
public:
    // Starts the thread at once, which is why thread_ is declared last: members are built in the
    // order of their declaration, and run() uses the mutex, the condition and the deque straight
    // away.
    InputQueue() : thread_([this] { run(); }) {}
    ~InputQueue() { finish(); }
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            // After finish() has ended the thread, a job put here would stay in the deque unrun,
            // so everything must be posted before that.
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }
    // Runs what is queued, then ends the thread.
    void finish() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            ending_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> hold(lock_);
                ready_.wait(hold, [this] { return ending_ || !jobs_.empty(); });
                // Empties the queue first even when ending_ is set. The thread ends only when
                // asked to and nothing is left, so releases and file writes queued at closing
                // still run.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                // Runs with the lock released, so post() on the window's thread does not wait for
                // a slow call.
                job();
            } catch (const std::exception& error) {
                // One input lost (out of memory), not the thread.
                say(std::string("vexa: view: ") + error.what());
            }
        }
    }
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::thread thread_;
};

class View {
public:
    // Keeps references to the connection and the functions, so both must outlive the View; the
    // request is copied.
    View(const vesperline::Connection& connection, const vesperline::Functions& functions,
         const ViewRequest& request)
        : connection_(connection),
          functions_(functions),
          request_(request),
          source_(connection, request.display) {}

    void run();

private:
    // A static function, as Windows needs a plain function pointer; it finds its View through the
    // window's user data and passes the message to handle().
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);
    LRESULT handle(UINT message, WPARAM w, LPARAM l);

    // --- the window's side
    void paint();
    void draw(HDC dc);
    void update_layout();
    void update_title();
    // Callable from either the window's or the input thread: the note is stored under its lock and
    // the redraw is posted, not sent, so the caller never waits for the window.
    void show_status(const std::string& note) {
        {
            std::lock_guard<std::mutex> hold(note_lock_);
            note_ = note;
        }
        PostMessageW(window_, kStatusMessage, 0, 0);
    }
    std::string status_text();
    void copy(const std::string& text);
    void button_down(POINT p, WPARAM keys);
    void mouse_move(POINT p);
    void button_up();
    // The selection from where it began to client point `p`: every frame
    // pixel that the window pixels between them show.
    void select_to(POINT p) {
        // Dragging up or left puts `p` before the start, so the corners are sorted first. device()
        // must get the low corner and device_last() the high one, or the frame pixels at the edges
        // would be lost in a scaled-down picture.
        const POINT low{(std::min)(selection_from_.x, p.x), (std::min)(selection_from_.y, p.y)};
        const POINT high{(std::max)(selection_from_.x, p.x), (std::max)(selection_from_.y, p.y)};
        selection_a_ = layout_.device(low);
        selection_b_ = layout_.device_last(high);
    }
    void wheel(POINT p, int delta);
    void key_down(WPARAM key);
    void character(wchar_t c);
    void toggle_recording();
    void save_template();

    // --- the input thread's side: sends, records, reports failures
    void send(std::vector<std::string> words, std::function<void()> call);
    void queue_touch_move();
    void queue_pinch_move();
    void release_all();
    // Display 0 is left unsaid in a recorded command. With display 2, "key press 4" becomes "key
    // press 4 --display 2".
    std::vector<std::string> on_display(std::vector<std::string> words) const {
        if (request_.display != 0) {
            words.push_back("--display");
            words.push_back(std::to_string(request_.display));
        }
        return words;
    }

    const vesperline::Connection& connection_;
    const vesperline::Functions& functions_;
    const ViewRequest request_;
    FrameSource source_;
    // Its jobs use the members below as well, which are destroyed before it; run() therefore calls
    // finish() while the View is still whole.
    InputQueue input_;
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    int status_height_ = 20;
    Layout layout_;
    // The last place and size announced on the console. The values of -1 make the first non-empty
    // layout count as new.
    POINT screen_origin_{-1, -1};
    long shown_w_ = -1, shown_h_ = -1;
    Clock::time_point started_ = Clock::now();
    uint64_t drawn_ = 0, drawn_at_title_ = 0;
    Clock::duration drawing_{};  // spent drawing frames as they came
    Clock::time_point title_at_ = Clock::now();
    double rate_ = 0;
    // Starts as the text for the starting state, so the first update_title() does not announce it
    // as a change.
    std::string said_state_ = "connecting to the renderer";

    // The pointer and the gesture under way (the window's thread only).
    enum class Gesture { none, touch, pinch, select };
    Gesture gesture_ = Gesture::none;
    bool pointer_inside_ = false;
    Point pointer_{};
    Point gesture_start_{};
    POINT selection_from_{};               // where the selection began, in client pixels
    Point selection_a_{}, selection_b_{};  // its top left and bottom right frame pixels, included
    bool has_selection_ = false;
    wchar_t high_surrogate_ = 0;

    // Where a touch or the pinch's finger 1 is to move; one move queued at a time.
    std::mutex move_lock_;
    // The window's thread writes the target and the input thread reads it when the move job runs,
    // so many mouse messages in one interval end up as one call to the newest point.
    Point move_target_{};
    bool move_queued_ = false;
    // What is down, as the input thread sent it (that thread only).
    bool touch_down_ = false, fingers_down_ = false, touch_moved_ = false;
    Clock::time_point last_move_{};

    std::mutex record_lock_;
    std::shared_ptr<ScriptRecorder> recorder_;
    std::wstring recording_path_;

    std::mutex note_lock_;
    std::string note_;
};

// Runs on the input thread, inside queued jobs. The command is recorded after the call has
// succeeded, so a failed input is shown to the user and left out of the script. Empty `words`
// means that there is nothing to record.
void View::send(std::vector<std::string> words, std::function<void()> call) {
    try {
        call();
    } catch (const vesperline::Error& error) {
        const std::string text = "input failed: " + std::string(error.what());
        say("vexa: view: " + text);
        show_status(text);
        return;
    }
    std::shared_ptr<ScriptRecorder> recorder;
    {
        std::lock_guard<std::mutex> hold(record_lock_);
        // Copies the shared pointer under the lock, so the recorder stays alive for add() even if
        // F5 ends the recording on the window's thread at that moment.
        recorder = recorder_;
    }
    if (recorder && !words.empty()) recorder->add(on_display(std::move(words)));
}

void View::queue_touch_move() {
    {
        std::lock_guard<std::mutex> hold(move_lock_);
        // The job already queued will read the new target, so a second one is not needed.
        if (move_queued_) return;
        move_queued_ = true;
    }
    input_.post([this] {
        // Moves go at most at the capture rate; the newest target wins.
        std::this_thread::sleep_until(last_move_ + kFrameInterval);
        Point p;
        {
            std::lock_guard<std::mutex> hold(move_lock_);
            p = move_target_;
            // Cleared together with reading the target, under one lock. A mouse move after this
            // point queues a new job, so the last position of a drag is not lost.
            move_queued_ = false;
        }
        last_move_ = Clock::now();
        // Without this a move with no touch under way would press the display anew, and
        // release_all() would see nothing to let go.
        if (!touch_down_) return;
        touch_moved_ = true;
        // A move is another touch down at the new point while the touch is held, and it is
        // recorded in that form too.
        send({"touch", "down", std::to_string(p.x), std::to_string(p.y)},
             [&] { connection_.touch_down(p, request_.display); });
    });
}

void View::queue_pinch_move() {
    {
        std::lock_guard<std::mutex> hold(move_lock_);
        if (move_queued_) return;
        move_queued_ = true;
    }
    // The centre and the layout belong to the window's thread, so the job takes copies rather than
    // reading them while they may change.
    const Point centre = gesture_start_;
    const Layout layout = layout_;
    input_.post([this, centre, layout] {
        std::this_thread::sleep_until(last_move_ + kFrameInterval);
        Point one;
        {
            std::lock_guard<std::mutex> hold(move_lock_);
            one = move_target_;
            move_queued_ = false;
        }
        last_move_ = Clock::now();
        // Finger 2 mirrors finger 1 about the centre, held to the display.
        const Point two{std::clamp(2 * centre.x - one.x, 0, layout.frame_width - 1),
                        std::clamp(2 * centre.y - one.y, 0, layout.frame_height - 1)};
        // Set before the calls, so that release_all() lifts both fingers even if one of the two
        // presses fails.
        fingers_down_ = true;
        send({"finger", "down", "1", std::to_string(one.x), std::to_string(one.y)},
             [&] { connection_.finger_down(1, one, request_.display); });
        send({"finger", "down", "2", std::to_string(two.x), std::to_string(two.y)},
             [&] { connection_.finger_down(2, two, request_.display); });
    });
}

// Lets go of whatever the view holds down; queued after everything before it.
void View::release_all() {
    input_.post([this] {
        if (touch_down_) {
            // Cleared before the release is sent, so a second release_all(), as at WM_DESTROY,
            // does not lift the same touch again.
            touch_down_ = false;
            const bool moved = touch_moved_;
            std::shared_ptr<ScriptRecorder> recorder;
            {
                std::lock_guard<std::mutex> hold(record_lock_);
                recorder = recorder_;
            }
            // A press let go where it was pressed is written as a tap.
            const bool tapped = !moved && recorder && recorder->make_last_a_tap();
            send(tapped ? std::vector<std::string>{} : std::vector<std::string>{"touch", "up"},
                 [&] { connection_.touch_up(request_.display); });
        }
        if (fingers_down_) {
            fingers_down_ = false;
            send({"finger", "up", "1"}, [&] { connection_.finger_up(1, request_.display); });
            send({"finger", "up", "2"}, [&] { connection_.finger_up(2, request_.display); });
        }
    });
}

void View::button_down(POINT p, WPARAM keys) {
    if (!layout_.inside(p)) return;
    // Captures the mouse, so the drag's moves and its release still arrive when the pointer leaves
    // the window.
    SetCapture(window_);
    gesture_start_ = layout_.device(p);
    // Shift is looked at first, so with both Shift and Ctrl held the drag selects and sends
    // nothing to the display.
    if (keys & MK_SHIFT) {
        gesture_ = Gesture::select;
        selection_from_ = p;
        select_to(p);
        has_selection_ = true;
        InvalidateRect(window_, nullptr, FALSE);
        return;
    }
    if (keys & MK_CONTROL) {
        // A Ctrl click without a move puts no finger down, and the release that button_up() queues
        // then finds nothing to lift.
        gesture_ = Gesture::pinch;  // the fingers go down at the first move
        return;
    }
    gesture_ = Gesture::touch;
    const Point start = gesture_start_;
    input_.post([this, start] {
        // Set on the input thread and before the call: the flag then follows the order of the
        // jobs, and a press that failed on its deadline is still followed by a release.
        touch_down_ = true;
        touch_moved_ = false;
        last_move_ = Clock::now();
        send({"touch", "down", std::to_string(start.x), std::to_string(start.y)},
             [&] { connection_.touch_down(start, request_.display); });
    });
}

void View::mouse_move(POINT p) {
    pointer_inside_ = layout_.inside(p);
    // During a gesture the position is followed outside the picture too, held to the frame's edge.
    // Otherwise pointer_ keeps its last place inside.
    if (pointer_inside_ || gesture_ != Gesture::none) pointer_ = layout_.device(p);
    switch (gesture_) {
        case Gesture::touch:
        case Gesture::pinch: {
            {
                std::lock_guard<std::mutex> hold(move_lock_);
                move_target_ = pointer_;
            }
            // At the centre both fingers would land on the same point, so the pinch waits until
            // the pointer is elsewhere.
            if (pointer_ == gesture_start_ && gesture_ == Gesture::pinch) break;
            gesture_ == Gesture::touch ? queue_touch_move() : queue_pinch_move();
            break;
        }
        case Gesture::select:
            select_to(p);
            InvalidateRect(window_, nullptr, FALSE);
            break;
        case Gesture::none:
            break;
    }
    // Only the status line needs redrawing for a new pointer position; the picture is drawn as
    // frames come in.
    RECT status = layout_.status;
    InvalidateRect(window_, &status, FALSE);
}

void View::button_up() {
    // The gesture is cleared before ReleaseCapture(), which sends WM_CAPTURECHANGED straight away.
    // That handler would otherwise find the gesture still set and end it a second time.
    const Gesture ended = std::exchange(gesture_, Gesture::none);
    if (GetCapture() == window_) ReleaseCapture();
    if (ended == Gesture::select) {
        const long x = (std::min)(selection_a_.x, selection_b_.x),
                   y = (std::min)(selection_a_.y, selection_b_.y);
        // Both corners are included, hence the + 1: from 10,20 to 109,69 the text copied is
        // "10,20,100,50".
        const long w = std::abs(selection_a_.x - selection_b_.x) + 1,
                   h = std::abs(selection_a_.y - selection_b_.y) + 1;
        copy(std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h));
    } else if (ended != Gesture::none) {
        release_all();
    }
}

void View::wheel(POINT p, int delta) {
    if (!layout_.inside(p) || delta == 0 || gesture_ != Gesture::none) return;
    // A turn away from the user scrolls up: the finger moves down a sixth of
    // the display, held to it.
    const Point from = layout_.device(p);
    // On a display 1920 high the reach is 320. A turn away from the user at y 1800 would end at
    // 2120 and is held to 1919; the direction comes from the sign of `delta`, and its size does
    // not matter.
    const int32_t reach = (std::max)(1, layout_.frame_height / 6);
    const Point to{from.x, std::clamp(from.y + (delta > 0 ? reach : -reach), 0, layout_.frame_height - 1)};
    input_.post([this, from, to] {
        send({"swipe", std::to_string(from.x), std::to_string(from.y), std::to_string(to.x),
              std::to_string(to.y), "--ms", std::to_string(kWheelSwipe.count())},
             [&] { connection_.swipe(from, to, kWheelSwipe, request_.display); });
    });
}

void View::key_down(WPARAM key) {
    const bool control = GetKeyState(VK_CONTROL) < 0;
    if (control && key == 'C') {
        if (!pointer_inside_) return;
        std::string text = at(pointer_);
        source_.with_frame([&](const vesperline::Frame& frame) {
            // The newest frame may already be smaller than the layout that pointer_ was worked out
            // with, so the position is checked against the frame itself before its memory is read.
            if (pointer_.x < frame.width() && pointer_.y < frame.height())
                text += " " + hex_colour(frame.row(pointer_.y) + size_t(pointer_.x) * 4);
        });
        copy(text);
        return;
    }
    if (control && key == 'S') return save_template();
    if (key == VK_F5) return toggle_recording();
    for (const KeyCode& k : kKeys) {
        if (k.virtual_key != key) continue;
        const int32_t code = k.code;
        // Holding a key down repeats WM_KEYDOWN, and each repeat queues another key press.
        input_.post([this, code] {
            send({"key", "press", std::to_string(code)},
                 [&] { connection_.key_press(code, request_.display); });
        });
    }
}

void View::character(wchar_t c) {
    // Ctrl combinations are commands of the view and are not typed. AltGr arrives as Ctrl with
    // Alt, so characters typed with it still pass.
    if (GetKeyState(VK_CONTROL) < 0 && GetKeyState(VK_MENU) >= 0) return;
    // A character beyond U+FFFF comes as two messages. U+1F600 arrives as D83D and then DE00: the
    // first half is kept here and joined with the second, since either half alone is no valid
    // text.
    if (c >= 0xD800 && c < 0xDC00) {
        high_surrogate_ = c;
        return;
    }
    std::wstring typed;
    if (c >= 0xDC00 && c < 0xE000) {
        // A second half with no first half before it is dropped.
        if (!high_surrogate_) return;
        typed = {high_surrogate_, c};
    } else if (c >= 0x20 && c != 0x7F) {
        typed = {c};
    }
    // Cleared after any other character as well, so a first half left alone cannot join a later,
    // unrelated second half.
    high_surrogate_ = 0;
    if (typed.empty()) return;  // Enter, Backspace, Escape go as keys
    const std::string text = narrow(typed);
    input_.post([this, text] { send({"text", text}, [&] { connection_.text(text); }); });
}

void View::copy(const std::string& text) {
    const std::wstring wide = widen(text);
    if (OpenClipboard(window_)) {
        EmptyClipboard();
        // CF_UNICODETEXT must end in a zero, so one more wchar_t is counted; c_str() supplies it.
        const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
        if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
            if (void* p = GlobalLock(memory)) {
                std::memcpy(p, wide.c_str(), bytes);
                GlobalUnlock(memory);
                // Once SetClipboardData() succeeds the system owns the memory and it must not be
                // freed here; it is freed only when the call fails.
                if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
            } else {
                GlobalFree(memory);
            }
        }
        CloseClipboard();
    }
    say("vexa: view: copied " + text);
    show_status("copied " + text);
}

// The first name of the pattern ("template-%03u.png") that no file has.
std::wstring free_name(const wchar_t* pattern, unsigned& number) {
    for (;; ++number) {
        wchar_t name[64];
        // Number 7 gives "template-007.png"; three digits are a minimum, so 1000 simply makes the
        // name longer.
        std::swprintf(name, 64, pattern, number);
        // The names are relative, so files land in the current directory. A free name is not
        // reserved by this test, which is why the callers write with IfExists::refuse.
        if (GetFileAttributesW(name) == INVALID_FILE_ATTRIBUTES) return vexa_tools::full_path(name);
    }
}

void View::save_template() {
    if (!has_selection_) {
        show_status("no rectangle to save: Shift + drag to select one");
        return;
    }
    vexa_region region{};
    region.x = (std::min)(selection_a_.x, selection_b_.x);
    region.y = (std::min)(selection_a_.y, selection_b_.y);
    region.width = std::abs(selection_a_.x - selection_b_.x) + 1;
    region.height = std::abs(selection_a_.y - selection_b_.y) + 1;
    // As `vexa capture --region` cuts it, in its default format, so that the
    // two files are the same byte for byte.
    region.format = default_region_format().code;
    region.scale = 1;
    // The region is captured anew when the job runs, after the input queued before it, so the file
    // can show a later picture than the one on screen at the key press.
    input_.post([this, region] {
        const std::string rect = std::to_string(region.x) + "," + std::to_string(region.y) + "," +
                                 std::to_string(region.width) + "," + std::to_string(region.height);
        // Each factor is widened to size_t before multiplying, so the product is not formed in 32
        // bits.
        std::vector<uint8_t> pixels(size_t(region.width) * size_t(region.height) *
                                    size_t(default_region_format().pixels.bytes));
        vexa_region_info info{};
        const int32_t result =
            functions_.capture_region(connection_.handle(), request_.display, &region,
                                      static_cast<int32_t>(pixels.size()), pixels.data(), &info);
        if (result != RESULT_OK) {
            show_status(std::string("the template was not captured: ") + vesperline::result_name(result));
            return;
        }
        PngScratch scratch;
        unsigned number = 1;
        for (;;) {
            const std::wstring path = free_name(L"template-%03u.png", number);
            vexa_tools::FileWrite written =
                write_png(scratch, path, pixels.data(), info.width, info.height, 0,
                          default_region_format().pixels, vexa_tools::IfExists::refuse);
            // `number` is not raised here: free_name() tests the same name again, finds the file
            // that is now there and moves on to the next.
            if (written.taken) continue;  // another program took the name meanwhile
            if (!written.done()) {
                show_status(written.message);
                say("vexa: view: " + written.message);
                return;
            }
            const std::string name = narrow(path.substr(path.find_last_of(L"\\/") + 1));
            say("vexa: view: saved " + rect + " into " + narrow(path) +
                "; the same rectangle: vexa capture --region " + rect +
                (request_.display ? " --display " + std::to_string(request_.display) : "") + " -o " + name);
            show_status("saved " + name);
            return;
        }
    });
}

void View::toggle_recording() {
    std::shared_ptr<ScriptRecorder> ended;
    {
        // Held through the whole start, so the input thread sees either no recorder or a complete
        // one. The lock is released before the job that writes the file is queued.
        std::lock_guard<std::mutex> hold(record_lock_);
        if (!recorder_) {
            unsigned number = 1;
            recording_path_ = free_name(L"recording-%03u.vexa", number);
            recorder_ = std::make_shared<ScriptRecorder>(std::vector<std::string>{
                "recorded by vexa view from instance " + std::to_string(request_.instance) + ", display " +
                    std::to_string(request_.display) + " (" + std::to_string(layout_.frame_width) + "x" +
                    std::to_string(layout_.frame_height) + ")",
                "replay: vexa play " +
                    narrow(recording_path_.substr(recording_path_.find_last_of(L"\\/") + 1))});
            say("vexa: view: recording into " + narrow(recording_path_));
            show_status("recording (F5 stops)");
            return;
        }
        ended = std::move(recorder_);
    }
    // Written once what was asked before is sent.
    const std::wstring path = recording_path_;
    input_.post([this, ended, path] {
        const std::string text = ended->text();
        vexa_tools::FileWrite written =
            vexa_tools::write_file(path, text.data(), text.size(), vexa_tools::IfExists::refuse);
        const std::string outcome = written.done() ? "recorded " + std::to_string(ended->commands()) +
                                                         " commands into " + narrow(path)
                                                   : "the recording was not written: " + written.message;
        say("vexa: view: " + outcome);
        show_status(outcome);
    });
}

std::string View::status_text() {
    std::string text;
    if (pointer_inside_ || gesture_ != Gesture::none) {
        text = at(pointer_);
        source_.with_frame([&](const vesperline::Frame& frame) {
            if (pointer_.x < frame.width() && pointer_.y < frame.height())
                text += "  " + hex_colour(frame.row(pointer_.y) + size_t(pointer_.x) * 4);
        });
    }
    if (has_selection_) {
        text += "   [" + std::to_string((std::min)(selection_a_.x, selection_b_.x)) + "," +
                std::to_string((std::min)(selection_a_.y, selection_b_.y)) + "," +
                std::to_string(std::abs(selection_a_.x - selection_b_.x) + 1) + "," +
                std::to_string(std::abs(selection_a_.y - selection_b_.y) + 1) + "]";
    }
    // Called outside with_frame(), because for a lost connection it takes the frame's lock again.
    const std::string state = renderer_state(source_);
    if (!state.empty()) text += "   " + state;
    {
        std::lock_guard<std::mutex> hold(record_lock_);
        if (recorder_) text += "   REC " + std::to_string(recorder_->commands());
    }
    std::lock_guard<std::mutex> hold(note_lock_);
    if (!note_.empty()) text += "   " + note_;
    return text;
}

void View::update_layout() {
    RECT client;
    GetClientRect(window_, &client);
    int32_t w = layout_.frame_width, h = layout_.frame_height;
    source_.with_frame([&](const vesperline::Frame& frame) {
        // Until a frame with a size has come, the earlier size stays, which at first is the one
        // run() chose.
        if (frame.width() > 0) w = frame.width(), h = frame.height();
    });
    layout_ = Layout::of(w, h, client, status_height_);
    // The picture's top left corner in screen coordinates, so moving the window counts as a new
    // place even when the size is unchanged.
    POINT origin{layout_.picture.left, layout_.picture.top};
    ClientToScreen(window_, &origin);
    // Said once for each new place or size, so that a script can aim at it.
    if (layout_.drawn_width() > 0 &&
        (origin.x != screen_origin_.x || origin.y != screen_origin_.y || layout_.drawn_width() != shown_w_ ||
         layout_.drawn_height() != shown_h_)) {
        screen_origin_ = origin;
        shown_w_ = layout_.drawn_width();
        shown_h_ = layout_.drawn_height();
        say("vexa: view: display " + std::to_string(request_.display) + " (" + std::to_string(w) + "x" +
            std::to_string(h) + ") drawn " + std::to_string(shown_w_) + "x" + std::to_string(shown_h_) +
            " at screen " + std::to_string(origin.x) + "," + std::to_string(origin.y) + ", in a window of " +
            std::to_string(client.right) + "x" + std::to_string(client.bottom));
    }
}

void View::update_title() {
    // Each change of the renderer's state is said on the console too.
    const std::string state = renderer_state(source_);
    // The timer is what notices a hung capture: no message comes while the call is stuck, but
    // state() turns to waiting as time passes.
    if (state != said_state_) {
        say("vexa: view: " + (state.empty() ? std::string("frames coming") : state));
        said_state_ = state;
    }
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - title_at_).count();
    // Counts frames drawn since the last title, not frames captured: 30 more in 0.5 s shows as
    // 60.0 fps.
    if (seconds > 0) rate_ = double(drawn_ - drawn_at_title_) / seconds;
    drawn_at_title_ = drawn_;
    title_at_ = now;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", rate_);
    const std::string title = "vexa view: instance " + std::to_string(request_.instance) + ", display " +
                              std::to_string(request_.display) + ", " + std::to_string(layout_.frame_width) +
                              "x" + std::to_string(layout_.frame_height) + ", " + rate + " fps";
    SetWindowTextW(window_, widen(title).c_str());
    RECT status = layout_.status;
    InvalidateRect(window_, &status, FALSE);
}

void View::paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window_, &ps);
    draw(dc);
    EndPaint(window_, &ps);
}

void View::draw(HDC dc) {
    RECT client;
    GetClientRect(window_, &client);
    HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    // Bars, picture and status line together cover the whole client area, which lets WM_ERASEBKGND
    // do nothing.
    const RECT& p = layout_.picture;
    // The bars beside the picture.
    const RECT bars[] = {{0, 0, client.right, p.top},
                         {0, p.bottom, client.right, layout_.status.top},
                         {0, p.top, p.left, p.bottom},
                         {p.right, p.top, client.right, p.bottom}};
    for (const RECT& bar : bars)
        if (bar.right > bar.left && bar.bottom > bar.top) FillRect(dc, &bar, black);
    bool drawn = false;
    source_.with_frame([&](const vesperline::Frame& frame) {
        // When the display has changed its size, the front frame can be ahead of the layout. It is
        // not drawn at the wrong shape; the area goes black until the frame's message brings a new
        // layout.
        if (frame.width() != layout_.frame_width || frame.height() != layout_.frame_height ||
            frame.width() <= 0)
            return;
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = frame.width();
        info.bmiHeader.biHeight = -frame.height();  // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        // Drops surplus lines when shrinking instead of combining them, which costs less per
        // frame.
        SetStretchBltMode(dc, COLORONCOLOR);
        StretchDIBits(dc, p.left, p.top, p.right - p.left, p.bottom - p.top, 0, 0, frame.width(),
                      frame.height(), frame.data(), &info, DIB_RGB_COLORS, SRCCOPY);
        drawn = true;
    });
    if (!drawn && p.right > p.left) FillRect(dc, &p, black);
    if (has_selection_) {
        RECT selected = layout_.client_rect(selection_a_, selection_b_);
        HBRUSH red = CreateSolidBrush(RGB(255, 40, 40));
        FrameRect(dc, &selected, red);
        // A created brush belongs to the caller and would leak at each drawing; the stock brushes
        // above need no such call.
        DeleteObject(red);
    }
    FillRect(dc, &layout_.status, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    HGDIOBJ old = SelectObject(dc, font_);
    SetBkMode(dc, TRANSPARENT);
    // status_text() takes the frame's lock itself, so it has to come after the with_frame() above
    // has let go of it.
    const std::wstring status = widen(status_text());
    RECT text = layout_.status;
    text.left += kStatusPadding;
    DrawTextW(dc, status.c_str(), static_cast<int>(status.size()), &text,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    SelectObject(dc, old);
}

LRESULT CALLBACK View::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        auto* view = static_cast<View*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
        // CreateWindowExW() sends further messages before it returns, and their handlers already
        // use window_, so it is stored at the first opportunity.
        view->window_ = window;
    }
    auto* view = reinterpret_cast<View*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages that come before WM_NCCREATE have no View yet and get the default handling.
    if (!view) return DefWindowProcW(window, message, w, l);
    try {
        return view->handle(message, w, l);
    } catch (const std::exception& error) {
        // Nothing leaves a window procedure: the view says so and goes on.
        say(std::string("vexa: view: ") + error.what());
        return DefWindowProcW(window, message, w, l);
    }
}

LRESULT View::handle(UINT message, WPARAM w, LPARAM l) {
    const POINT at_pointer{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
    switch (message) {
        case kFrameMessage: {
            // Cleared before the frame is read. A frame that arrives during the drawing then posts
            // its own message, so the last one before a pause is not left undrawn.
            source_.frame_taken();
            ++drawn_;
            int32_t fw = 0, fh = 0;
            source_.with_frame(
                [&](const vesperline::Frame& frame) { fw = frame.width(), fh = frame.height(); });
            if (fw != layout_.frame_width || fh != layout_.frame_height) {
                // draw() refuses a frame that does not match the layout, so a change of size needs
                // the new layout first and then a full repaint.
                update_layout();
                InvalidateRect(window_, nullptr, FALSE);
            } else {
                // Drawn at once rather than through WM_PAINT, which waits
                // behind every other message.
                const auto start = Clock::now();
                HDC dc = GetDC(window_);
                draw(dc);
                ReleaseDC(window_, dc);
                drawing_ += Clock::now() - start;
            }
            return 0;
        }
        case kStatusMessage: {
            RECT status = layout_.status;
            InvalidateRect(window_, &status, FALSE);
            return 0;
        }
        case WM_TIMER:
            update_title();
            return 0;
        case WM_SIZE:
        case WM_MOVE:
            update_layout();
            InvalidateRect(window_, nullptr, FALSE);
            return 0;
        case WM_ERASEBKGND:
            // Tells Windows that the background is done. Erasing it first would make the picture
            // flicker, as draw() paints every part itself.
            return 1;
        case WM_PAINT:
            paint();
            return 0;
        case WM_LBUTTONDOWN:
            button_down(at_pointer, w);
            return 0;
        case WM_MOUSEMOVE:
            mouse_move(at_pointer);
            return 0;
        case WM_LBUTTONUP:
            button_up();
            return 0;
        case WM_CAPTURECHANGED:
            // The pointer taken away mid-gesture lets go as a release would.
            if (reinterpret_cast<HWND>(l) != window_ && gesture_ != Gesture::none) button_up();
            return 0;
        case WM_MOUSEWHEEL: {
            POINT p = at_pointer;
            // Unlike the other mouse messages, the wheel gives its position in screen coordinates.
            ScreenToClient(window_, &p);
            wheel(p, GET_WHEEL_DELTA_WPARAM(w));
            return 0;
        }
        case WM_KEYDOWN:
            key_down(w);
            return 0;
        case WM_CHAR:
            character(static_cast<wchar_t>(w));
            return 0;
        case WM_DESTROY:
            // These releases are queued now and run when run() calls input_.finish(), after the
            // message loop has ended.
            if (gesture_ != Gesture::none) button_up();
            release_all();
            // Whatever is still down after those (a release that failed) the
            // library releases from its record of the handle's presses.
            input_.post([this] { connection_.release_all(); });
            KillTimer(window_, kTitleTimer);
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window_, message, w, l);
    }
}

void View::run() {
    // Every call of the handle has a deadline, so a hung renderer shows as
    // waiting and input gives up rather than piling up for ever.
    functions_.set_call_timeout(connection_.handle(), kCallDeadlineMs);
    int32_t width = 0, height = 0;
    // Asks for the display's size with an empty buffer, so the window can open in the right shape
    // before any frame has come.
    if (functions_.capture_display(connection_.handle(), request_.display, 0, &width, &height, nullptr) !=
            RESULT_OK ||
        width <= 0 || height <= 0)
        width = 540, height = 960;  // until the first frame says
    layout_.frame_width = width;
    layout_.frame_height = height;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = procedure;
    type.hInstance = instance;
    type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_CROSS));
    type.lpszClassName = L"vexa view";
    RegisterClassExW(&type);

    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    font_ = CreateFontIndirectW(&metrics.lfStatusFont);
    {
        HDC dc = GetDC(nullptr);
        HGDIOBJ old = SelectObject(dc, font_);
        TEXTMETRICW text{};
        GetTextMetricsW(dc, &text);
        SelectObject(dc, old);
        ReleaseDC(nullptr, dc);
        // The text height with padding above and below: a height of 16 gives a status line of 24.
        status_height_ = text.tmHeight + 2 * kStatusPadding;
    }

    double scale = request_.zoom;
    if (scale <= 0) {
        RECT work;
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        // Never larger than life, and at most 90 % of the work area. For 1080x1920 on a 1920x1040
        // area with a 24 pixel status line, the height decides: 0.9 * 1016 / 1920 = 0.476, a
        // picture of 514x914.
        scale = (std::min)({1.0, 0.9 * (work.right - work.left) / width,
                            0.9 * (work.bottom - work.top - status_height_) / height});
    }
    RECT frame_rect{0, 0, std::lround(width * scale), std::lround(height * scale) + status_height_};
    const DWORD style = WS_OVERLAPPEDWINDOW;
    // Grows the client size by the borders and the caption, so the picture gets the scale worked
    // out above.
    AdjustWindowRectEx(&frame_rect, style, FALSE, 0);
    // `this` travels as the creation parameter, which procedure() picks up at WM_NCCREATE.
    HWND window = CreateWindowExW(0, type.lpszClassName, L"vexa view", style, CW_USEDEFAULT, CW_USEDEFAULT,
                                  frame_rect.right - frame_rect.left, frame_rect.bottom - frame_rect.top,
                                  nullptr, nullptr, instance, this);
    if (!window) {
        DeleteObject(font_);
        throw vexa_tools::Exit(
            kFailed, "the view's window could not be made: " + vexa_tools::system_message(GetLastError()));
    }
    update_layout();
    update_title();
    // Started once the window exists and the layout is set, since the first frame's message may
    // come at once.
    source_.start(window_);
    SetTimer(window_, kTitleTimer, 500, nullptr);
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);

    MSG message;
    // Ends on WM_QUIT, which gives 0, and also on an error, which gives -1.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    std::shared_ptr<ScriptRecorder> recording;
    {
        std::lock_guard<std::mutex> hold(record_lock_);
        // The lock is let go before toggle_recording(), which takes the same mutex.
        recording = recorder_;
    }
    if (recording) toggle_recording();  // the window closed while recording: keep what was recorded
    // Comes after toggle_recording(), whose job writes the file, and runs the releases queued at
    // WM_DESTROY.
    input_.finish();
    source_.stop();
    DeleteObject(font_);
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const double drawing_ms =
        drawn_ ? std::chrono::duration<double, std::milli>(drawing_).count() / drawn_ : 0.0;
    char summary[160];
    std::snprintf(summary, sizeof summary,
                  "%llu frames captured and %llu drawn in %.1f s (%.1f fps drawn, %.2f ms a drawing)",
                  static_cast<unsigned long long>(source_.frames()), static_cast<unsigned long long>(drawn_),
                  seconds, seconds > 0 ? drawn_ / seconds : 0.0, drawing_ms);
    say(std::string("vexa: view closed: ") + summary);
}

}  // namespace

// Returns when the window is closed, with both threads ended; throws vexa_tools::Exit if the
// window cannot be made.
void run_view(const vesperline::Connection& connection, const vesperline::Functions& functions,
              const ViewRequest& request) {
    View view(connection, functions, request);
    view.run();
}

}  // namespace vexa_cli
