// The pixel formats have one table, in vesperline.h: the library's copy, the
// C++ header and vexa agree with it.
#include <gtest/gtest.h>

#include <string>

#include "ops/region_copy.h"
#include "pixel_format.h"
#include "vesperline.hpp"

namespace {

// Checks that the five named formats have the same code and the same bytes per pixel wherever they
// are written down. The C header's code and its byte macro are the measure. The test walks the
// rows, compares both enums and both byte functions with them, and looks each name up in vexa's
// table. Codes that belong to no format must give 0 bytes.
struct Row {
    const char* name;
    int32_t code;
    vesperline::PixelFormat copy;
    vesperline::Format cpp;
};

const Row kRows[] = {
    {"bgra", VEXA_FORMAT_BGRA, vesperline::PixelFormat::bgra, vesperline::Format::bgra},
    {"rgba", VEXA_FORMAT_RGBA, vesperline::PixelFormat::rgba, vesperline::Format::rgba},
    {"bgr", VEXA_FORMAT_BGR, vesperline::PixelFormat::bgr, vesperline::Format::bgr},
    {"rgb", VEXA_FORMAT_RGB, vesperline::PixelFormat::rgb, vesperline::Format::rgb},
    {"grey", VEXA_FORMAT_GREY, vesperline::PixelFormat::grey, vesperline::Format::grey},
};

TEST(PixelFormats, TheCopyTheCppHeaderAndVexaReadTheCHeadersTable) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const int32_t bytes = VEXA_FORMAT_BYTES(row.code);
        EXPECT_GT(bytes, 0);
        EXPECT_EQ(static_cast<int32_t>(row.copy), row.code);
        EXPECT_EQ(static_cast<int32_t>(row.cpp), row.code);
        EXPECT_EQ(vesperline::pixel_bytes(row.code), bytes);
        EXPECT_EQ(vesperline::bytes_per_pixel(row.cpp), bytes);
        const vexa_cli::RegionFormat* vexa = vexa_cli::find_region_format(row.name);
        // Stops the test on a null result, since the next two lines read through the pointer.
        ASSERT_NE(vexa, nullptr);
        EXPECT_EQ(vexa->code, row.code);
        EXPECT_EQ(vexa->pixels.bytes, bytes);
    }
    // The loop found each row in vexa's table; equal sizes then rule out a further entry there
    // that kRows lacks.
    EXPECT_EQ(std::size(vexa_cli::kRegionFormats), std::size(kRows));
    for (int32_t none : {-1, 5, 1000}) {
        EXPECT_EQ(VEXA_FORMAT_BYTES(none), 0);
        EXPECT_EQ(vesperline::pixel_bytes(none), 0);
        EXPECT_EQ(vesperline::bytes_per_pixel(static_cast<vesperline::Format>(none)), 0);
    }
}

}  // namespace
