// The worker threads of calls with a deadline. Each keeps the module loaded
// while it lives, so unloading the library never takes its code from under a
// call that is still on its way back; an idle worker ends after a second,
// letting the module go as it exits.
#include <new>

#include "connection/call_deadline.h"
#include "platform/os.h"

namespace vesperline {

namespace {

struct WorkerStart {
    void (*loop)(void* pool);
    void* pool;
    HMODULE module;
};

DWORD WINAPI worker_entry(void* raw_start) {
    WorkerStart start = *static_cast<WorkerStart*>(raw_start);
    delete static_cast<WorkerStart*>(raw_start);
    start.loop(start.pool);
    os.free_library_and_exit_thread(start.module, 0);
    return 0;
}

bool start_worker(void (*loop)(void* pool), void* pool) {
    HMODULE module = nullptr;
    if (!os.get_module_handle_ex(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&worker_entry)), &module))
        return false;
    auto* start = new (std::nothrow) WorkerStart{loop, pool, module};
    HANDLE thread = start ? os.create_thread(nullptr, 0, worker_entry, start, 0, nullptr) : nullptr;
    if (!thread) {
        delete start;
        os.free_library(module);
        return false;
    }
    os.close_handle(thread);
    return true;
}

}  // namespace

WorkerPool& process_workers() {
    // Never destroyed: a worker may outlive the library's other objects at unload.
    static WorkerPool* const pool = new WorkerPool(WorkerHost{start_worker});
    return *pool;
}

}  // namespace vesperline
