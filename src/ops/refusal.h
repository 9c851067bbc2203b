// Why the last region call of a thread refused its arguments: a reason code
// (VEXA_REFUSED_*) and a sentence with the numbers involved. Each region
// call on a thread replaces what the one before it left.
#pragma once

#include <cstdint>

#include "ops/region_copy.h"
#include "vesperline.h"

namespace vesperline {

// Forgets the last refusal: the call about to run has refused nothing yet.
void clear_region_refusal();
// Notes a refusal of a pointer or of the wait's or search's fields.
void refuse_region_call(int32_t reason, const char* text);
// The same with a sentence made by printf's rules.
__attribute__((format(printf, 2, 3))) void refuse_region_call_with(int32_t reason, const char* format, ...);
// Notes the refusal of a plan for `region` of a frame_width x frame_height
// frame (a frame of 0 x 0 when it is not known yet) and a buffer of
// buffer_size bytes; `plan` holds the bytes needed when the buffer is short.
void refuse_region_plan(PlanProblem problem, const vexa_region& region, int32_t frame_width,
                        int32_t frame_height, int32_t buffer_size, const RegionPlan& plan);
// The reason of the last refusal on this thread, its sentence copied into
// `text` (cut to text_size - 1 bytes and always terminated).
int32_t last_region_refusal(char* text, int32_t text_size);

}  // namespace vesperline
