// The image search's figures, natively: for each case a frame like a
// screen's with the template cut from it, the frame given as the library
// copies it out (blue, green, red bytes, or grey), made planes and searched
// for its best place, as vexa_find_image does after it lets go of the
// capture turn. Writes each frame and template into the folder given, with
// a line per case (name, sizes, channels, the place found, the median time
// in milliseconds), which bench/search_bench.py reads to time OpenCV on the
// same bytes.
// Usage: search_bench FOLDER [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ops/image_search.h"
#include "screen_frame.h"

using namespace vesperline;

namespace {

// Interleaved blue, green, red: a gradient, flat panels, textured patches
// and soft shapes, something like a screen's widgets.
constexpr screen_frame::Style kScreen{
    30,  40, 6, 12,
    120, 8,  6, {screen_frame::Kind::flat, screen_frame::Kind::textured, screen_frame::Kind::soft},
    3,   0};

std::vector<uint8_t> screen(int32_t width, int32_t height, uint32_t seed) {
    std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3);
    screen_frame::draw(width, height, 3, seed, kScreen, [&](int32_t x, int32_t y, int32_t c, uint8_t value) {
        bgr[(static_cast<size_t>(y) * width + x) * 3 + c] = value;
    });
    return bgr;
}

std::vector<uint8_t> grey_of(const std::vector<uint8_t>& bgr) {
    std::vector<uint8_t> grey(bgr.size() / 3);
    for (size_t i = 0; i < grey.size(); ++i)
        grey[i] =
            static_cast<uint8_t>((29 * bgr[i * 3] + 150 * bgr[i * 3 + 1] + 77 * bgr[i * 3 + 2] + 128) >> 8);
    return grey;
}

std::vector<uint8_t> cut(const std::vector<uint8_t>& image, int32_t width, int32_t channels, int32_t x0,
                         int32_t y0, int32_t w, int32_t h) {
    std::vector<uint8_t> out;
    for (int32_t y = y0; y < y0 + h; ++y) {
        const auto row = image.begin() + (static_cast<ptrdiff_t>(y) * width + x0) * channels;
        out.insert(out.end(), row, row + static_cast<ptrdiff_t>(w) * channels);
    }
    return out;
}

Planes planes_of(const std::vector<uint8_t>& interleaved, int32_t width, int32_t height, int32_t channels) {
    Planes p;
    p.width = width, p.height = height, p.channels = channels;
    p.bytes.resize(interleaved.size());
    const size_t pixels = static_cast<size_t>(width) * height;
    for (int32_t c = 0; c < channels; ++c)
        for (size_t i = 0; i < pixels; ++i) p.bytes[c * pixels + i] = interleaved[i * channels + c];
    return p;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::fprintf(stderr, "search_bench: cannot write %s\n", path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: search_bench FOLDER [RUNS]\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 21;
    const std::vector<uint8_t> frame = screen(1280, 720, 12345);
    struct Size {
        int32_t w, h;
    };
    struct Area {
        const char* name;
        int32_t x, y, w, h;
    };
    // A frame drawn another way, for templates that are nowhere in the first.
    const std::vector<uint8_t> other = screen(1280, 720, 777);
    const Area areas[] = {{"1280x720", 0, 0, 1280, 720}, {"320x180", 600, 300, 320, 180}};
    for (const bool absent : {false, true})
        for (const Area& area : areas)
            for (const Size size : {Size{64, 64}, Size{200, 100}})
                for (int32_t channels : {1, 3}) {
                    if (absent && (area.w != 1280 || size.w != 64)) continue;
                    const std::vector<uint8_t> whole = channels == 3 ? frame : grey_of(frame);
                    const std::vector<uint8_t> image =
                        cut(whole, 1280, channels, area.x, area.y, area.w, area.h);
                    // The template sits towards the area's lower right.
                    const int32_t tx = area.w - size.w - area.w / 7, ty = area.h - size.h - area.h / 9;
                    const std::vector<uint8_t> pattern =
                        absent ? cut(channels == 3 ? other : grey_of(other), 1280, channels, 400, 300, size.w,
                                     size.h)
                               : cut(image, area.w, channels, tx, ty, size.w, size.h);
                    const std::string name = std::to_string(size.w) + "x" + std::to_string(size.h) +
                                             (channels == 3 ? "-colour-" : "-grey-") +
                                             (absent ? "absent-" : "") + area.name;
                    write_file(folder + "/" + name + ".frame", image);
                    write_file(folder + "/" + name + ".template", pattern);

                    const Planes template_planes = planes_of(pattern, size.w, size.h, channels);
                    const int32_t threads =
                        search_threads(static_cast<int64_t>(area.w - size.w + 1) * (area.h - size.h + 1),
                                       static_cast<int64_t>(size.w) * size.h * channels);
                    std::vector<double> times;
                    SearchAnswer answer;
                    for (int run = 0; run < runs; ++run) {
                        const auto start = std::chrono::steady_clock::now();
                        const Planes image_planes = planes_of(image, area.w, area.h, channels);
                        answer = search_image(image_planes, template_planes, {}, 0.9, 0, threads);
                        times.push_back(std::chrono::duration<double, std::milli>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
                    }
                    std::sort(times.begin(), times.end());
                    std::printf("%s %d %d %d %d %d %d %d %.6f %.4f %d\n", name.c_str(), area.w, area.h,
                                size.w, size.h, channels, answer.best.x, answer.best.y, answer.best.score,
                                times[times.size() / 2], threads);
                    std::fflush(stdout);
                }
    return 0;
}
