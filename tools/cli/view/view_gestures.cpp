// The window's mouse and keys: a touch, a pinch, a selection, a wheel's
// swipe, keys and text for the instance, and the view's own keys (copy,
// template, wait, recording).
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "action.h"
#include "pixel_format.h"
#include "tool_common.h"
#include "view_window.h"

namespace vexa_cli {
namespace {

constexpr auto kWheelSwipe = std::chrono::milliseconds(150);
// A recorded wait watches the square of this many frame pixels a side about
// the pointer, held to the frame.
constexpr int32_t kWaitSide = 64;

// Android's key codes of the keys the view sends as keys.
struct KeyCode {
    WPARAM virtual_key;
    int32_t code;
};
namespace key = vesperline::key;
constexpr KeyCode kKeys[] = {
    {VK_RETURN, key::enter},   {VK_BACK, key::del},         {VK_UP, key::dpad_up}, {VK_DOWN, key::dpad_down},
    {VK_LEFT, key::dpad_left}, {VK_RIGHT, key::dpad_right}, {VK_HOME, key::home},  {VK_ESCAPE, key::back}};

}  // namespace

using vesperline::Point;
using vexa_tools::narrow;
using vexa_tools::say;
using vexa_tools::widen;

void ViewWindow::button_down(POINT p, WPARAM keys) {
    if (!layout_.inside(p.x, p.y)) return;
    SetCapture(window_);
    gesture_start_ = to_point(layout_.device(p.x, p.y));
    if (keys & MK_SHIFT) {
        gesture_ = Gesture::select;
        selection_from_ = p;
        select_to(p);
        has_selection_ = true;
        InvalidateRect(window_, nullptr, FALSE);
        return;
    }
    if (keys & MK_CONTROL) {
        gesture_ = Gesture::pinch;  // the fingers go down at the first move
        return;
    }
    gesture_ = Gesture::touch;
    input_.touch_down(gesture_start_);
}

void ViewWindow::mouse_move(POINT p) {
    pointer_inside_ = layout_.inside(p.x, p.y);
    if (pointer_inside_ || gesture_ != Gesture::none) pointer_ = to_point(layout_.device(p.x, p.y));
    switch (gesture_) {
        case Gesture::touch:
        case Gesture::pinch:
            if (gesture_ == Gesture::touch)
                input_.touch_move(pointer_);
            else if (!(pointer_ == gesture_start_))
                input_.pinch_move(gesture_start_, pointer_, layout_.frame_width, layout_.frame_height);
            break;
        case Gesture::select:
            select_to(p);
            InvalidateRect(window_, nullptr, FALSE);
            break;
        case Gesture::none:
            break;
    }
    RECT status = rect(layout_.status);
    InvalidateRect(window_, &status, FALSE);
}

void ViewWindow::button_up() {
    const Gesture ended = std::exchange(gesture_, Gesture::none);
    if (GetCapture() == window_) ReleaseCapture();
    if (ended == Gesture::select) {
        const long x = (std::min)(selection_a_.x, selection_b_.x),
                   y = (std::min)(selection_a_.y, selection_b_.y);
        const long w = std::abs(selection_a_.x - selection_b_.x) + 1,
                   h = std::abs(selection_a_.y - selection_b_.y) + 1;
        copy(std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h));
    } else if (ended != Gesture::none) {
        input_.release_all();
    }
}

void ViewWindow::wheel(POINT p, int delta) {
    if (!layout_.inside(p.x, p.y) || delta == 0 || gesture_ != Gesture::none) return;
    // A turn away from the user scrolls up: the finger moves down a sixth of
    // the display, held to it.
    const Point from = to_point(layout_.device(p.x, p.y));
    const int32_t reach = (std::max)(1, layout_.frame_height / 6);
    const Point to{from.x, std::clamp(from.y + (delta > 0 ? reach : -reach), 0, layout_.frame_height - 1)};
    input_.swipe(from, to, kWheelSwipe);
}

void ViewWindow::key_down(WPARAM key) {
    const bool control = GetKeyState(VK_CONTROL) < 0;
    if (control && key == 'C') {
        if (!pointer_inside_) return;
        std::string text = at(pointer_);
        source_.with_frame([&](const vesperline::Frame& frame) {
            if (pointer_.x < frame.width() && pointer_.y < frame.height())
                text += " " + hex_colour(frame.row(pointer_.y) + size_t(pointer_.x) * 4);
        });
        copy(text);
        return;
    }
    if (control && key == 'S') return save_template();
    if (control && key == 'W') return record_wait();
    if (key == VK_F5) return toggle_recording();
    for (const KeyCode& k : kKeys) {
        if (k.virtual_key != key) continue;
        input_.key_press(k.code);
    }
}

void ViewWindow::character(wchar_t c) {
    if (GetKeyState(VK_CONTROL) < 0 && GetKeyState(VK_MENU) >= 0) return;
    if (c >= 0xD800 && c < 0xDC00) {
        high_surrogate_ = c;
        return;
    }
    std::wstring typed;
    if (c >= 0xDC00 && c < 0xE000) {
        if (!high_surrogate_) return;
        typed = {high_surrogate_, c};
    } else if (c >= 0x20 && c != 0x7F) {
        typed = {c};
    }
    high_surrogate_ = 0;
    if (typed.empty()) return;  // Enter, Backspace, Escape go as keys
    const std::string text = narrow(typed);
    input_.text(text);
}

void ViewWindow::copy(const std::string& text) {
    const std::wstring wide = widen(text);
    if (OpenClipboard(window_)) {
        EmptyClipboard();
        const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
        if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
            if (void* p = GlobalLock(memory)) {
                std::memcpy(p, wide.c_str(), bytes);
                GlobalUnlock(memory);
                if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
            } else {
                GlobalFree(memory);
            }
        }
        CloseClipboard();
    }
    say("vexa: view: copied " + text);
    show_status("copied " + text);
}

void ViewWindow::save_template() {
    if (!has_selection_) {
        show_status("no rectangle to save: Shift + drag to select one");
        return;
    }
    vexa_region region{};
    region.x = (std::min)(selection_a_.x, selection_b_.x);
    region.y = (std::min)(selection_a_.y, selection_b_.y);
    region.width = std::abs(selection_a_.x - selection_b_.x) + 1;
    region.height = std::abs(selection_a_.y - selection_b_.y) + 1;
    // As `vexa capture --region` cuts it, in its default format, so that the
    // two files are the same byte for byte.
    region.format = default_region_format().code;
    region.scale = 1;
    input_.save_template(region);
}

void ViewWindow::record_wait() {
    if (!pointer_inside_) {
        show_status("no wait recorded: point at what is to change, then Ctrl + W");
        return;
    }
    vexa_region region{};
    region.width = (std::min)(kWaitSide, layout_.frame_width);
    region.height = (std::min)(kWaitSide, layout_.frame_height);
    region.x = std::clamp(pointer_.x - kWaitSide / 2, 0, layout_.frame_width - region.width);
    region.y = std::clamp(pointer_.y - kWaitSide / 2, 0, layout_.frame_height - region.height);
    input_.record_wait(region);
}

void ViewWindow::toggle_recording() { input_.toggle_recording(layout_.frame_width, layout_.frame_height); }

}  // namespace vexa_cli
