/*
 * Lends out a rectangle's earlier pixels and takes the new ones back, holding the lock only for
 * the bookkeeping. take() numbers each loan, and give_back() uses that number to settle which of
 * two overlapping copies of one rectangle stays, then pushes out old rectangles until the new one
 * fits.
 */
#include "connection/region_memory.h"

#include <algorithm>

namespace vesperline {

RegionMemory::Loan RegionMemory::take(const RectKey& key) {
    Loan loan;
    {
        std::lock_guard<std::mutex> hold(lock_);
        loan.sequence = ++next_sequence_;
        auto found = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.key == key; });
        if (found != held_.end()) {
            loan.pixels = std::move(found->pixels);
            loan.held = true;
            held_.erase(found);
            return loan;
        }
    }
    // Room for a rectangle it can never keep is not made.
    if (rect_bytes(key) <= kBytes) loan.pixels.resize(static_cast<size_t>(rect_bytes(key)));
    return loan;
}

void RegionMemory::give_back(const RectKey& key, Loan loan) {
    if (loan.pixels.size() != rect_bytes(key) || rect_bytes(key) > kBytes) return;
    // What is pushed out is freed after the lock is let go.
    std::vector<Held> dropped;
    std::lock_guard<std::mutex> hold(lock_);
    auto found = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.key == key; });
    if (found != held_.end()) {
        // If loans 5 and 6 of one key are both out and 6 comes back first, 5 is discarded here; in
        // the other order 6 replaces 5.
        if (found->sequence > loan.sequence) return;
        dropped.push_back(std::move(*found));
        held_.erase(found);
    }
    // Starts with the incoming pixels: 40 MiB held and 30 MiB coming make 70, above the limit of
    // 64, so the least recently returned goes.
    uint64_t total = rect_bytes(key);
    for (const Held& h : held_) total += h.pixels.size();
    while (!held_.empty() && (held_.size() >= kRectangles || total > kBytes)) {
        auto oldest = std::min_element(held_.begin(), held_.end(),
                                       [](const Held& a, const Held& b) { return a.used < b.used; });
        total -= oldest->pixels.size();
        dropped.push_back(std::move(*oldest));
        held_.erase(oldest);
    }
    held_.push_back(Held{key, std::move(loan.pixels), loan.sequence, ++clock_});
}

size_t RegionMemory::rectangles() {
    std::lock_guard<std::mutex> hold(lock_);
    return held_.size();
}

uint64_t RegionMemory::bytes() {
    std::lock_guard<std::mutex> hold(lock_);
    uint64_t total = 0;
    for (const Held& h : held_) total += h.pixels.size();
    return total;
}

}  // namespace vesperline
