#include "view.h"

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "action.h"
#include "call_failure.h"
#include "commands.h"
#include "exit_codes.h"
#include "tool_common.h"
#include "view_window.h"

namespace vexa_cli {
namespace {

using vexa_tools::say;
using vexa_tools::widen;

constexpr UINT_PTR kTitleTimer = 1;
constexpr int32_t kCallDeadlineMs = 2000;
constexpr int kStatusPadding = 4;
constexpr auto kNoteShown = std::chrono::seconds(4);

// What the renderer is doing, as the status shows it: empty when frames come.
std::string renderer_state(const FrameSource& source) {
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

}  // namespace

std::string hex_colour(const uint8_t* bgra) {
    char text[64];
    std::snprintf(text, sizeof text, "#%02X%02X%02X (BGRA %u,%u,%u,%u)", bgra[2], bgra[1], bgra[0], bgra[0],
                  bgra[1], bgra[2], bgra[3]);
    return text;
}

std::string ViewWindow::status_text() {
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

bool ViewWindow::ask_geometry(int32_t& width, int32_t& height) {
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

void ViewWindow::update_layout() {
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

void ViewWindow::update_title() {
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

void ViewWindow::paint() {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window_, &ps);
    draw(dc);
    EndPaint(window_, &ps);
}

void ViewWindow::draw(HDC dc) {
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

namespace {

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

}  // namespace

LRESULT CALLBACK ViewWindow::procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_NCCREATE) {
        auto* view = static_cast<ViewWindow*>(reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(view));
        view->window_ = window;
    }
    auto* view = reinterpret_cast<ViewWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!view) return DefWindowProcW(window, message, w, l);
    try {
        return view->handle(message, w, l);
    } catch (const std::exception& error) {
        // Nothing leaves a window procedure: the view says so and goes on.
        say(std::string("vexa: view: ") + error.what());
        return DefWindowProcW(window, message, w, l);
    }
}

LRESULT ViewWindow::handle(UINT message, WPARAM w, LPARAM l) {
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

void ViewWindow::run() {
    // Every call of the handle has a deadline, so a hung renderer shows as
    // waiting and input gives up rather than piling up for ever.
    functions_.set_call_timeout(connection_.handle(), kCallDeadlineMs);
    int32_t width = 0, height = 0;
    // A display the renderer will not draw is none to show; one that does
    // not answer is waited for by the capture thread.
    const int32_t drawn =
        functions_.capture_display(connection_.handle(), request_.display, 0, &width, &height, nullptr);
    if (display_refused(functions_, drawn))
        throw vexa_tools::Exit(kFailed, no_display(request_.instance, request_.display));
    if (drawn != RESULT_OK || !ask_geometry(width, height) || width <= 0 || height <= 0)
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

void run_view(const vesperline::Connection& connection, const vesperline::Functions& functions,
              const ViewRequest& request) {
    ViewWindow view(connection, functions, request);
    view.run();
}

Action prepare_view(const vexa_tools::CommandLine& line) {
    ViewRequest request;
    request.instance = line.number("--index");
    if (line.has("--zoom")) request.zoom = factor_value(line.value("--zoom"));
    return [request](const Session& s) {
        ViewRequest shown = request;
        shown.install = vexa_tools::narrow(s.install);
        shown.display = s.display;
        run_view(s.connection, s.functions, shown);
    };
}

}  // namespace vexa_cli
