#include "ops/image_find.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "ops/capture.h"
#include "ops/refusal.h"
#include "ops/region_copy.h"
#include "ops/search_planes.h"
#include "platform/caller_memory.h"
#include "platform/print.h"

namespace vesperline {

static_assert(kLargestTemplatePixels == VEXA_IMAGE_LARGEST_PIXELS);

namespace {

Rect rect_of(const vexa_region& region) { return {region.x, region.y, region.width, region.height}; }

int32_t clamped(uint64_t bytes) {
    return static_cast<int32_t>(std::min<uint64_t>(bytes, std::numeric_limits<int32_t>::max()));
}

// All the guarded copy touches: plain pointers and values, made ready
// outside the guard.
struct GuardedFindCopy {
    RegionPlan searched;  // the rectangle at its scale, in the search's format, into `out`
    RegionPlan asked;     // the caller's copy into `pixels`, when asked
    int32_t frame_width;
    uint8_t* out;
    uint8_t* pixels;  // null: no copy for the caller
    bool copied;
};
static_assert(std::is_trivially_copyable_v<GuardedFindCopy> &&
                  std::is_trivially_destructible_v<GuardedFindCopy>,
              "the guarded copy holds nothing with a destructor");

struct FindJob {
    const SearchRequest& request;
    int32_t format;             // the search's: grey, or blue green red
    std::vector<uint8_t>& out;  // room for the searched pixels in that format
    PlanProblem problem = PlanProblem::none;
    bool asked_problem = false;  // the problem is the caller's copy's
    bool larger = false;
    bool empty_frame = false;
    GuardedFindCopy guarded{};
};

// Outside the guard, with the frame held: plans the two copies.
int32_t prepare_copies(void* context, int32_t width, int32_t height) {
    FindJob& job = *static_cast<FindJob*>(context);
    const vexa_search& search = job.request.search;
    if (width == 0 || height == 0) {
        job.empty_frame = true;
        return RESULT_REJECTED;
    }
    GuardedFindCopy& guarded = job.guarded;
    job.problem = plan_region_copy(rect_of(search.region), job.format, search.region.scale, 0, width, height,
                                   std::numeric_limits<int64_t>::max(), guarded.searched);
    if (job.problem != PlanProblem::none) return RESULT_INVALID_ARGUMENT;
    if (job.request.pattern.width > guarded.searched.out_width ||
        job.request.pattern.height > guarded.searched.out_height) {
        job.larger = true;
        return RESULT_INVALID_ARGUMENT;
    }
    if (search.buffer_size > 0) {
        job.problem =
            plan_region_copy(rect_of(search.region), search.region.format, search.region.scale,
                             search.region.stride, width, height, search.buffer_size, guarded.asked);
        job.asked_problem = true;
        if (job.problem != PlanProblem::none) return RESULT_INVALID_ARGUMENT;
        guarded.pixels = static_cast<uint8_t*>(search.pixels);
    }
    guarded.frame_width = width;
    // A frame that grew since the connect (a handle of vexa_open follows it)
    // needs more room than was made before the turn.
    if (job.out.size() < static_cast<size_t>(guarded.searched.bytes))
        job.out.resize(static_cast<size_t>(guarded.searched.bytes));
    guarded.out = job.out.data();
    return RESULT_OK;
}

// Inside the guard: the copies alone.
int32_t run_copies(void* context, const uint8_t* frame, uint32_t) {
    GuardedFindCopy& guarded = static_cast<FindJob*>(context)->guarded;
    copy_region(frame, guarded.frame_width, guarded.searched, guarded.out, nullptr, false);
    if (guarded.pixels)
        copy_region(frame, guarded.frame_width, guarded.asked, guarded.pixels, nullptr, false);
    guarded.copied = true;
    return RESULT_OK;
}

// A match of the searched image in the frame's pixels.
vexa_match in_frame(const SearchMatch& match, const RegionPlan& plan, const Planes& pattern) {
    vexa_match out{};
    out.x = plan.rect.x + match.x * plan.scale;
    out.y = plan.rect.y + match.y * plan.scale;
    out.width = pattern.width * plan.scale;
    out.height = pattern.height * plan.scale;
    out.score = match.score;
    return out;
}

bool refused(int32_t reason, const char* text) {
    refuse_region_call(reason, text);
    return false;
}

}  // namespace

bool prepare_search(const vexa_search* search, const vexa_found* found, SearchRequest& request) {
    clear_region_refusal();
    if (!search) return refused(VEXA_REFUSED_SEARCH, "no search was given");
    if (!found) return refused(VEXA_REFUSED_SEARCH, "no found was given");
    if (search->size < static_cast<int32_t>(sizeof(vexa_search))) {
        refuse_region_call_with(VEXA_REFUSED_SEARCH,
                                "the search's size %d is below the %d bytes of a vexa_search",
                                static_cast<int>(search->size), static_cast<int>(sizeof(vexa_search)));
        return false;
    }
    // Read once: another thread of the caller changing it meanwhile changes nothing here.
    std::memcpy(&request.search, search, sizeof request.search);
    const vexa_search& s = request.search;
    const vexa_image& image = s.image;
    if (s.region.report_changes) return refused(VEXA_REFUSED_SEARCH, "a search reports no changes");
    if (!(s.threshold >= -1.0 && s.threshold <= 1.0))
        return refused(VEXA_REFUSED_THRESHOLD, "the threshold is not -1 to 1");
    if (s.capacity < 0) return refused(VEXA_REFUSED_MATCHES, "the capacity is negative");
    if (s.capacity > 0 && !s.matches)
        return refused(VEXA_REFUSED_MATCHES, "no matches were given for a capacity above 0");
    if (s.buffer_size > 0 && !s.pixels)
        return refused(VEXA_REFUSED_PIXELS, "no pixels were given for a buffer above 0");
    const int32_t bytes = pixel_bytes(image.format);
    if (!image.pixels) return refused(VEXA_REFUSED_IMAGE, "the template has no pixels");
    if (image.width < 1 || image.height < 1 || image.width > VEXA_IMAGE_LARGEST_SIDE ||
        image.height > VEXA_IMAGE_LARGEST_SIDE ||
        static_cast<int64_t>(image.width) * image.height > VEXA_IMAGE_LARGEST_PIXELS) {
        refuse_region_call_with(VEXA_REFUSED_IMAGE,
                                "a template of %dx%d is not 1x1 to %dx%d, at most %d pixels",
                                static_cast<int>(image.width), static_cast<int>(image.height),
                                VEXA_IMAGE_LARGEST_SIDE, VEXA_IMAGE_LARGEST_SIDE, VEXA_IMAGE_LARGEST_PIXELS);
        return false;
    }
    if (bytes == 0) {
        refuse_region_call_with(VEXA_REFUSED_IMAGE, "the template's format %d does not exist",
                                static_cast<int>(image.format));
        return false;
    }
    const int64_t row = static_cast<int64_t>(image.width) * bytes;
    if (image.stride != 0 && image.stride < row) {
        refuse_region_call_with(VEXA_REFUSED_IMAGE,
                                "the template's stride %d is not 0 and shorter than its row of %lld bytes",
                                static_cast<int>(image.stride), static_cast<long long>(row));
        return false;
    }
    if (image.mask && image.mask_stride != 0 && image.mask_stride < image.width) {
        refuse_region_call_with(VEXA_REFUSED_IMAGE,
                                "the mask's stride %d is not 0 and shorter than its row of %d bytes",
                                static_cast<int>(image.mask_stride), static_cast<int>(image.width));
        return false;
    }
    if (image.alpha_mask && bytes != 4)
        return refused(VEXA_REFUSED_IMAGE, "an alpha mask needs a template of 4 bytes a pixel");
    const size_t stride = static_cast<size_t>(image.stride != 0 ? image.stride : row);
    const size_t mask_stride = static_cast<size_t>(image.mask_stride != 0 ? image.mask_stride : image.width);
    const uint8_t* pixels = static_cast<const uint8_t*>(image.pixels);
    // Before anything is allocated: a fault goes to the caller's handler with nothing held.
    touch_for_reading(pixels, stride * static_cast<size_t>(image.height - 1) + static_cast<size_t>(row));
    if (image.mask)
        touch_for_reading(image.mask, mask_stride * static_cast<size_t>(image.height - 1) +
                                          static_cast<size_t>(image.width));
    if (s.capacity > 0) touch_for_writing(s.matches, static_cast<size_t>(s.capacity) * sizeof(vexa_match));

    request.pattern = planes_of(pixels, image.width, image.height, stride, image.format);
    request.mask = counted_pixels(pixels, image.width, image.height, stride, image.format, image.mask,
                                  mask_stride, image.alpha_mask != 0);
    if (!request.mask.empty() &&
        std::none_of(request.mask.begin(), request.mask.end(), [](uint8_t b) { return b != 0; }))
        return refused(VEXA_REFUSED_IMAGE, "no pixel of the template counts");
    return true;
}

int32_t find_image(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                   const SearchRequest& request, vexa_found& found) {
    const vexa_search& s = request.search;
    const PlanProblem problem =
        check_region_request(rect_of(s.region), s.region.format, s.region.scale, s.region.stride);
    if (problem != PlanProblem::none) {
        refuse_region_plan(problem, s.region, 0, 0, s.buffer_size, RegionPlan{});
        return RESULT_INVALID_ARGUMENT;
    }
    const int32_t format =
        static_cast<int32_t>(request.pattern.channels == 1 ? PixelFormat::grey : PixelFormat::bgr);
    // Room for the largest frame the section holds, made before the turn is taken.
    const size_t section_pixels =
        static_cast<size_t>(connection.display_width) * static_cast<size_t>(connection.display_height);
    std::vector<uint8_t> out(section_pixels * static_cast<size_t>(pixel_bytes(format)));
    FindJob job{request, format, out};
    DrawnFrame drawn;
    const FrameCopy copy{prepare_copies, run_copies, &job};
    const int32_t result = capture_frame(export_name, connection, display_id, kSectionSize, drawn, copy);
    if (job.empty_frame)
        print_to(
            stderr,
            "%s: the renderer answered display %ld with a frame of %ldx%ld pixels, which holds nothing to "
            "search\n",
            export_name, static_cast<long>(display_id), static_cast<long>(drawn.width),
            static_cast<long>(drawn.height));
    const GuardedFindCopy& guarded = job.guarded;
    if (job.problem != PlanProblem::none)
        refuse_region_plan(job.problem, s.region, drawn.width, drawn.height, s.buffer_size,
                           job.asked_problem ? guarded.asked : guarded.searched);
    if (job.larger)
        refuse_region_call_with(
            VEXA_REFUSED_LARGER, "a template of %dx%d is larger than the %dx%d rectangle at scale %d",
            static_cast<int>(request.pattern.width), static_cast<int>(request.pattern.height),
            static_cast<int>(guarded.searched.out_width), static_cast<int>(guarded.searched.out_height),
            static_cast<int>(s.region.scale));
    if (drawn.answered) {
        found = vexa_found{};
        found.info.frame_width = drawn.width;
        found.info.frame_height = drawn.height;
        found.info.changed = VEXA_CHANGE_UNKNOWN;
        const RegionPlan& sizes = job.asked_problem ? guarded.asked : guarded.searched;
        if (job.problem == PlanProblem::short_buffer || guarded.copied) {
            found.info.width = sizes.out_width;
            found.info.height = sizes.out_height;
            found.info.bytes = guarded.pixels || job.asked_problem ? clamped(sizes.bytes) : 0;
        }
    }
    if (result != RESULT_OK || !guarded.copied) return result;

    // The turn is let go: the search runs on the copy.
    const RegionPlan& plan = guarded.searched;
    const Planes image =
        planes_of(out.data(), plan.out_width, plan.out_height, static_cast<size_t>(plan.stride), format);
    const int64_t places = static_cast<int64_t>(plan.out_width - request.pattern.width + 1) *
                           (plan.out_height - request.pattern.height + 1);
    const SearchAnswer answer =
        search_image(image, request.pattern, request.mask, s.threshold, s.capacity,
                     search_threads(places, static_cast<int64_t>(request.pattern.width) *
                                                request.pattern.height * request.pattern.channels));
    found.best = in_frame(answer.best, plan, request.pattern);
    found.found = answer.best.score >= s.threshold ? 1 : 0;
    found.count = static_cast<int32_t>(answer.matches.size());
    for (size_t i = 0; i < answer.matches.size(); ++i)
        s.matches[i] = in_frame(answer.matches[i], plan, request.pattern);
    return RESULT_OK;
}

}  // namespace vesperline
