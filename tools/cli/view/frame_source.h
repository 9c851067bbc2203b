// vexa view's capture thread: frames as fast as 60 a second, each followed by
// a message to the window, whose thread never waits for the renderer.
#pragma once

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "vesperline.hpp"
#include "view_request.h"

namespace vexa_cli {

using Clock = std::chrono::steady_clock;

constexpr UINT kFrameMessage = WM_APP + 1;   // a new frame is in
constexpr UINT kStatusMessage = WM_APP + 2;  // something to show on the status line
constexpr auto kWaitingAfter = std::chrono::milliseconds(300);
constexpr auto kRetryInterval = std::chrono::milliseconds(500);

// Frames into the front buffer; the thread is joined by stop() or the
// destructor, before the members it uses go.
class FrameSource {
public:
    enum class State { starting, live, waiting, lost };

    FrameSource(const vesperline::Connection& connection, int32_t display)
        : connection_(connection), display_(display) {}
    ~FrameSource() { stop(); }

    void start(HWND window) {
        window_ = window;
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Calls `use` with the newest frame, under the lock that keeps it whole.
    template <class Use>
    void with_frame(Use&& use) {
        std::lock_guard<std::mutex> hold(lock_);
        use(static_cast<const vesperline::Frame&>(front_));
    }
    // Marks the frame message as taken, so that the next frame posts another.
    void frame_taken() { posted_ = false; }
    State state() const {
        const State s = state_;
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
        return Clock::time_point(Clock::duration(call_started_.load()));
    }

    void run() {
        vesperline::Frame back;
        auto next = Clock::now();
        while (running_) {
            call_started_ = Clock::now().time_since_epoch().count();
            in_call_ = true;
            try {
                connection_.capture(back, display_);
                in_call_ = false;
                {
                    std::lock_guard<std::mutex> hold(lock_);
                    std::swap(front_, back);
                    problem_.clear();
                }
                ++frames_;
                state_ = State::live;
                if (!posted_.exchange(true)) PostMessageW(window_, kFrameMessage, 0, 0);
            } catch (const vesperline::Error& error) {
                in_call_ = false;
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
                PostMessageW(window_, kStatusMessage, 0, 0);
                for (auto end = Clock::now() + kRetryInterval; running_ && Clock::now() < end;)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

}  // namespace vexa_cli
