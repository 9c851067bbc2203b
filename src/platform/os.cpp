#include "platform/os.h"

namespace vesperline {

const OsCalls kSystemOsCalls = {
    ::CreateFileW,
    ::ReadFile,
    ::WriteFile,
    ::SetFilePointer,
    ::SetEndOfFile,
    ::CloseHandle,
    ::FindFirstFileW,
    ::FindNextFileW,
    ::FindClose,
    ::CreateFileMappingA,
    ::MapViewOfFile,
    ::UnmapViewOfFile,
    ::GetLastError,
    ::SetLastError,
    ::GetLocalTime,
    ::GetCurrentProcessId,
    ::OpenProcess,
    ::WaitForSingleObject,
    ::WaitForMultipleObjects,
    ::GetProcessTimes,
    ::CreateEventA,
    ::SetEvent,
    ::GetTickCount64,
    ::CreateThread,
    ::GetModuleHandleExW,
    ::FreeLibrary,
    ::FreeLibraryAndExitThread,
    ::RpcStringBindingComposeA,
    ::RpcBindingFromStringBindingA,
    ::RpcStringFreeA,
    ::RpcBindingReset,
    ::RpcBindingFree,
    ::I_RpcGetBuffer,
    ::I_RpcSendReceive,
    ::I_RpcFreeBuffer,
    ::OpenFileMappingA,
    ::VirtualQuery,
    ::GetFileType,
};

// Stays below kSystemOsCalls, which must be initialised before it is copied.
OsCalls os = kSystemOsCalls;

// The lookup finds only a module already loaded; a pinned one needs no FreeLibrary.
bool keep_rpc_runtime_loaded() {
    HMODULE runtime = nullptr;
    return os.get_module_handle_ex(GET_MODULE_HANDLE_EX_FLAG_PIN, L"rpcrt4.dll", &runtime) != FALSE;
}

}  // namespace vesperline
