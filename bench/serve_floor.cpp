// The floor of vexa serve's frame figure: whole captures of one instance
// through the DLL, loaded by name as vexa loads it, in a process of its own.
// Prints "capture WxH: median M us, p99 P us over N", then the same for a
// tap (a press and a release).
// Usage: serve_floor.exe INSTALL INDEX COUNT
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "vesperline_dll.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fputs("usage: serve_floor.exe INSTALL INDEX COUNT\n", stderr);
        return 2;
    }
    vexa_tools::VesperlineDll dll;
    if (!dll.loaded()) {
        std::fprintf(stderr, "serve_floor: %s\n", dll.failure.c_str());
        return 1;
    }
    const int32_t handle = dll.connect(argv[1], static_cast<int32_t>(std::wcstol(argv[2], nullptr, 10)));
    if (!handle) return 1;
    const long count = std::wcstol(argv[3], nullptr, 10);
    int32_t width = 0, height = 0;
    dll.capture_display(handle, 0, 0, &width, &height, nullptr);
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    std::vector<double> took;
    for (long i = 0; i < count; ++i) {
        const auto began = std::chrono::steady_clock::now();
        if (dll.capture_display(handle, 0, static_cast<int32_t>(pixels.size()), &width, &height,
                                pixels.data()) != RESULT_OK)
            return 1;
        took.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    std::sort(took.begin(), took.end());
    std::printf("capture %dx%d: median %.0f us, p99 %.0f us over %ld\n", width, height, took[took.size() / 2],
                took[took.size() * 99 / 100], count);
    took.clear();
    for (long i = 0; i < count; ++i) {
        const auto began = std::chrono::steady_clock::now();
        if (dll.input_event_touch_down(handle, 0, 100, 100) != RESULT_OK ||
            dll.input_event_touch_up(handle, 0) != RESULT_OK)
            return 1;
        took.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began).count());
    }
    std::sort(took.begin(), took.end());
    std::printf("tap: median %.0f us, p99 %.0f us over %ld\n", took[took.size() / 2],
                took[took.size() * 99 / 100], count);
    dll.disconnect(handle);
    return 0;
}
