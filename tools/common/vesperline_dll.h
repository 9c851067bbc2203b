// The vesperline DLL of this program's bitness, loaded by name at run time
// (from the program's folder or the PATH) as any client loads it, with all
// its functions. Header-only: vexa and the Windows tests share it.
#pragma once

#include <windows.h>

#include <string>

#include "vesperline.hpp"

namespace vexa_tools {

// vesperline_32.dll in a 32-bit process, vesperline_64.dll in a 64-bit one,
// as the build names it.
inline const wchar_t* vesperline_dll_name() { return L"" VESPERLINE_DLL_NAME; }

struct VesperlineDll : vesperline::Functions {
    HMODULE module = nullptr;
    // Empty when the DLL loaded and every function was found; otherwise what
    // failed, with the system's error code.
    std::string failure;
    // LoadLibraryW's error code when the DLL did not load; 0 otherwise.
    DWORD load_error = 0;

    VesperlineDll() {
        module = LoadLibraryW(vesperline_dll_name());
        if (!module) {
            load_error = GetLastError();
            failure = "LoadLibraryW error " + std::to_string(load_error);
            return;
        }
#define VESPERLINE_BIND(name)                                                                                \
    name = reinterpret_cast<decltype(name)>(reinterpret_cast<void*>(GetProcAddress(module, "vexa_" #name))); \
    if (!name && failure.empty()) failure = "it has no vexa_" #name;
        VESPERLINE_FUNCTIONS(VESPERLINE_BIND)
#undef VESPERLINE_BIND
    }
    bool loaded() const { return failure.empty(); }
};

}  // namespace vexa_tools
