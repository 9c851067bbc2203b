// The one table through which the library reaches Windows. Tests swap
// entries to make a call fail (a mapping that cannot be created, a file that
// will not open, a binding that cannot be made).
#pragma once

#include <windows.h>
#include <rpc.h>
#include <rpcdcep.h>

namespace vesperline {

struct OsCalls {
    decltype(&::CreateFileW) create_file;
    decltype(&::ReadFile) read_file;
    decltype(&::WriteFile) write_file;
    decltype(&::SetFilePointer) set_file_pointer;
    decltype(&::SetEndOfFile) set_end_of_file;
    decltype(&::CloseHandle) close_handle;
    decltype(&::FindFirstFileW) find_first_file;
    decltype(&::FindNextFileW) find_next_file;
    decltype(&::FindClose) find_close;
    decltype(&::CreateFileMappingA) create_file_mapping;
    decltype(&::MapViewOfFile) map_view_of_file;
    decltype(&::UnmapViewOfFile) unmap_view_of_file;
    decltype(&::GetLastError) get_last_error;
    decltype(&::SetLastError) set_last_error;
    decltype(&::GetLocalTime) get_local_time;
    decltype(&::GetCurrentProcessId) get_current_process_id;
    decltype(&::OpenProcess) open_process;
    decltype(&::WaitForSingleObject) wait_for_single_object;
    decltype(&::WaitForMultipleObjects) wait_for_multiple_objects;
    decltype(&::GetProcessTimes) get_process_times;
    decltype(&::CreateEventA) create_event;
    decltype(&::SetEvent) set_event;
    decltype(&::GetTickCount64) get_tick_count64;
    decltype(&::CreateThread) create_thread;
    decltype(&::GetModuleHandleExW) get_module_handle_ex;
    decltype(&::FreeLibrary) free_library;
    decltype(&::FreeLibraryAndExitThread) free_library_and_exit_thread;
    decltype(&::RpcStringBindingComposeA) rpc_string_binding_compose;
    decltype(&::RpcBindingFromStringBindingA) rpc_binding_from_string_binding;
    decltype(&::RpcStringFreeA) rpc_string_free;
    decltype(&::RpcBindingReset) rpc_binding_reset;
    decltype(&::RpcBindingFree) rpc_binding_free;
    decltype(&::I_RpcGetBuffer) rpc_get_buffer;
    decltype(&::I_RpcSendReceive) rpc_send_receive;
    decltype(&::I_RpcFreeBuffer) rpc_free_buffer;
    decltype(&::OpenFileMappingA) open_file_mapping;
    decltype(&::VirtualQuery) virtual_query;
    decltype(&::GetFileType) get_file_type;
};

extern OsCalls os;
extern const OsCalls kSystemOsCalls;

// Pins the RPC runtime in the process: once this library has been loaded,
// rpcrt4 stays until the process ends, whatever unloads this library. (Under
// Wine an rpcrt4 unloaded with this library and loaded again with it hangs
// its first connect.) False when the system refused.
bool keep_rpc_runtime_loaded();

// A handle opened through the table, closed through its entry `Close` when
// the scope ends, however it ends (an allocation that throws between the open
// and the close leaks nothing).
template <auto OsCalls::*Close>
class ScopedHandle {
public:
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) (os.*Close)(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

using ScopedFile = ScopedHandle<&OsCalls::close_handle>;
using ScopedFind = ScopedHandle<&OsCalls::find_close>;

}  // namespace vesperline
