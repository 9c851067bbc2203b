// vesperline/lookup.hpp: Connection's questions of the instance: the display an app is on
// and a display's size and rotation.
#ifndef VESPERLINE_LOOKUP_HPP
#define VESPERLINE_LOOKUP_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "link.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {

// A display as the renderer shows it: its size in pixels and its rotation in
// degrees (0, 90, 180 or 270).
struct Geometry {
    int32_t width = 0;
    int32_t height = 0;
    float rotation = 0.0f;
};

namespace detail {

// The lookups of a Connection (Self), which gives them its Link.
template <class Self>
class Lookup {
public:
    // The display that shows app `index` of `package`, or an empty optional
    // when the instance answers that the app is on no display. Over
    // vexa_find_display: a failed call, a timeout or a lost connection throws
    // its Error (a reply that holds no display id counts as no display, with
    // the library's line); a table without vexa_find_display (a library of
    // before it) is refused as Result::invalid_argument.
    [[nodiscard]] std::optional<int32_t> display_id(std::string_view package, int32_t index = 0) const {
        constexpr const char* kName = "display_id";
        if (index < 0) throw Error(Result::invalid_argument, kName, "a negative app index");
        if (package.find('\0') != std::string_view::npos)
            throw Error(Result::invalid_argument, kName, "a package name with a zero byte");
        if (!link().functions().find_display)
            throw Error(Result::invalid_argument, kName, "the library has no vexa_find_display");
        const std::string name(package);
        int32_t display = -1;
        const int32_t result =
            link().functions().find_display(link().live("vexa_find_display"), name.c_str(), index, &display);
        if (result == RESULT_OK) return display;
        if (result == RESULT_REJECTED) return std::nullopt;
        link().check(result, "vexa_find_display");
        return std::nullopt;
    }

    // The display's geometry as the renderer answers it now (vexa_display_geometry).
    // A Connection's presses follow it: after the display turns, the
    // coordinates of touch_down and finger_down are turned by the latest
    // rotation the renderer gave (through this call or any capture), and a
    // capture of a frame that grew makes the frame section anew. (A
    // Connection over vexa_connect, of a library before vexa_open, keeps the
    // rotation of its connect.) A table without vexa_display_geometry is
    // refused as Result::invalid_argument.
    [[nodiscard]] Geometry geometry(int32_t display = 0) const {
        if (!link().functions().display_geometry)
            throw Error(Result::invalid_argument, "geometry", "the library has no vexa_display_geometry");
        Geometry answered;
        link().call(&Functions::display_geometry, "vexa_display_geometry", display, &answered.width,
                    &answered.height, &answered.rotation);
        return answered;
    }

private:
    const Link& link() const noexcept { return static_cast<const Self&>(*this).link_; }
};

}  // namespace detail
}  // namespace v0_2
}  // namespace vesperline

#endif
