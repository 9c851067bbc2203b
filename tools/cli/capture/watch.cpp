#include "watch.h"

#include <windows.h>

#include <io.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "call_guard.h"
#include "exit_codes.h"
#include "tool_common.h"

namespace vexa_cli {

namespace {

using Clock = std::chrono::steady_clock;
using vexa_tools::narrow;

// The rate is judged once the watch has run this long; it is kept while it
// is at least this share of the rate asked for.
constexpr std::chrono::seconds kRateJudgedAfter{1};
constexpr double kKeptShare = 0.95;

bool progress_open = false;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

// Frames captured and waiting to be written, and the workers that write
// them. A fixed set of frame buffers goes round: the capture takes a free
// one (waiting when every buffer is still being written), a worker gives it
// back once its file is written.
class FramePool {
public:
    FramePool(const WatchRequest& request, size_t workers) : request_(request), buffers_(workers * 2) {
        for (vesperline::Frame& frame : buffers_) free_.push_back(&frame);
        for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    }
    ~FramePool() { finish(); }

    // A free frame buffer, or null once a file has failed.
    vesperline::Frame* take() {
        std::unique_lock<std::mutex> lock(lock_);
        changed_.wait(lock, [&] { return !free_.empty() || !failure_.empty(); });
        if (!failure_.empty()) return nullptr;
        vesperline::Frame* frame = free_.front();
        free_.pop_front();
        return frame;
    }
    void give(vesperline::Frame* frame) {
        std::lock_guard<std::mutex> lock(lock_);
        free_.push_front(frame);
        changed_.notify_all();
    }
    void submit(vesperline::Frame* frame, int32_t number) {
        std::lock_guard<std::mutex> lock(lock_);
        queued_.push_back({frame, number});
        changed_.notify_all();
    }
    // Waits until every queued frame is written and the workers have ended.
    void finish() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            closing_ = true;
            changed_.notify_all();
        }
        for (std::thread& worker : workers_)
            if (worker.joinable()) worker.join();
    }
    // Gives every free buffer room for `bytes`, so that no first capture into
    // one asks for the size again. Buffers there is no memory for are left
    // out: fewer frames wait for their files, at the same rate while the
    // workers keep up.
    void reserve(size_t bytes) {
        std::lock_guard<std::mutex> lock(lock_);
        for (auto frame = free_.begin(); frame != free_.end(); ++frame) {
            try {
                (*frame)->reserve(bytes);
            } catch (const std::bad_alloc&) {
                free_.erase(frame, free_.end());
                return;
            }
        }
    }
    int32_t written() const {
        std::lock_guard<std::mutex> lock(lock_);
        return written_;
    }
    std::string failure() const {
        std::lock_guard<std::mutex> lock(lock_);
        return failure_;
    }

private:
    struct Job {
        vesperline::Frame* frame;
        int32_t number;
    };

    void work() {
        PngScratch scratch;
        std::unique_lock<std::mutex> lock(lock_);
        for (;;) {
            changed_.wait(lock, [&] { return !queued_.empty() || closing_; });
            if (queued_.empty()) return;
            Job job = queued_.front();
            queued_.pop_front();
            lock.unlock();
            wchar_t name[32];
            std::swprintf(name, 32, L"\\frame-%06d.png", job.number);
            const vesperline::Frame& f = *job.frame;
            const vexa_tools::IfExists if_exists =
                request_.force ? vexa_tools::IfExists::replace : vexa_tools::IfExists::refuse;
            vexa_tools::FileWrite done = write_png(scratch, request_.folder + name, f.data(), f.width(),
                                                   f.height(), 0, *request_.format, if_exists);
            if (done.taken)
                done.message =
                    "another program is writing frames into " + narrow(request_.folder) + " too (" +
                    narrow(name + 1) +
                    " appeared while this watch ran); stopped: give each watch a folder of its own, or "
                    "pass --force to write over the frames";
            lock.lock();
            if (done.done())
                ++written_;
            else if (failure_.empty())
                failure_ = done.message;
            free_.push_front(job.frame);
            changed_.notify_all();
        }
    }

    const WatchRequest& request_;
    std::vector<vesperline::Frame> buffers_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<vesperline::Frame*> free_;
    std::deque<Job> queued_;
    std::vector<std::thread> workers_;
    bool closing_ = false;
    int32_t written_ = 0;
    std::string failure_;
};

// One worker for each processor the process may run on: the capture takes
// little of one, and more workers than processors only take turns (8 on 2
// were slower than 2).
size_t worker_count() {
    DWORD_PTR process = 0, system = 0;
    size_t processors = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process; process &= process - 1) ++processors;
    if (processors == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        processors = info.dwNumberOfProcessors;
    }
    return std::clamp<size_t>(processors, 1, 8);
}

void prepare_folder(const WatchRequest& request) {
    const std::string folder = narrow(request.folder);
    if (!CreateDirectoryW(request.folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        vexa_tools::fail(kFailed, "cannot create the folder " + folder + ": " +
                                      vexa_tools::system_message(GetLastError()));
    const DWORD attributes = GetFileAttributesW(request.folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        vexa_tools::fail(kFailed, "-o " + folder + " is a file, not a folder for the frames");
    if (request.force) return;
    WIN32_FIND_DATAW entry;
    HANDLE found = FindFirstFileW((request.folder + L"\\frame-*.png").c_str(), &entry);
    if (found == INVALID_HANDLE_VALUE) return;
    FindClose(found);
    vexa_tools::fail(kFailed, folder + " already holds frames (" + narrow(entry.cFileName) +
                                  "); choose another folder, or pass --force to write over them");
}

void show_progress(int32_t frames, const vesperline::Frame& frame, const std::string& folder, double rate) {
    static const bool on_terminal = _isatty(_fileno(stderr)) != 0;
    if (!on_terminal) return;
    std::fprintf(stderr, "\rvexa: %d frame%s of %dx%d into %s (%s fps)   ", frames, frames == 1 ? "" : "s",
                 frame.width(), frame.height(), folder.c_str(), format_rate(rate).c_str());
    std::fflush(stderr);
    progress_open = true;
}

// Said once; the rate achieved is the last line's, from the whole watch.
void say_behind(int32_t fps) {
    end_progress_line();
    std::fprintf(stderr, "vexa: cannot keep %d fps; the last line gives the rate achieved\n", fps);
    std::fflush(stderr);
}

}  // namespace

void end_progress_line() {
    if (!progress_open) return;
    std::fputs("\n", stderr);
    std::fflush(stderr);
    progress_open = false;
}

std::string format_rate(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", rate);
    return text;
}

std::string format_seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", seconds);
    return text;
}

WatchOutcome watch(const vesperline::Connection& connection, int32_t display, const WatchRequest& request) {
    prepare_folder(request);
    const std::string folder = narrow(request.folder);
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / request.fps));
    FramePool pool(request, worker_count());
    const Clock::time_point start = Clock::now();
    // `last`: when the latest capture began. The rate is that of the
    // captures' beginnings, which the schedule sets; how long a capture
    // takes counts only when it makes the next one late.
    Clock::time_point next = start, last = start;
    bool said_behind = false;
    int32_t captured = 0;
    while (!interrupted() && (!request.count || captured < *request.count)) {
        vesperline::Frame* frame = pool.take();
        if (!frame) break;
        last = Clock::now();
        try {
            connection.capture(*frame, display);
        } catch (...) {
            pool.give(frame);
            // A capture that failed after Ctrl-C ends the watch as Ctrl-C does.
            if (interrupted()) break;
            throw;
        }
        if (captured == 0) pool.reserve(frame->size());
        pool.submit(frame, ++captured);
        double rate = captured > 1 ? (captured - 1) / seconds_between(start, last) : 0.0;
        show_progress(captured, *frame, folder, rate);
        if (request.count && captured == *request.count) break;
        next += period;
        // More than a period late: go on from now rather than rush to catch
        // up with a burst of captures.
        const Clock::time_point now = Clock::now();
        if (now > next + period) next = now;
        if (!said_behind && last - start >= kRateJudgedAfter && rate < kKeptShare * request.fps) {
            say_behind(request.fps);
            said_behind = true;
        }
        std::this_thread::sleep_until(next);
    }
    pool.finish();
    end_progress_line();
    std::string failure = pool.failure();
    if (!failure.empty()) vexa_tools::fail(kFailed, failure);
    WatchOutcome outcome;
    outcome.interrupted = interrupted();
    outcome.frames = pool.written();
    outcome.seconds = seconds_between(start, Clock::now());
    outcome.rate = captured > 1 ? (captured - 1) / seconds_between(start, last) : 0.0;
    if (!said_behind && captured > 1 && outcome.rate < kKeptShare * request.fps) say_behind(request.fps);
    return outcome;
}

}  // namespace vexa_cli
