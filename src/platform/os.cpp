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
    ::GetLocalTime,
    ::GetCurrentProcessId,
    ::OpenProcess,
    ::WaitForSingleObject,
    ::CreateThread,
    ::GetModuleHandleExW,
    ::FreeLibrary,
    ::FreeLibraryAndExitThread,
    ::RpcStringBindingComposeA,
    ::RpcBindingFromStringBindingA,
    ::RpcStringFreeA,
    ::RpcBindingFree,
    ::I_RpcGetBuffer,
    ::I_RpcSendReceive,
    ::I_RpcFreeBuffer,
    ::OpenFileMappingA,
    ::VirtualQuery,
};

OsCalls os = kSystemOsCalls;

}  // namespace vesperline
