// A client that loads the DLL, connects, captures, disconnects and unloads
// it, three times over, importing nothing of the RPC runtime itself (so that
// the DLL's unloading could take rpcrt4 with it). It prints a line a cycle
// and exits 0 when every cycle connected and captured.
#include <windows.h>

#include <cstdio>

#include "vesperline_dll.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    for (int cycle = 0; cycle < 3; ++cycle) {
        vexa_tools::VesperlineDll dll;
        if (!dll.loaded()) {
            std::printf("cycle %d: %s\n", cycle, dll.failure.c_str());
            return 3;
        }
        const int32_t handle = dll.connect(argv[1], 0);
        int32_t width = 0, height = 0;
        const int32_t captured =
            handle > 0 ? dll.capture_display(handle, 0, 0, &width, &height, nullptr) : -1;
        if (handle > 0) dll.disconnect(handle);
        FreeLibrary(dll.module);
        std::printf("cycle %d: handle %d, capture %d of %dx%d; rpcrt4 %s after the unload\n", cycle,
                    static_cast<int>(handle), static_cast<int>(captured), static_cast<int>(width),
                    static_cast<int>(height), GetModuleHandleW(L"rpcrt4.dll") ? "loaded" : "gone");
        std::fflush(stdout);
        if (handle <= 0 || captured != RESULT_OK) return 4;
    }
    return 0;
}
