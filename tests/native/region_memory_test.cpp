// A handle's change memory: what it gives back is the rectangle's own last
// pixels or nothing, it holds at most its rectangles and bytes (the one used
// least recently goes), and an older copy never replaces a later one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "connection/region_memory.h"

namespace vesperline {
namespace {

RectKey key(int32_t display, int32_t x = 0, int32_t width = 1, int32_t height = 1, int32_t frame = 100) {
    return RectKey{display, frame, frame, x, 0, width, height};
}

// A capture: borrows, "copies" by writing `value`, hands back; answers
// whether the memory held pixels, and which.
int32_t capture(RegionMemory& memory, const RectKey& k, uint8_t value) {
    RegionMemory::Loan loan = memory.take(k);
    EXPECT_EQ(loan.pixels.size(), rect_bytes(k));
    const int32_t seen = loan.held ? loan.pixels[0] : -1;
    std::fill(loan.pixels.begin(), loan.pixels.end(), value);
    memory.give_back(k, std::move(loan));
    return seen;
}

TEST(RegionMemory, GivesARectangleItsOwnPixelsAndForgetsTheLeastRecentlyUsedFirst) {
    RegionMemory memory;
    EXPECT_EQ(capture(memory, key(0), 1), -1);
    EXPECT_EQ(capture(memory, key(0), 2), 1);
    // Another display, place, size or frame size is another rectangle.
    EXPECT_EQ(capture(memory, key(1), 7), -1);
    EXPECT_EQ(capture(memory, key(0, 1), 7), -1);
    EXPECT_EQ(capture(memory, key(0, 0, 2), 7), -1);
    EXPECT_EQ(capture(memory, key(0, 0, 1, 1, 99), 7), -1);
    EXPECT_EQ(capture(memory, key(0), 3), 2);
    // Eight more rectangles: the first is forgotten, and says so.
    for (int32_t display = 10; display < 10 + int32_t(RegionMemory::kRectangles); ++display)
        capture(memory, key(display), 5);
    EXPECT_EQ(memory.rectangles(), RegionMemory::kRectangles);
    EXPECT_EQ(capture(memory, key(0), 4), -1);
    // The one used last is kept while others go.
    for (int32_t display = 100; display < 100 + int32_t(RegionMemory::kRectangles) - 1; ++display) {
        capture(memory, key(display), 5);
        EXPECT_EQ(capture(memory, key(0), 4), 4);
    }
}

TEST(RegionMemory, ManyDisplaysKeepItWithinItsBounds) {
    RegionMemory memory;
    for (int32_t display = 0; display < 1200; ++display) capture(memory, key(display), 1);
    EXPECT_EQ(memory.rectangles(), RegionMemory::kRectangles);
    EXPECT_EQ(memory.bytes(), RegionMemory::kRectangles * 4);
    // Large rectangles: never more bytes than its bound.
    for (int32_t display = 0; display < 20; ++display) capture(memory, key(display, 0, 2048, 2048, 4096), 1);
    EXPECT_LE(memory.bytes(), RegionMemory::kBytes);
    EXPECT_GE(memory.rectangles(), 3u);
    // One larger than the bound is never kept, nor given room.
    RegionMemory::Loan huge = memory.take(key(0, 0, 4097, 4096, 8192));
    EXPECT_FALSE(huge.held);
    EXPECT_TRUE(huge.pixels.empty());
}

TEST(RegionMemory, ARectangleOnLoanHasNothingToCompareAndTheLaterCopyIsKept) {
    RegionMemory memory;
    capture(memory, key(0), 1);
    RegionMemory::Loan first = memory.take(key(0));
    RegionMemory::Loan second = memory.take(key(0));
    EXPECT_TRUE(first.held);
    EXPECT_FALSE(second.held);  // on loan: unknown, not a comparison with something else
    first.pixels[0] = 2;
    second.pixels[0] = 3;
    // The later copy (second) handed back first; the older one does not replace it.
    memory.give_back(key(0), std::move(second));
    memory.give_back(key(0), std::move(first));
    EXPECT_EQ(capture(memory, key(0), 4), 3);
}

// Threads borrowing and handing back a few rectangles at once: what a
// borrower holds is the key's own (each writes its key's number), and the
// bounds hold throughout.
TEST(RegionMemory, ThreadsBorrowingAtOnceGetOnlyTheirRectanglesPixels) {
    RegionMemory memory;
    std::atomic<int> foreign{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const int32_t display = (t + i) % 12;
                RegionMemory::Loan loan = memory.take(key(display, 0, 4, 4));
                if (loan.held && loan.pixels[0] != display) ++foreign;
                std::fill(loan.pixels.begin(), loan.pixels.end(), static_cast<uint8_t>(display));
                memory.give_back(key(display, 0, 4, 4), std::move(loan));
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(foreign.load(), 0);
    EXPECT_LE(memory.rectangles(), RegionMemory::kRectangles);
}

}  // namespace
}  // namespace vesperline
