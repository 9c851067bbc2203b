// The image search's rows of places shared out among threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

namespace vesperline::search {

// Runs work(begin, end) over [0, rows) in chunks on up to `threads` threads,
// the calling one among them; a thread that cannot start leaves its share to
// the others. An exception in any chunk (work allocates) stops the chunks
// not yet begun and is thrown again on the calling thread once every thread
// has ended: none leaves a thread.
template <class Work>
void parallel_rows(int32_t threads, int32_t rows, const Work& work) {
    if (threads <= 1 || rows <= 1) {
        if (rows > 0) work(0, rows);
        return;
    }
    std::atomic<int32_t> next{0};
    std::exception_ptr failure;
    std::atomic_flag failed = ATOMIC_FLAG_INIT;
    const int32_t chunk = std::max<int32_t>(1, rows / (threads * 8));
    const auto run = [&]() noexcept {
        try {
            for (;;) {
                const int32_t begin = next.fetch_add(chunk);
                if (begin >= rows) return;
                work(begin, std::min(rows, begin + chunk));
            }
        } catch (...) {
            next = rows;
            if (!failed.test_and_set()) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(threads - 1));
    for (int32_t i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(run);
        } catch (...) {  // no thread, or no memory for one: the others do its share
            break;
        }
    }
    run();
    for (std::thread& helper : helpers) helper.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vesperline::search
