// vexa view's input thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tool_common.h"

namespace vexa_cli {

// The input thread: every call that sends input, in the order asked, so a
// slow or hung instance never holds the window. finish() or the destructor
// runs what is queued and joins the thread.
class InputQueue {
public:
    InputQueue() : thread_([this] { run(); }) {}
    ~InputQueue() { finish(); }
    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> hold(lock_);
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
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (const std::exception& error) {
                // One input lost (out of memory), not the thread.
                vexa_tools::say(std::string("vexa: view: ") + error.what());
            }
        }
    }
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace vexa_cli
