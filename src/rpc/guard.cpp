#include "rpc/guard.h"

#include <windows.h>
#include <rpc.h>

// The import library has it; the header does not declare it.
extern "C" int __stdcall RpcExceptionFilter(unsigned long exception_code);

namespace vesperline {

bool rpc_filter_takes(unsigned long exception_code) {
    return RpcExceptionFilter(exception_code) == EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace vesperline
