// Frames as PNG files: pixels of a PixelFormat, top row first, written as
// 8-bit RGB (an alpha byte is dropped), or as 8-bit grey for a format of one
// byte a pixel. Deflated with zlib.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pixel_format.h"
#include "tool_common.h"

namespace vexa_cli {

// What one writing thread keeps from frame to frame, on its own stack: a
// heap of its own for the encoder's blocks (under Wine, threads that share
// the process heap spend their time waiting for its lock), the deflate
// state, a row and the file's bytes.
class PngScratch {
public:
    PngScratch();
    ~PngScratch();
    PngScratch(const PngScratch&) = delete;
    PngScratch& operator=(const PngScratch&) = delete;

    // The file's bytes that the last encode_png made.
    const uint8_t* encoded() const;

private:
    friend size_t encode_png(PngScratch&, const uint8_t*, int32_t, int32_t, size_t, const PixelFormat&);
    friend vexa_tools::FileWrite write_png(PngScratch&, const std::wstring&, const uint8_t*, int32_t, int32_t,
                                           size_t, const PixelFormat&, vexa_tools::IfExists);
    HANDLE heap_;
    void* deflate_ = nullptr;  // zlib's z_stream, made at the first frame
    std::vector<uint8_t> row_;
    std::vector<uint8_t> file_;
};

// Encodes the frame into the scratch (`stride` as below); returns the file's
// size, its bytes at scratch.encoded(), or 0 when memory ran out.
size_t encode_png(PngScratch& scratch, const uint8_t* pixels, int32_t width, int32_t height, size_t stride,
                  const PixelFormat& format);

// Writes the frame to `path` whole or not at all (vexa_tools::write_file);
// `stride`: the bytes from one row to the next, 0 when rows follow each other
// without a gap. Threads may write at once, each with a scratch of its own.
vexa_tools::FileWrite write_png(PngScratch& scratch, const std::wstring& path, const uint8_t* pixels,
                                int32_t width, int32_t height, size_t stride, const PixelFormat& format,
                                vexa_tools::IfExists if_exists);

}  // namespace vexa_cli
