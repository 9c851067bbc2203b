// vexa serve's encoders on the simulator's frames, in this thread, against a
// plain copy of the same bytes (what a raw answer costs): libjpeg-turbo's
// JPEG of an RGB frame at the stream's quality, 80, and zstd of a raw BGRA
// frame. The frames are captured through the DLL first (the picture moves at
// each capture) and encoded in turn. Prints
//   jpeg WxH q80: median M ms, CPU C ms a frame, B bytes; copy: median F ms
//   zstd WxH bgra: median M ms, CPU C ms a frame, B bytes of R; copy: median F ms
// Usage: serve_encode.exe INSTALL INDEX COUNT
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "content_encoding.h"
#include "jpeg.h"
#include "vesperline_dll.h"

namespace {

constexpr int kFrames = 8;

double thread_cpu_ms() {
    FILETIME created, exited, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& t) {
        return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;
}

struct Timing {
    double median_ms = 0, cpu_ms = 0;
};

// `work(i)` COUNT times: the median of each run's time and the thread's CPU
// time a run.
Timing timed(long count, const std::function<void(long)>& work) {
    std::vector<double> took;
    const double cpu_before = thread_cpu_ms();
    for (long i = 0; i < count; ++i) {
        const auto began = std::chrono::steady_clock::now();
        work(i);
        took.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    Timing t;
    t.cpu_ms = (thread_cpu_ms() - cpu_before) / static_cast<double>(count);
    std::sort(took.begin(), took.end());
    t.median_ms = took[took.size() / 2];
    return t;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        std::fputs("usage: serve_encode.exe INSTALL INDEX COUNT\n", stderr);
        return 2;
    }
    vexa_tools::VesperlineDll dll;
    if (!dll.loaded()) {
        std::fprintf(stderr, "serve_encode: %s\n", dll.failure.c_str());
        return 1;
    }
    const int32_t handle = dll.connect(argv[1], static_cast<int32_t>(std::wcstol(argv[2], nullptr, 10)));
    if (!handle) return 1;
    const long count = std::max(1L, std::wcstol(argv[3], nullptr, 10));

    // kFrames frames in each form, as the server captures them.
    std::vector<std::vector<uint8_t>> rgb(kFrames), bgra(kFrames);
    vexa_region_info info{};
    for (int form = 0; form < 2; ++form) {
        for (auto& frame : form == 0 ? rgb : bgra) {
            vexa_region region{};
            region.format = form == 0 ? VEXA_FORMAT_RGB : VEXA_FORMAT_BGRA;
            region.scale = 1;
            frame.resize(1280 * 720 * 4);
            if (dll.capture_region(handle, 0, &region, static_cast<int32_t>(frame.size()), frame.data(),
                                   &info) != RESULT_OK)
                return 1;
            frame.resize(static_cast<size_t>(info.bytes));
        }
    }
    dll.disconnect(handle);
    const int32_t width = info.width, height = info.height;

    std::string out, copy;
    size_t bytes = 0;
    const Timing jpeg = timed(count, [&](long i) {
        out.clear();
        if (!vexa_serve::append_jpeg(rgb[i % kFrames].data(), width, height, 80, out)) std::exit(1);
        bytes += out.size();
    });
    const size_t jpeg_bytes = bytes / static_cast<size_t>(count);
    const Timing jpeg_copy = timed(count, [&](long i) {
        copy.assign(reinterpret_cast<const char*>(rgb[i % kFrames].data()), rgb[i % kFrames].size());
    });
    std::printf("jpeg %dx%d q80: median %.2f ms, CPU %.2f ms a frame, %zu bytes; copy: median %.2f ms\n",
                width, height, jpeg.median_ms, jpeg.cpu_ms, jpeg_bytes, jpeg_copy.median_ms);

    bytes = 0;
    const Timing zstd = timed(count, [&](long i) {
        out.clear();
        if (!vexa_serve::append_zstd(bgra[i % kFrames].data(), bgra[i % kFrames].size(), out)) std::exit(1);
        bytes += out.size();
    });
    const size_t zstd_bytes = bytes / static_cast<size_t>(count);
    const Timing zstd_copy = timed(count, [&](long i) {
        copy.assign(reinterpret_cast<const char*>(bgra[i % kFrames].data()), bgra[i % kFrames].size());
    });
    std::printf(
        "zstd %dx%d bgra: median %.2f ms, CPU %.2f ms a frame, %zu bytes of %zu; copy: median %.2f ms\n",
        width, height, zstd.median_ms, zstd.cpu_ms, zstd_bytes, bgra[0].size(), zstd_copy.median_ms);
    return 0;
}
