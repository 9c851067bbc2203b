// vesperline/events.hpp: Connection's single input events (a touch, a finger, a key, text),
// a key press, and the release of everything the connection pressed.
#ifndef VESPERLINE_EVENTS_HPP
#define VESPERLINE_EVENTS_HPP

#include <cstdint>
#include <string_view>

#include "errors.hpp"
#include "functions.hpp"
#include "link.hpp"
#include "point.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {
namespace detail {

// Runs input(); when it throws, release() lets go of what input pressed
// before the Error goes on. A failure of the release is dropped: the
// caller learns of the failure that came first.
template <class Input, class Release>
void releasing_on_failure(Input input, Release release) {
    try {
        input();
    } catch (...) {
        try {
            release();
        } catch (...) {
        }
        throw;
    }
}
// Runs press(), setting `pressed` once the press happened or may have (it
// timed out, and may still reach the instance); one that the library
// refused did not happen and is not released.
template <class Press>
void pressing(bool& pressed, Press press) {
    try {
        press();
    } catch (const Error& error) {
        if (error.result() == Result::timed_out) pressed = true;
        throw;
    }
    pressed = true;
}

// The single events of a Connection (Self), which gives them its Link: each
// event one call of its C function, each press recorded by the library, per
// handle, for release_all.
template <class Self>
class Events {
public:
    void touch_down(Point at, int32_t display = 0) const {
        link().call(&Functions::input_event_touch_down, "vexa_input_event_touch_down", display, at.x, at.y);
    }
    void touch_up(int32_t display = 0) const {
        link().call(&Functions::input_event_touch_up, "vexa_input_event_touch_up", display);
    }
    // Fingers 1 to 10.
    void finger_down(int32_t finger, Point at, int32_t display = 0) const {
        link().call(&Functions::input_event_finger_touch_down, "vexa_input_event_finger_touch_down", display,
                    finger, at.x, at.y);
    }
    void finger_up(int32_t finger, int32_t display = 0) const {
        link().call(&Functions::input_event_finger_touch_up, "vexa_input_event_finger_touch_up", display,
                    finger);
    }
    // Key codes as Android numbers them; vesperline::key names the common ones.
    void key_down(int32_t key_code, int32_t display = 0) const {
        link().call(&Functions::input_event_key_down, "vexa_input_event_key_down", display, key_code);
    }
    void key_up(int32_t key_code, int32_t display = 0) const {
        link().call(&Functions::input_event_key_up, "vexa_input_event_key_up", display, key_code);
    }
    // A key down and its key up; a key down that timed out (it may still
    // reach the instance) is followed by a key up before the Error leaves.
    void key_press(int32_t key_code, int32_t display = 0) const {
        bool pressed = false;
        releasing_on_failure([&] { pressing(pressed, [&] { key_down(key_code, display); }); },
                             [&] {
                                 if (pressed) key_up(key_code, display);
                             });
        key_up(key_code, display);
    }
    // Releases everything this connection pressed and has not released (the
    // touch, fingers, keys, on every display), each release tried; throws the
    // first failure. The library keeps the record, per handle.
    void release_all() const {
        if (!link().functions().release_all)
            throw Error(Result::invalid_argument, "release_all", "the library has no vexa_release_all");
        link().call(&Functions::release_all, "vexa_release_all");
    }
    // UTF-8 text, sent as its bytes.
    void text(std::string_view utf8) const {
        if (utf8.size() > detail::kLargestCount)
            throw Error(Result::invalid_argument, "text", "the text is longer than one call can send");
        link().call(&Functions::input_text, "vexa_input_text", static_cast<int32_t>(utf8.size()),
                    utf8.data());
    }

private:
    const Link& link() const noexcept { return static_cast<const Self&>(*this).link_; }
};

}  // namespace detail
}  // namespace v0_2
}  // namespace vesperline

#endif
