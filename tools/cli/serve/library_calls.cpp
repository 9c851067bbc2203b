#include "library_calls.h"

#include "metrics.h"
#include "request_values.h"

namespace vexa_serve {

using vesperline::Point;

namespace {

std::string at(Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

}  // namespace

Instances::Use connected(Instances& instances, int32_t index) {
    Instances::Use use = instances.use(index);
    if (use.connection()) return use;
    for (const InstanceFolder& folder : instances.list())
        if (folder.index == index)
            throw Refusal{503, "not_running",
                          "instance " + std::to_string(index) + " (" + folder.name +
                              ") does not answer: its emulator is not running"};
    throw Refusal{404, "no_instance", "the install directory has no instance " + std::to_string(index)};
}

Failure failure_of(const Instances::Use& use) {
    Failure failure;
    if (!use.functions().last_failure) return failure;
    char sentence[512] = {};
    failure.reason = use.functions().last_failure(sentence, static_cast<int32_t>(sizeof sentence));
    failure.sentence = sentence;
    return failure;
}

[[noreturn]] void library_failed(const Instances::Use& use, int32_t result, const std::string& function,
                                 const Failure& failure) {
    metrics().call_failed(use.index(), failure.reason);
    const std::string said = failure.sentence.empty() ? std::string() : " (" + failure.sentence + ")";
    switch (failure.reason) {
        case VEXA_FAILURE_GONE:
        case VEXA_FAILURE_NO_CONNECTION:
            use.lost();
            throw Refusal{503, "not_running",
                          function + " failed: the instance's emulator does not answer" + said};
        case VEXA_FAILURE_FRAME_TOO_LARGE:
            use.lost();
            throw Refusal{503, "not_running",
                          function + " failed: the display grew; connecting again" + said};
        case VEXA_FAILURE_TURN:
        case VEXA_FAILURE_SECTION_CHANGED:
            throw Refusal{503, "busy", function + " found the capture turn busy; try again" + said};
        case VEXA_FAILURE_SILENT:
        case VEXA_FAILURE_NOT_MADE:
            throw Refusal{504, "timed_out", function + " did not come back within the call deadline" + said};
        case VEXA_FAILURE_ARGUMENTS:
            throw Refusal{400, "bad_request", function + " refused its arguments" + said};
        case VEXA_FAILURE_REFUSED:
        case VEXA_FAILURE_RESOURCES:
            throw Refusal{502, "rejected", function + ": the instance rejected the request" + said};
    }
    // A library that does not tell why: by the result alone.
    switch (result) {
        case RESULT_RPC_FAILED:
        case RESULT_NO_CONNECTION:
            use.lost();
            throw Refusal{503, "not_running", function + " failed: the instance's emulator does not answer"};
        case RESULT_TIMED_OUT:
            throw Refusal{504, "timed_out", function + " did not come back within the call deadline"};
        case RESULT_INVALID_ARGUMENT:
            throw Refusal{400, "bad_request", function + " refused its arguments"};
        default:
            throw Refusal{502, "rejected", function + ": the instance rejected the request"};
    }
}

[[noreturn]] void library_failed(const Instances::Use& use, int32_t result, const std::string& function) {
    library_failed(use, result, function, failure_of(use));
}

Shown shown_display(const Instances::Use& use, int32_t display) {
    Shown shown;
    if (use.functions().display_geometry) {
        float rotation = 0.0f;
        shown.function = "vexa_display_geometry";
        shown.result =
            use.functions().display_geometry(use.handle(), display, &shown.width, &shown.height, &rotation);
        if (shown.result == RESULT_OK) shown.rotation = rotation;
    } else {
        shown.function = "vexa_capture_display";
        shown.result =
            use.functions().capture_display(use.handle(), display, 0, &shown.width, &shown.height, nullptr);
    }
    return shown;
}

namespace {

std::pair<int32_t, int32_t> display_size(const Instances::Use& use, int32_t display) {
    const Shown shown = shown_display(use, display);
    if (shown.result != RESULT_OK) library_failed(use, shown.result, shown.function);
    return {shown.width, shown.height};
}

}  // namespace

void refuse_off_display(const Instances::Use& use, int32_t display, const std::vector<Point>& points) {
    int32_t width = 0, height = 0;
    if (!use.known_size(display, width, height)) {
        std::tie(width, height) = display_size(use, display);
        use.note_size(display, width, height);
    }
    for (Point p : points)
        if (p.x >= width || p.y >= height)
            refuse("the point " + at(p) + " is outside display " + std::to_string(display) + ", which is " +
                   std::to_string(width) + "x" + std::to_string(height));
}

[[noreturn]] void region_refused(const Instances::Use& use, int32_t display) {
    char why[256] = {};
    if (use.functions().region_refusal)
        (void)use.functions().region_refusal(why, static_cast<int32_t>(sizeof why));
    refuse("display " + std::to_string(display) + ": " + (why[0] ? why : "the region was refused"));
}

// The buffer grows when a frame needs more, so that a steady frame size
// costs one call.
Captured capture(const Instances::Use& use, int32_t display, const vexa_region& region) {
    thread_local std::vector<uint8_t> buffer;
    Captured out;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int32_t result = use.functions().capture_region(
            use.handle(), display, &region, static_cast<int32_t>(buffer.size()), buffer.data(), &out.info);
        if (result == RESULT_OK) {
            out.pixels = buffer.data();
            return out;
        }
        if (result == RESULT_INVALID_ARGUMENT && out.info.bytes > static_cast<int32_t>(buffer.size())) {
            buffer.resize(static_cast<size_t>(out.info.bytes));
            continue;
        }
        if (result == RESULT_INVALID_ARGUMENT) region_refused(use, display);
        library_failed(use, result, "vexa_capture_region");
    }
    throw Refusal{503, "frame_changing", "the frame kept changing size; try again"};
}

}  // namespace vexa_serve
