// What the process knows of an instance's displays, shared by every handle
// of the instance: the frame section it holds and the geometry of each
// display as the renderer last answered a capture.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

namespace vesperline {

struct Geometry {
    int32_t width = 0, height = 0;
    float rotation = 0.0f;
};

// width x height x 4, a frame section's size, computed in 64 bits; false,
// after a line saying why, for a negative size or a section so large that
// sizes computed from it would not fit a signed 32-bit value.
bool frame_section_size(const char* export_name, int32_t width, int32_t height, uint32_t& size);

class DisplayState {
public:
    // Displays 0 to kTrackedDisplays - 1 have geometry of their own; any
    // other display is taken to be as display 0.
    static constexpr int32_t kTrackedDisplays = 8;

    // Holds no section yet; every display is taken to be as display 0 at
    // connect.
    explicit DisplayState(Geometry at_connect);
    // Lets go of a section still held, as when a connect gives up part way.
    ~DisplayState() { release(); }
    DisplayState(const DisplayState&) = delete;
    DisplayState& operator=(const DisplayState&) = delete;

    struct Section {
        void* view;
        uint32_t size;
    };
    // Read and changed only while the instance's capture turn is held, so no
    // capture reads a view that a growth unmaps.
    Section section() const;
    enum class Made { section, no_section, no_view };
    struct Outcome {
        Made made;
        unsigned long error;  // the system's, when not made
    };
    // Lets go of the section held and makes one of `size` bytes under the
    // instance's name, mapped whole. When another holder (the renderer,
    // another process) keeps a section of that name alive, that one is
    // opened: with `held_size` it is mapped as it is and its own size kept
    // (a growth), without it `size` bytes of it are mapped (the connect).
    // When none is made or mapped, none is held.
    Outcome open(const std::string& name, uint32_t size, bool held_size);
    // The release steps' first two: unmaps the view and closes the handle.
    void release();

    // Kept for displays 0 to kTrackedDisplays - 1 only.
    void note(int32_t display_id, Geometry answered);
    // The latest answer for the display; before any, the connect's.
    Geometry latest(int32_t display_id) const;

private:
    mutable std::mutex lock_;
    void* mapping_;
    void* view_;
    uint32_t size_;
    std::array<Geometry, kTrackedDisplays> displays_;
};

}  // namespace vesperline
