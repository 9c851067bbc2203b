// A gate for the fake services of the Windows tests: once closed, it holds
// back the calls it is told to, until it is opened again, so that a test can
// play an emulator that does not answer.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>

#include "fake_emulator.h"

namespace testing_support {

// No call is held back longer than this, whatever a test does.
constexpr DWORD kLongestHoldMs = 10000;

class Gate {
public:
    Gate() : open_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}
    ~Gate() {
        let_through();
        CloseHandle(open_);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // An observer for a Script: holds back the calls for which `hold` is true.
    std::function<void(const vesperline::fake::Request&)> observer(
        std::function<bool(const vesperline::fake::Request&)> hold) {
        return [this, hold](const vesperline::fake::Request& request) {
            if (!closed_ || !hold(request)) return;
            ++held_;
            WaitForSingleObject(open_, kLongestHoldMs);
            --held_;
        };
    }
    void open() {
        closed_ = false;
        SetEvent(open_);
    }
    void close() {
        ResetEvent(open_);
        closed_ = true;
    }
    // Opens, and waits (a bounded time) until the calls held have been
    // answered and their workers are done with them.
    void let_through() {
        open();
        for (int waited = 0; held_ > 0 && waited < 1000; ++waited) Sleep(5);
        Sleep(50);
    }

private:
    HANDLE open_;
    std::atomic<bool> closed_{false};
    std::atomic<int> held_{0};
};

}  // namespace testing_support
