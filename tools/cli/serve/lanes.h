// The workers that make vexa serve's calls into the library, a lane for each
// instance: input to an instance runs one request at a time, in the order the
// requests came, beside at most a few of its other calls (frames, waits,
// lookups); a request for an instance whose workers are all busy waits in
// that instance's queue. An instance that does not answer holds its own
// lane's workers alone, so the others' answers never wait for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace vexa_serve {

enum class Work {
    input,  // one at a time per instance, in order
    wait,   // a call that may take a worker for as long as a wait asks
    call,   // any other: a frame, a stream's frame, a lookup, the listing
};

// Whether a request was taken, or why not.
enum class Admitted { yes, queue_full, waits_full, no_worker };

class Lanes {
public:
    // The bounds of one lane, and of all of them.
    static constexpr int kCalls = 4;      // calls (and waits) at once, beside the input
    static constexpr int kWaits = 2;      // waits at once, or waiting to start
    static constexpr int kQueued = 32;    // requests waiting for a worker
    static constexpr int kThreads = 128;  // workers of every lane together
    // The lane of the requests that name no instance (the listing).
    static constexpr int32_t kGeneral = -1;
    // The lane of an instance's calls; an index that no instance can have
    // shares the lane of the requests that name none.
    static int32_t lane_of(int32_t index);

    Lanes();
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    // Runs `job` on a worker of the lane; `bounded` false for work that is
    // bounded elsewhere (a stream's next frame), which kQueued does not count.
    Admitted run(int32_t lane, Work kind, std::function<void()> job, bool bounded = true);

private:
    struct Job {
        Work kind;
        std::function<void()> run;
        bool bounded;
    };
    struct Lane {
        std::deque<Job> waiting;  // in the order they came
        int bounded_waiting = 0;
        bool input_running = false;
        int calls_running = 0;
        int waits = 0;  // running or waiting
        int threads = 0;
        int idle = 0;
        std::condition_variable wake;
    };
    static std::deque<Job>::iterator first_to_start(Lane& lane);
    static bool runnable(Lane& lane);
    void staff(Lane& lane);
    void serve(Lane& lane);
    std::mutex lock_;
    std::condition_variable ended_;
    std::map<int32_t, std::unique_ptr<Lane>> lanes_;
    int threads_ = 0;
    bool stopping_ = false;
};

}  // namespace vexa_serve
