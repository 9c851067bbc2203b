#include "view.h"

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame_source.h"
#include "pixel_format.h"
#include "tool_common.h"
#include "view_input.h"
#include "view_layout.h"

namespace vexa_cli {
namespace {

using vesperline::Point;
using vexa_tools::narrow;
using vexa_tools::say;
using vexa_tools::widen;

constexpr UINT_PTR kTitleTimer = 1;
constexpr int32_t kCallDeadlineMs = 2000;
constexpr auto kWheelSwipe = std::chrono::milliseconds(150);
constexpr int kStatusPadding = 4;
constexpr auto kNoteShown = std::chrono::seconds(4);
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

std::string at(Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

RECT rect(const Box& box) { return {box.left, box.top, box.right, box.bottom}; }
Point to_point(FramePixel pixel) { return {pixel.x, pixel.y}; }
FramePixel frame_pixel(Point p) { return {p.x, p.y}; }

// Needs four readable bytes in blue, green, red, alpha order. The bytes 16, 32, 48, 255 give
// "#302010 (BGRA 16,32,48,255)": the hex part is turned round to red first.
std::string hex_colour(const uint8_t* bgra) {
    char text[64];
    std::snprintf(text, sizeof text, "#%02X%02X%02X (BGRA %u,%u,%u,%u)", bgra[2], bgra[1], bgra[0], bgra[0],
                  bgra[1], bgra[2], bgra[3]);
    return text;
}

// What the renderer is doing, as the status shows it: empty when frames come.
std::string renderer_state(const FrameSource& source) {
    // The text is both shown in the status line and compared by update_title() with the last one
    // said, so a changed wording counts as a changed state.
    switch (source.state()) {
        case FrameSource::State::waiting:
            return "waiting for the renderer";
        case FrameSource::State::lost:
            return source.problem();
        case FrameSource::State::starting:
            return "connecting to the renderer";
        case FrameSource::State::live:
            break;
    }
    return std::string();
}

class View {
public:
    View(const vesperline::Connection& connection, const vesperline::Functions& functions,
         const ViewRequest& request)
        : connection_(connection),
          functions_(functions),
          request_(request),
          source_(connection, request.display),
          input_(connection, functions, request, [this](const std::string& note) { show_status(note); }) {}
    ~View() {
        input_.finish();
        source_.stop();
    }

    void run();

private:
    // A static function, as Windows needs a plain function pointer; it finds its View through the
    // window's user data and passes the message to handle().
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
    // The last place and size announced on the console. The values of -1 make the first non-empty
    // layout count as new.
    POINT screen_origin_{-1, -1};
    long shown_w_ = -1, shown_h_ = -1;
    Clock::time_point started_ = Clock::now();
    uint64_t drawn_ = 0, drawn_at_title_ = 0;
    Clock::duration drawing_{};  // spent drawing frames as they came
    Clock::time_point title_at_ = Clock::now();
    double rate_ = 0;
    // Starts as the text for the starting state, so the first update_title() does not announce it
    // as a change.
    std::string said_state_ = "connecting to the renderer";

    // The pointer and the gesture under way (the window's thread only).
    enum class Gesture { none, touch, pinch, select };
    Gesture gesture_ = Gesture::none;
    bool pointer_inside_ = false;
    Point pointer_{};
    Point gesture_start_{};
    POINT selection_from_{};               // where the selection began, in client pixels
    Point selection_a_{}, selection_b_{};  // its top left and bottom right frame pixels, included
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

void View::button_down(POINT p, WPARAM keys) {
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

void View::mouse_move(POINT p) {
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

void View::button_up() {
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

void View::wheel(POINT p, int delta) {
    if (!layout_.inside(p.x, p.y) || delta == 0 || gesture_ != Gesture::none) return;
    // A turn away from the user scrolls up: the finger moves down a sixth of
    // the display, held to it.
    const Point from = to_point(layout_.device(p.x, p.y));
    const int32_t reach = (std::max)(1, layout_.frame_height / 6);
    const Point to{from.x, std::clamp(from.y + (delta > 0 ? reach : -reach), 0, layout_.frame_height - 1)};
    input_.swipe(from, to, kWheelSwipe);
}

void View::key_down(WPARAM key) {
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

void View::character(wchar_t c) {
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

void View::copy(const std::string& text) {
    const std::wstring wide = widen(text);
    if (OpenClipboard(window_)) {
        EmptyClipboard();
        // CF_UNICODETEXT must end in a zero, so one more wchar_t is counted; c_str() supplies it.
        const size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
        if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
            if (void* p = GlobalLock(memory)) {
                std::memcpy(p, wide.c_str(), bytes);
                GlobalUnlock(memory);
                // Once SetClipboardData() succeeds the system owns the memory and it must not be
                // freed here; it is freed only when the call fails.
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

void View::save_template() {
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

void View::record_wait() {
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

void View::toggle_recording() { input_.toggle_recording(layout_.frame_width, layout_.frame_height); }

std::string View::status_text() {
    std::string text;
    if (pointer_inside_ || gesture_ != Gesture::none) {
        text = at(pointer_);
        source_.with_frame([&](const vesperline::Frame& frame) {
            if (pointer_.x < frame.width() && pointer_.y < frame.height())
                text += "  " + hex_colour(frame.row(pointer_.y) + size_t(pointer_.x) * 4);
        });
    }
    if (has_selection_) {
        text += "   [" + std::to_string((std::min)(selection_a_.x, selection_b_.x)) + "," +
                std::to_string((std::min)(selection_a_.y, selection_b_.y)) + "," +
                std::to_string(std::abs(selection_a_.x - selection_b_.x) + 1) + "," +
                std::to_string(std::abs(selection_a_.y - selection_b_.y) + 1) + "]";
    }
    const std::string state = renderer_state(source_);
    if (!state.empty()) text += "   " + state;
    {
        if (const std::optional<size_t> recorded = input_.recorded())
            text += "   REC " + std::to_string(*recorded);
    }
    std::lock_guard<std::mutex> hold(note_lock_);
    if (!note_.empty() && Clock::now() - note_at_ < kNoteShown) text += "   " + note_;
    return text;
}

bool View::ask_geometry(int32_t& width, int32_t& height) {
    if (!functions_.display_geometry)
        return functions_.capture_display(connection_.handle(), request_.display, 0, &width, &height,
                                          nullptr) == RESULT_OK;
    float rotation = 0.0f;
    if (functions_.display_geometry(connection_.handle(), request_.display, &width, &height, &rotation) !=
        RESULT_OK)
        return false;
    rotation_ = ", rotation " + std::to_string(static_cast<int>(rotation));
    return true;
}

void View::update_layout() {
    RECT client;
    GetClientRect(window_, &client);
    int32_t w = layout_.frame_width, h = layout_.frame_height;
    source_.with_frame([&](const vesperline::Frame& frame) {
        if (frame.width() > 0) w = frame.width(), h = frame.height();
    });
    // A frame of another size: the display turned or grew. The library turns
    // the clicks by the rotation it last heard; the line says it.
    if (w != layout_.frame_width || h != layout_.frame_height) {
        int32_t asked_w = 0, asked_h = 0;
        if (!ask_geometry(asked_w, asked_h)) rotation_.clear();
    }
    layout_ = Layout::of(w, h, client.right, client.bottom, status_height_);
    POINT origin{layout_.picture.left, layout_.picture.top};
    ClientToScreen(window_, &origin);
    // Said once for each new place or size, so that a script can aim at it.
    if (layout_.drawn_width() > 0 &&
        (origin.x != screen_origin_.x || origin.y != screen_origin_.y || layout_.drawn_width() != shown_w_ ||
         layout_.drawn_height() != shown_h_)) {
        screen_origin_ = origin;
        shown_w_ = layout_.drawn_width();
        shown_h_ = layout_.drawn_height();
        say("vexa: view: display " + std::to_string(request_.display) + " (" + std::to_string(w) + "x" +
            std::to_string(h) + rotation_ + ") drawn " + std::to_string(shown_w_) + "x" +
            std::to_string(shown_h_) + " at screen " + std::to_string(origin.x) + "," +
            std::to_string(origin.y) + ", in a window of " + std::to_string(client.right) + "x" +
            std::to_string(client.bottom));
    }
}

void View::update_title() {
    // Each change of the renderer's state is said on the console too.
    const std::string state = renderer_state(source_);
    if (state != said_state_) {
        say("vexa: view: " + (state.empty() ? std::string("frames coming") : state));
        said_state_ = state;
    }
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - title_at_).count();
    if (seconds > 0) rate_ = double(drawn_ - drawn_at_title_) / seconds;
    drawn_at_title_ = drawn_;
    title_at_ = now;
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", rate_);
    const std::string title = "vexa view: instance " + std::to_string(request_.instance) + ", display " +
                              std::to_string(request_.display) + ", " + std::to_string(layout_.frame_width) +
                              "x" + std::to_string(layout_.frame_height) + ", " + rate + " fps";
    SetWindowTextW(window_, widen(title).c_str());
    RECT status = rect(layout_.status);
    InvalidateRect(window_, &status, FALSE);
}

void View::paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window_, &ps);
    draw(dc);
    EndPaint(window_, &ps);
}

void View::draw(HDC dc) {
    RECT client;
    GetClientRect(window_, &client);
    HBRUSH black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    const RECT p = rect(layout_.picture);
    // The bars beside the picture.
    const RECT bars[] = {{0, 0, client.right, p.top},
                         {0, p.bottom, client.right, layout_.status.top},
                         {0, p.top, p.left, p.bottom},
                         {p.right, p.top, client.right, p.bottom}};
    for (const RECT& bar : bars)
        if (bar.right > bar.left && bar.bottom > bar.top) FillRect(dc, &bar, black);
    bool drawn = false;
    source_.with_frame([&](const vesperline::Frame& frame) {
        if (frame.width() != layout_.frame_width || frame.height() != layout_.frame_height ||
            frame.width() <= 0)
            return;
        // Scaled here, by the layout's mapping, which the readout and the
        // clicks use too; then drawn one to one.
        // One to one, the frame is drawn as it is.
        const bool as_it_is =
            layout_.drawn_width() == frame.width() && layout_.drawn_height() == frame.height();
        if (!as_it_is) scale_picture(frame.data(), frame.width(), frame.height(), layout_, picture_);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = layout_.drawn_width();
        info.bmiHeader.biHeight = -layout_.drawn_height();  // top row first
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        SetDIBitsToDevice(dc, p.left, p.top, static_cast<DWORD>(p.right - p.left),
                          static_cast<DWORD>(p.bottom - p.top), 0, 0, 0, static_cast<UINT>(p.bottom - p.top),
                          as_it_is ? frame.data() : picture_.data(), &info, DIB_RGB_COLORS);
        drawn = true;
    });
    if (!drawn && p.right > p.left) FillRect(dc, &p, black);
    if (has_selection_) {
        RECT selected = rect(layout_.client_box(frame_pixel(selection_a_), frame_pixel(selection_b_)));
        HBRUSH red = CreateSolidBrush(RGB(255, 40, 40));
        FrameRect(dc, &selected, red);
        DeleteObject(red);
    }
    const RECT status_line = rect(layout_.status);
    FillRect(dc, &status_line, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    HGDIOBJ old = SelectObject(dc, font_);
    SetBkMode(dc, TRANSPARENT);
    const std::wstring status = widen(status_text());
    RECT text = status_line;
    text.left += kStatusPadding;
    DrawTextW(dc, status.c_str(), static_cast<int>(status.size()), &text,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(dc, old);
}

// Wine's desktop of a prefix is made once, by the prefix's first program:
// one started without a display leaves a desktop on which no window can be
// made, which CreateWindow reports as an invalid window handle.
std::string window_failure(DWORD error) {
    const std::string why = "the view's window could not be made: " + vexa_tools::system_message(error);
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    if (!wine || error != ERROR_INVALID_WINDOW_HANDLE) return why;
    return why +
           "\nvexa: this Wine prefix has no display: its first program (a vexa-sim, say) started without "
           "DISPLAY set, and every later program shares its desktop. End the prefix's programs, then start "
           "them again from a shell that has DISPLAY:\n"
           "  wineserver -k\n"
           "  DISPLAY=:0 wine vexa-sim.exe --install DIR &   and then   DISPLAY=:0 wine vexa.exe --install "
           "DIR view";
}

LRESULT CALLBACK View::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        auto* view = static_cast<View*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
        // CreateWindowExW() sends further messages before it returns, and their handlers already
        // use window_, so it is stored at the first opportunity.
        view->window_ = window;
    }
    auto* view = reinterpret_cast<View*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages that come before WM_NCCREATE have no View yet and get the default handling.
    if (!view) return DefWindowProcW(window, message, w, l);
    try {
        return view->handle(message, w, l);
    } catch (const std::exception& error) {
        // Nothing leaves a window procedure: the view says so and goes on.
        say(std::string("vexa: view: ") + error.what());
        return DefWindowProcW(window, message, w, l);
    }
}

LRESULT View::handle(UINT message, WPARAM w, LPARAM l) {
    const POINT at_pointer{GET_X_LPARAM(l), GET_Y_LPARAM(l)};
    switch (message) {
        case kFrameMessage: {
            source_.frame_taken();
            ++drawn_;
            int32_t fw = 0, fh = 0;
            source_.with_frame(
                [&](const vesperline::Frame& frame) { fw = frame.width(), fh = frame.height(); });
            if (fw != layout_.frame_width || fh != layout_.frame_height) {
                update_layout();
                InvalidateRect(window_, nullptr, FALSE);
            } else {
                // Drawn at once rather than through WM_PAINT, which waits
                // behind every other message.
                const auto start = Clock::now();
                HDC dc = GetDC(window_);
                draw(dc);
                ReleaseDC(window_, dc);
                drawing_ += Clock::now() - start;
            }
            return 0;
        }
        case kStatusMessage: {
            RECT status = rect(layout_.status);
            InvalidateRect(window_, &status, FALSE);
            return 0;
        }
        case WM_TIMER:
            update_title();
            return 0;
        case WM_SIZE:
        case WM_MOVE:
            update_layout();
            InvalidateRect(window_, nullptr, FALSE);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_PAINT:
            paint();
            return 0;
        case WM_LBUTTONDOWN:
            button_down(at_pointer, w);
            return 0;
        case WM_MOUSEMOVE:
            mouse_move(at_pointer);
            return 0;
        case WM_LBUTTONUP:
            button_up();
            return 0;
        case WM_CAPTURECHANGED:
            // The pointer taken away mid-gesture lets go as a release would.
            if (reinterpret_cast<HWND>(l) != window_ && gesture_ != Gesture::none) button_up();
            return 0;
        case WM_MOUSEWHEEL: {
            POINT p = at_pointer;
            ScreenToClient(window_, &p);
            wheel(p, GET_WHEEL_DELTA_WPARAM(w));
            return 0;
        }
        case WM_KEYDOWN:
            key_down(w);
            return 0;
        case WM_CHAR:
            character(static_cast<wchar_t>(w));
            return 0;
        case WM_DESTROY:
            if (gesture_ != Gesture::none) button_up();
            input_.release_all();
            KillTimer(window_, kTitleTimer);
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(window_, message, w, l);
    }
}

void View::run() {
    // Every call of the handle has a deadline, so a hung renderer shows as
    // waiting and input gives up rather than piling up for ever.
    functions_.set_call_timeout(connection_.handle(), kCallDeadlineMs);
    int32_t width = 0, height = 0;
    if (!ask_geometry(width, height) || width <= 0 || height <= 0)
        width = 540, height = 960;  // until the first frame says
    layout_.frame_width = width;
    layout_.frame_height = height;

    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = procedure;
    type.hInstance = instance;
    type.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_CROSS));
    type.lpszClassName = L"vexa view";
    RegisterClassExW(&type);

    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    font_ = CreateFontIndirectW(&metrics.lfStatusFont);
    {
        HDC dc = GetDC(nullptr);
        HGDIOBJ old = SelectObject(dc, font_);
        TEXTMETRICW text{};
        GetTextMetricsW(dc, &text);
        SelectObject(dc, old);
        ReleaseDC(nullptr, dc);
        status_height_ = text.tmHeight + 2 * kStatusPadding;
    }

    double scale = request_.zoom;
    if (scale <= 0) {
        RECT work;
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
        scale = (std::min)({1.0, 0.9 * (work.right - work.left) / width,
                            0.9 * (work.bottom - work.top - status_height_) / height});
    }
    RECT frame_rect{0, 0, std::lround(width * scale), std::lround(height * scale) + status_height_};
    const DWORD style = WS_OVERLAPPEDWINDOW;
    AdjustWindowRectEx(&frame_rect, style, FALSE, 0);
    HWND window = CreateWindowExW(0, type.lpszClassName, L"vexa view", style, CW_USEDEFAULT, CW_USEDEFAULT,
                                  frame_rect.right - frame_rect.left, frame_rect.bottom - frame_rect.top,
                                  nullptr, nullptr, instance, this);
    if (!window) {
        const DWORD error = GetLastError();
        DeleteObject(font_);
        throw vexa_tools::Exit(kFailed, window_failure(error));
    }
    update_layout();
    update_title();
    source_.start(window_);
    SetTimer(window_, kTitleTimer, 500, nullptr);
    ShowWindow(window_, SW_SHOWNORMAL);
    UpdateWindow(window_);

    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    // The window closed while recording: keep what was recorded.
    if (input_.recorded()) toggle_recording();
    input_.finish();
    source_.stop();
    DeleteObject(font_);
    const double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    const double drawing_ms =
        drawn_ ? std::chrono::duration<double, std::milli>(drawing_).count() / drawn_ : 0.0;
    char summary[160];
    std::snprintf(summary, sizeof summary,
                  "%llu frames captured and %llu drawn in %.1f s (%.1f fps drawn, %.2f ms a drawing)",
                  static_cast<unsigned long long>(source_.frames()), static_cast<unsigned long long>(drawn_),
                  seconds, seconds > 0 ? drawn_ / seconds : 0.0, drawing_ms);
    say(std::string("vexa: view closed: ") + summary);
}

}  // namespace

// Returns when the window is closed, with both threads ended; throws vexa_tools::Exit if the
// window cannot be made.
void run_view(const vesperline::Connection& connection, const vesperline::Functions& functions,
              const ViewRequest& request) {
    View view(connection, functions, request);
    view.run();
}

}  // namespace vexa_cli
