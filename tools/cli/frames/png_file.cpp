#include "png_file.h"

#include <windows.h>

#include <zlib.h>

#include <cstring>
#include <new>

#include "tool_common.h"

namespace vexa_cli {

namespace {

// zlib's level 1 with the "sub" filter on every row: faster than stb's
// encoder at its level 2 (watch at 1920x1080 on 2 processors:
// 60 fps against 47); higher levels cost more time than vexa watch can spare.
constexpr int kLevel = 1;
constexpr uint8_t kSubFilter = 1;

voidpf heap_allocate(voidpf heap, uInt items, uInt size) {
    return HeapAlloc(static_cast<HANDLE>(heap), 0, static_cast<SIZE_T>(items) * size);
}
void heap_free(voidpf heap, voidpf block) { HeapFree(static_cast<HANDLE>(heap), 0, block); }

void put_u32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    out[at] = static_cast<uint8_t>(value >> 24);
    out[at + 1] = static_cast<uint8_t>(value >> 16);
    out[at + 2] = static_cast<uint8_t>(value >> 8);
    out[at + 3] = static_cast<uint8_t>(value);
}

// A chunk of `length` data bytes that the caller has written at `at` + 8;
// fills its length, type and CRC (which needs room for 4 more bytes).
void close_chunk(std::vector<uint8_t>& out, size_t at, const char* type, size_t length) {
    put_u32(out, at, static_cast<uint32_t>(length));
    std::memcpy(&out[at + 4], type, 4);
    put_u32(out, at + 8 + length,
            static_cast<uint32_t>(crc32(0, &out[at + 4], static_cast<uInt>(length + 4))));
}

}  // namespace

PngScratch::PngScratch() : heap_(HeapCreate(HEAP_NO_SERIALIZE, 0, 0)) {}

PngScratch::~PngScratch() {
    if (deflate_) {
        deflateEnd(static_cast<z_stream*>(deflate_));
        delete static_cast<z_stream*>(deflate_);
    }
    if (heap_) HeapDestroy(heap_);
}

size_t encode_png(PngScratch& scratch, const uint8_t* pixels, int32_t width, int32_t height, size_t stride,
                  const PixelFormat& format) {
    const size_t out_of_memory = 0;
    if (!scratch.heap_) return out_of_memory;
    const bool grey = format.bytes == 1;
    const size_t channels = grey ? 1 : 3;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    if (stride == 0) stride = w * static_cast<size_t>(format.bytes);
    const size_t row_bytes = 1 + w * channels;
    if (!scratch.deflate_) {
        z_stream* stream = new (std::nothrow) z_stream{};
        if (!stream) return out_of_memory;
        stream->zalloc = heap_allocate;
        stream->zfree = heap_free;
        stream->opaque = scratch.heap_;
        if (deflateInit(stream, kLevel) != Z_OK) {
            delete stream;
            return out_of_memory;
        }
        scratch.deflate_ = stream;
    }
    z_stream& z = *static_cast<z_stream*>(scratch.deflate_);
    deflateReset(&z);
    // Signature, IHDR (13 bytes), IDAT around the deflated rows, IEND.
    const size_t header = 8 + 25, idat = header + 8;
    const uLong bound = deflateBound(&z, static_cast<uLong>(row_bytes * h));
    std::vector<uint8_t>& out = scratch.file_;
    try {
        scratch.row_.resize(row_bytes);
        out.resize(idat + bound + 4 + 12);
    } catch (const std::bad_alloc&) {
        return out_of_memory;
    }
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::memcpy(out.data(), kSignature, 8);
    put_u32(out, 16, static_cast<uint32_t>(width));
    put_u32(out, 20, static_cast<uint32_t>(height));
    const uint8_t ihdr_rest[5] = {8, static_cast<uint8_t>(grey ? 0 : 2), 0, 0, 0};
    std::memcpy(&out[24], ihdr_rest, 5);
    close_chunk(out, 8, "IHDR", 13);

    z.next_out = &out[idat];
    z.avail_out = static_cast<uInt>(bound);
    uint8_t* row = scratch.row_.data();
    row[0] = kSubFilter;
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* source = pixels + y * stride;
        uint8_t* target = row + 1;
        if (grey) {
            std::memcpy(target, source, w);
        } else {
            const size_t step = static_cast<size_t>(format.bytes);
            for (size_t x = 0; x < w; ++x, source += step, target += 3) {
                target[0] = source[format.red];
                target[1] = source[format.green];
                target[2] = source[format.blue];
            }
        }
        // Each byte less the one a pixel to its left, from the right.
        for (size_t i = row_bytes - 1; i > channels; --i)
            row[i] = static_cast<uint8_t>(row[i] - row[i - channels]);
        z.next_in = row;
        z.avail_in = static_cast<uInt>(row_bytes);
        const bool last = y + 1 == h;
        const int done = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
        if (done == Z_STREAM_ERROR || (last && done != Z_STREAM_END)) return out_of_memory;
    }
    if (h == 0 && deflate(&z, Z_FINISH) != Z_STREAM_END) return out_of_memory;
    const size_t deflated = z.total_out;
    close_chunk(out, header, "IDAT", deflated);
    const size_t end = idat + deflated + 4;
    close_chunk(out, end, "IEND", 0);
    return end + 12;
}

vexa_tools::FileWrite write_png(PngScratch& scratch, const std::wstring& path, const uint8_t* pixels,
                                int32_t width, int32_t height, size_t stride, const PixelFormat& format,
                                vexa_tools::IfExists if_exists) {
    const size_t size = encode_png(scratch, pixels, width, height, stride, format);
    if (size == 0) {
        vexa_tools::FileWrite out_of_memory;
        out_of_memory.message = "cannot encode " + vexa_tools::narrow(path) + ": out of memory";
        return out_of_memory;
    }
    return vexa_tools::write_file(path, scratch.file_.data(), size, if_exists);
}

const uint8_t* PngScratch::encoded() const { return file_.data(); }

}  // namespace vexa_cli
