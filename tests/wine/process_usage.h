// What a process holds, as the bench and the soak read it at start and end.
#pragma once

#include <cstddef>

namespace testing_support {

// The private bytes of this process. Wine leaves PrivateUsage at 0; there
// the pagefile usage (the same figure on Windows) stands in. 0 when the
// system tells neither.
size_t private_bytes();

// The handles this process holds. Wine's GetProcessHandleCount gives 0;
// there a probe of every small handle value stands in.
unsigned long handle_count();

// The threads of this process, as the system lists them; 0 when it cannot.
unsigned long thread_count();

// Threads and private bytes (in MiB) together, for a test's bounds on what a
// run leaves behind.
struct ThreadsAndMemory {
    long threads;
    double megabytes;
};
inline ThreadsAndMemory threads_and_memory() {
    return {static_cast<long>(thread_count()), static_cast<double>(private_bytes()) / (1 << 20)};
}

}  // namespace testing_support
