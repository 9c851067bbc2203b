// The soak's checks of what a capture, region capture or wait wrote, and
// the regions and waits it asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "frame_mark.h"
#include "soak_shared.h"
#include "vesperline.h"

namespace soak {

// A thread's buffer for region captures, of `bytes`, filled with 0xEE.
std::vector<uint8_t>& region_room(size_t bytes);

// The checks of a region capture that succeeded on a frame of frame_width x
// frame_height: the sizes the region asks for, nothing written past its
// bytes, a change box inside the rectangle, and one mark of the display in
// every row (for a region that carries it).
long check_region(const vexa_region& region, const vexa_region_info& info, const std::vector<uint8_t>& out,
                  int32_t display, bool marked, int32_t frame_width, int32_t frame_height);

// The checks of a wait that answered RESULT_OK, before those of its last capture.
long check_wait(const vexa_wait& wait, const vexa_region_info& info, bool marked);

// The checks of a whole frame that a capture answered: drawn (alpha 255)
// and of one drawing of the display asked for.
long check_frame(const std::vector<uint8_t>& pixels, int32_t width, int32_t height, int32_t display);

// A short wait: for a change (the mark changes at every frame, so a marked
// region changes at its second capture) or to settle.
vexa_wait pick_wait(Random& random);

// A region of the 540x960 frame to capture: one that reaches the right edge
// at scale 1 in a format that keeps the mark (`marked`), or any rectangle,
// format and scale.
vexa_region pick_region(Random& random, bool& marked);

// The whole frame, whatever its size, in a format that keeps the mark.
vexa_region whole_frame_region(Random& random);

}  // namespace soak
