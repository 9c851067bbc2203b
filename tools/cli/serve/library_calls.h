// vexa serve's calls into the library for an instance, and their failures
// as answers: the connection (or why there is none), the display's size, a
// region captured into the worker's buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "instances.h"
#include "vesperline.hpp"

namespace vexa_serve {

// The instance's connection, or why there is none: no such folder (404) or
// an emulator that does not answer (503).
Instances::Use connected(Instances& instances, int32_t index);

// The library's reason for the calling thread's last failure, and its sentence.
struct Failure {
    int32_t reason = VEXA_FAILURE_NONE;
    std::string sentence;
};

Failure failure_of(const Instances::Use& use);

// A library failure as the answer, told by the library's reason: the
// instance's emulator gone (the next request connects anew), a frame that no
// longer fits (the same), the capture turn busy, the call past its deadline
// or not made, the request rejected or its arguments refused. The reason and
// its sentence are the calling thread's, read right after the failed call.
[[noreturn]] void library_failed(const Instances::Use& use, int32_t result, const std::string& function,
                                 const Failure& failure);
[[noreturn]] void library_failed(const Instances::Use& use, int32_t result, const std::string& function);

// The display as the renderer answers it now: by vexa_display_geometry, or,
// from a library without it, by a capture that copies nothing, which tells
// no rotation.
struct Shown {
    int32_t result = RESULT_OK;
    const char* function;
    int32_t width = 0, height = 0;
    std::optional<float> rotation;
};

Shown shown_display(const Instances::Use& use, int32_t display);

// Refused when a point is outside the display, whose size is asked once a
// burst of input.
void refuse_off_display(const Instances::Use& use, int32_t display,
                        const std::vector<vesperline::Point>& points);

// The region capture that every frame, stream frame and wait makes, into a
// buffer of the worker thread's own; refused, or the library's failure.
struct Captured {
    vexa_region_info info{};
    const uint8_t* pixels = nullptr;
};

Captured capture(const Instances::Use& use, int32_t display, const vexa_region& region);

// A region call this thread made was refused: the library's sentence on why
// ("region 0,0 3x3 is empty at scale 4"), which names the numbers.
[[noreturn]] void region_refused(const Instances::Use& use, int32_t display);

}  // namespace vexa_serve
