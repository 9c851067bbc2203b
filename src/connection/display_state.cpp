#include "connection/display_state.h"

#include "platform/os.h"
#include "platform/print.h"
#include "vesperline.h"

namespace vesperline {

namespace {

constexpr DWORD kFrameViewAccess = 0xF001F;  // all access

int32_t slot_of(int32_t display_id) {
    return display_id >= 0 && display_id < DisplayState::kTrackedDisplays ? display_id : 0;
}

// The largest frame section: every size a capture computes from it fits a
// signed 32-bit value.
constexpr uint64_t kLargestSection = 0x7FFFFFFF;

}  // namespace

bool frame_section_size(const char* export_name, int32_t width, int32_t height, uint32_t& size) {
    if (width < 0 || height < 0) {
        print_failure(VEXA_FAILURE_REFUSED, stderr, "%s display size %d x %d does not fit a frame section\n",
                      export_name, static_cast<int>(width), static_cast<int>(height));
        return false;
    }
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u;
    if (bytes > kLargestSection) {
        print_failure(VEXA_FAILURE_RESOURCES, stderr,
                      "%s display size %d x %d needs a frame section larger than %lu bytes\n", export_name,
                      static_cast<int>(width), static_cast<int>(height),
                      static_cast<unsigned long>(kLargestSection));
        return false;
    }
    size = static_cast<uint32_t>(bytes);
    return true;
}

DisplayState::DisplayState(Geometry at_connect) : mapping_(nullptr), view_(nullptr), size_(0) {
    displays_.fill(at_connect);
}

DisplayState::Section DisplayState::section() const {
    std::lock_guard<std::mutex> hold(lock_);
    return {view_, size_};
}

void DisplayState::release() {
    std::lock_guard<std::mutex> hold(lock_);
    if (view_) os.unmap_view_of_file(view_);
    if (mapping_) os.close_handle(mapping_);
    view_ = mapping_ = nullptr;
    size_ = 0;
}

DisplayState::Outcome DisplayState::open(const std::string& name, uint32_t size, bool held_size) {
    release();
    os.set_last_error(0);
    void* mapping =
        os.create_file_mapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
    if (!mapping) return {Made::no_section, os.get_last_error()};
    const bool existed = held_size && os.get_last_error() == ERROR_ALREADY_EXISTS;
    // A section held elsewhere keeps its size: the whole of it is mapped, and
    // its size read in whole pages.
    void* view = os.map_view_of_file(mapping, kFrameViewAccess, 0, 0, existed ? 0 : size);
    if (!view) {
        const unsigned long error = os.get_last_error();
        os.close_handle(mapping);
        return {Made::no_view, error};
    }
    uint32_t held = size;
    if (existed) {
        MEMORY_BASIC_INFORMATION region = {};
        // A size it cannot read counts as none: nothing is copied out of it.
        held = !os.virtual_query(view, &region, sizeof region) ? 0
               : region.RegionSize < size                      ? static_cast<uint32_t>(region.RegionSize)
                                                               : size;
    }
    std::lock_guard<std::mutex> hold(lock_);
    mapping_ = mapping;
    view_ = view;
    size_ = held;
    return {Made::section, 0};
}

void DisplayState::note(int32_t display_id, Geometry answered) {
    // A display without geometry of its own never changes display 0's.
    if (slot_of(display_id) != display_id) return;
    std::lock_guard<std::mutex> hold(lock_);
    displays_[static_cast<size_t>(slot_of(display_id))] = answered;
}

Geometry DisplayState::latest(int32_t display_id) const {
    std::lock_guard<std::mutex> hold(lock_);
    return displays_[static_cast<size_t>(slot_of(display_id))];
}

}  // namespace vesperline
