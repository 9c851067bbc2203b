// vexa's command line: its options and commands, one row each, read by the
// parser and the usage text alike.
#pragma once

#include <cstdint>
#include <string>

#include "command_line.h"

namespace vexa_cli {

// What a command does, as its row's id.
enum class Verb {
    capture,
    watch,
    tap,
    long_press,
    swipe,
    pinch,
    touch_down,
    touch_up,
    drag,
    finger_down,
    finger_up,
    key_down,
    key_up,
    key_press,
    text,
    display_id,
    wait_change,
    wait_settle,
    find,
    wait_image,
    tap_image,
    view,
    play,
    list,
    serve,
};

// --region's X,Y,W,H.
struct RegionRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
};
// False unless `text` is four whole numbers X,Y,W,H, X and Y from 0, W and H
// from 1, the rectangle within the largest coordinate.
bool parse_region(const std::string& text, RegionRect& region);

// A step of a drag: the touch at x,y `after_ms` after the step before (the
// press has 0). The press is "X,Y", each later step "MS:X,Y".
struct DragStep {
    int32_t after_ms = 0;
    int32_t x = 0, y = 0;
};
// False unless `text` is such a step (MS up to kLongestDragStepMs).
bool parse_drag_step(const std::string& text, bool first, DragStep& step);
constexpr int32_t kLongestDragStepMs = 60000;

// --listen's ADDR:PORT: an IPv4 address (or [IPv6]) and a port from 1.
struct ListenAddress {
    std::string address;
    uint16_t port = 0;
};
// False unless `text` is ADDR:PORT, such as 127.0.0.1:8765 or [::1]:8765
// (the address's form is checked when the server listens).
bool parse_listen(const std::string& text, ListenAddress& listen);

// What -o of capture and wait writes, by the path's extension (in any case):
// .png, .jpg or .jpeg (at --quality), .raw (the pixels' bytes as captured,
// rows top first without gaps) or .bgra (the same pixels as B, G, R, A
// bytes). The path "-" is standard output, which takes a PNG.
enum class ImageForm { png, jpeg, raw, bgra };
// False for any other extension, or none.
bool image_form_of(const std::string& path, ImageForm& form);
// What a refusal of the extension lists.
constexpr const char* kImageForms = ".png, .jpg, .jpeg, .raw or .bgra";
// The path that -o takes for standard output.
constexpr const char* kStandardOutput = "-";

const vexa_tools::Grammar& vexa_grammar();

// The value of --threshold, which its rule has checked.
double threshold_value(const std::string& text);

// The value of a factor option (--zoom, --speed), which its rule has checked.
double factor_value(const std::string& text);

inline Verb verb_of(const vexa_tools::Command& command) { return static_cast<Verb>(command.id); }

// Whether the command acts on a display of its --display.
bool takes_display(const vexa_tools::Command& command);

}  // namespace vexa_cli
