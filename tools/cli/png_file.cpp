#include "png_file.h"

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "tool_common.h"

namespace vexa_cli {

namespace {

// The heap of the scratch that the calling thread is writing with; a plain
// pointer, since a thread-local object with a destructor is not safe in these
// programs' threads.
thread_local HANDLE encoder_heap = nullptr;

void* encoder_allocate(size_t size) { return HeapAlloc(encoder_heap, 0, size); }
void* encoder_reallocate(void* block, size_t size) {
    return block ? HeapReAlloc(encoder_heap, 0, block, size) : encoder_allocate(size);
}
void encoder_release(void* block) {
    if (block) HeapFree(encoder_heap, 0, block);
}

}  // namespace

}  // namespace vexa_cli

#define STBIW_MALLOC(size) vexa_cli::encoder_allocate(size)
#define STBIW_REALLOC(block, size) vexa_cli::encoder_reallocate(block, size)
#define STBIW_FREE(block) vexa_cli::encoder_release(block)
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include "stb_image_write.h"

namespace vexa_cli {

namespace {

// Measured on 1280x720 simulator frames: stb's level changes little (2 to 8
// all about 42 ms a frame with its per-row choice of filter), while the
// "sub" filter on every row halves the time (about 20 ms) for files about
// 1.7 times as large. vexa watch needs the speed.
constexpr int kCompressionLevel = 2;
constexpr int kRowFilter = 1;  // sub
const bool kEncoderSet =
    (stbi_write_png_compression_level = kCompressionLevel, stbi_write_force_png_filter = kRowFilter, true);

}  // namespace

// The heap has no lock of its own, so two threads must not share a scratch. A failed HeapCreate
// leaves null, which encode_png reports as out of memory.
PngScratch::PngScratch() : heap_(HeapCreate(HEAP_NO_SERIALIZE, 0, 0)) {}

PngScratch::~PngScratch() {
    if (heap_) HeapDestroy(heap_);
}

vexa_tools::FileWrite write_png(PngScratch& scratch, const std::wstring& path, const uint8_t* pixels,
                                int32_t width, int32_t height, const PixelFormat& format,
                                vexa_tools::IfExists if_exists) {
    (void)kEncoderSet;
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t>& rgb = scratch.rgb_;
    vexa_tools::FileWrite out_of_memory;
    out_of_memory.message = "cannot encode " + vexa_tools::narrow(path) + ": out of memory";
    try {
        rgb.resize(count * 3);
    } catch (const std::bad_alloc&) {
        return out_of_memory;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* pixel = pixels + i * 4;
        rgb[i * 3] = pixel[format.red];
        rgb[i * 3 + 1] = pixel[format.green];
        rgb[i * 3 + 2] = pixel[format.blue];
    }
    // Without a heap of its own the scratch's encoder allocates nothing.
    if (!scratch.heap_) return out_of_memory;
    encoder_heap = scratch.heap_;
    int length = 0;
    auto release = [](unsigned char* block) { encoder_release(block); };
    std::unique_ptr<unsigned char, decltype(release)> png(
        stbi_write_png_to_mem(rgb.data(), width * 3, width, height, 3, &length), release);
    if (!png) return out_of_memory;
    return vexa_tools::write_file(path, png.get(), static_cast<size_t>(length), if_exists);
}

}  // namespace vexa_cli
