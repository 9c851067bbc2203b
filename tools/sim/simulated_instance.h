// One simulated emulator instance: what it has been told (touches, keys,
// text), the frames it draws, and the line it prints for every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fake_emulator.h"
#include "hang.h"
#include "held_down.h"
#include "picture.h"
#include "tool_common.h"

namespace vexa_sim {

// Package name to display id, for getDisplayId.
using AppTable = std::map<std::string, int32_t>;

struct Geometry {
    int32_t width = 0;
    int32_t height = 0;
    float rotation = 0.0f;
};

using vexa_tools::say;

// What an instance does besides answering: its displays, how its picture
// moves, and what it prints.
struct Behaviour {
    int32_t displays = 2;  // displays 0 to displays - 1 exist; others are refused
    // The picture moves only for this long after each input (a touch,
    // finger, key or text), and stays still otherwise; 0: it moves at every
    // capture.
    int32_t moves_for_ms = 0;
    bool frame_lines = false;           // a line for every frame drawn, not only the periodic count
    bool mark = true;                   // each row's frame mark
    int32_t refuse_input_display = -1;  // input for this display is refused, though it is drawn
};

class SimulatedInstance {
public:
    SimulatedInstance(int32_t index, Geometry geometry, const AppTable& apps, const Hang& hang,
                      Behaviour behaviour = Behaviour());
    SimulatedInstance(const SimulatedInstance&) = delete;
    SimulatedInstance& operator=(const SimulatedInstance&) = delete;

    // The services' script; its hooks call back into this object, which must
    // outlive the serving.
    vesperline::fake::Script script();

    // Turns every display to `degrees`, as a game turns it: a quarter turn
    // from the rotation before swaps the width and height. Returns the new
    // geometry, for the services' script.
    Geometry turn(float degrees);

    // "instance 0: 287 frames drawn in 5.0 s (display 0: 287)", or empty when
    // none were drawn since the last count; restarts the count.
    std::string frames_since_last_count();

private:
    struct Display {
        HeldDown held;
        std::optional<Point> released;  // where the last touch or finger went up
    };

    void observe_unserved(const vesperline::fake::Request& request);
    void observe_capture(const vesperline::wire::RendererCaptureRequest& capture);
    void observe_command(const vesperline::wire::RendererCommandRequest& command);
    // The input line's result: 0 (refused) for a line that is not understood
    // or names a display the instance does not have (or whose input
    // --refuse-input-display refuses).
    int32_t observe_input(std::string_view line);
    bool has_display(int32_t display_id) const { return display_id >= 0 && display_id < behaviour_.displays; }
    void hold(Hang::Kind kind);
    void render(uint8_t* section, size_t size, int32_t width, int32_t height, int32_t display_id);
    std::string answer(std::string_view argument_text);

    const int32_t index_;
    const AppTable& apps_;
    const Hang hang_;
    const Behaviour behaviour_;
    std::mutex lock_;
    Geometry geometry_;  // under lock_
    uint32_t frames_ = 0;
    std::map<int32_t, uint64_t> counted_;  // frames drawn by display since the last count
    std::chrono::steady_clock::time_point counted_since_ = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> last_input_at_;
    std::map<int32_t, Display> displays_;
    std::string last_input_;
};

}  // namespace vexa_sim
