// vexa view's window: the frame drawn live with its status line
// (view.cpp), and the mouse and keys it turns into gestures, templates,
// copies and recorded steps (view_gestures.cpp).
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame_source.h"
#include "view_input.h"
#include "view_layout.h"
#include "view_request.h"

namespace vexa_cli {

inline RECT rect(const Box& box) { return {box.left, box.top, box.right, box.bottom}; }
inline vesperline::Point to_point(FramePixel pixel) { return {pixel.x, pixel.y}; }
inline FramePixel frame_pixel(vesperline::Point p) { return {p.x, p.y}; }

// "#RRGGBB (BGRA b,g,r,a)" of the pixel at `bgra`.
std::string hex_colour(const uint8_t* bgra);

class ViewWindow {
public:
    ViewWindow(const vesperline::Connection& connection, const vesperline::Functions& functions,
               const ViewRequest& request)
        : connection_(connection),
          functions_(functions),
          request_(request),
          source_(connection, request.display),
          input_(connection, functions, request, [this](const std::string& note) { show_status(note); }) {}
    ~ViewWindow() {
        input_.finish();
        source_.stop();
    }

    void run();

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM w, LPARAM l);
    LRESULT handle(UINT message, WPARAM w, LPARAM l);

    // --- the window's side
    void paint();
    void draw(HDC dc);
    void update_layout();
    void update_title();
    void show_status(const std::string& note) {
        {
            std::lock_guard<std::mutex> hold(note_lock_);
            note_ = note;
            note_at_ = Clock::now();
        }
        PostMessageW(window_, kStatusMessage, 0, 0);
    }
    std::string status_text();
    void copy(const std::string& text);
    void button_down(POINT p, WPARAM keys);
    void mouse_move(POINT p);
    void button_up();
    // The selection from where it began to client point `p`: every frame
    // pixel that the window pixels between them show.
    void select_to(POINT p) {
        const POINT low{(std::min)(selection_from_.x, p.x), (std::min)(selection_from_.y, p.y)};
        const POINT high{(std::max)(selection_from_.x, p.x), (std::max)(selection_from_.y, p.y)};
        selection_a_ = to_point(layout_.device(low.x, low.y));
        selection_b_ = to_point(layout_.device_last(high.x, high.y));
    }
    void wheel(POINT p, int delta);
    void key_down(WPARAM key);
    void character(wchar_t c);
    void toggle_recording();
    void save_template();
    void record_wait();

    // The display's size and rotation as the renderer answers them now, by
    // vexa_display_geometry (a library without it tells the size alone); false
    // when the renderer does not answer.
    bool ask_geometry(int32_t& width, int32_t& height);

    const vesperline::Connection& connection_;
    const vesperline::Functions& functions_;
    const ViewRequest request_;
    // Said with the display's size; empty from a library that does not tell it.
    std::string rotation_;
    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    int status_height_ = 20;
    Layout layout_;
    std::vector<uint8_t> picture_;  // the frame as drawn, at the layout's size
    POINT screen_origin_{-1, -1};
    long shown_w_ = -1, shown_h_ = -1;
    Clock::time_point started_ = Clock::now();
    uint64_t drawn_ = 0, drawn_at_title_ = 0;
    Clock::duration drawing_{};  // spent drawing frames as they came
    Clock::time_point title_at_ = Clock::now();
    double rate_ = 0;
    std::string said_state_ = "connecting to the renderer";

    // The pointer and the gesture under way (the window's thread only).
    enum class Gesture { none, touch, pinch, select };
    Gesture gesture_ = Gesture::none;
    bool pointer_inside_ = false;
    vesperline::Point pointer_{};
    vesperline::Point gesture_start_{};
    POINT selection_from_{};                           // where the selection began, in client pixels
    vesperline::Point selection_a_{}, selection_b_{};  // its top left and bottom right frame pixels, included
    bool has_selection_ = false;
    wchar_t high_surrogate_ = 0;

    // A note on the status line ("copied ..."), shown for kNoteShown.
    std::mutex note_lock_;
    std::string note_;
    Clock::time_point note_at_{};

    // The workers last: they are joined (the destructor, then these
    // members' own) before the members above, which their jobs use, go.
    FrameSource source_;
    ViewInput input_;
};

}  // namespace vexa_cli
