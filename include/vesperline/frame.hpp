// vesperline/frame.hpp: Frame, the buffer a capture fills and reuses, with the pixel formats,
// the rectangle of a display it is made for, and its size checked against one call's most.
#ifndef VESPERLINE_FRAME_HPP
#define VESPERLINE_FRAME_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "functions.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {

// One pixel of a frame, in the renderer's byte order.
struct Bgra {
    uint8_t blue = 0;
    uint8_t green = 0;
    uint8_t red = 0;
    uint8_t alpha = 0;
};

namespace detail {

// Connection's captures and waits (capture.hpp), which fill a Frame's buffer.
template <class Self>
class Captures;

// width x height x pixel_bytes, or 0 when that is not a frame one capture
// can copy (a size of 0 or below, or more bytes than kLargestCount). Checked
// before it is multiplied, so it never wraps, in 32 bits or 64.
[[nodiscard]] constexpr size_t frame_bytes(int32_t width, int32_t height, int32_t pixel_bytes = 4) noexcept {
    if (width <= 0 || height <= 0 || pixel_bytes <= 0) return 0;
    const auto bytes = static_cast<size_t>(pixel_bytes);
    if (static_cast<size_t>(width) > kLargestCount / bytes / static_cast<size_t>(height)) return 0;
    return static_cast<size_t>(width) * static_cast<size_t>(height) * bytes;
}

}  // namespace detail

// The pixel formats of a Frame: the bytes of a pixel, in this order. Grey
// is one byte, (77 red + 150 green + 29 blue + 128) / 256.
enum class Format : int32_t {
    bgra = VEXA_FORMAT_BGRA,  // the renderer's own
    rgba = VEXA_FORMAT_RGBA,
    bgr = VEXA_FORMAT_BGR,
    rgb = VEXA_FORMAT_RGB,
    grey = VEXA_FORMAT_GREY,
};

// 4, 3 or 1; 0 for a value that is no Format.
[[nodiscard]] constexpr int32_t bytes_per_pixel(Format format) noexcept {
    return VEXA_FORMAT_BYTES(static_cast<int32_t>(format));
}

// A rectangle of a display's frame, in its pixels; Region{} is the whole
// frame, whatever its size.
struct Region {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};
constexpr bool operator==(Region a, Region b) noexcept {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}
constexpr bool operator!=(Region a, Region b) noexcept { return !(a == b); }

// A captured frame, or the part of one that it is made for: width x height
// pixels of its Format, top row first, rows packed (stride() bytes apart).
// Made by default it is the whole frame in the renderer's BGRA; made with a
// Region, a Format and a scale (1 to 4: each pixel the rounded mean of scale
// x scale pixels of the display, a rest of fewer columns or rows left out)
// it holds that rectangle, converted and scaled as the library copies it.
// Its buffer grows to the largest capture made into it and is reused, so
// capturing one shape again and again allocates nothing after the first.
class Frame {
public:
    Frame() = default;
    explicit Frame(Region region, Format format = Format::bgra, int32_t scale = 1)
        : region_(region), format_(format), scale_(scale) {}
    explicit Frame(Format format, int32_t scale = 1) : format_(format), scale_(scale) {}
    Frame(const Frame&) = default;
    Frame& operator=(const Frame&) = default;
    // A frame moved from keeps its shape and holds no picture (0 x 0, no
    // buffer), so that its size never tells of bytes it has not.
    Frame(Frame&& other) noexcept
        : pixels_(std::move(other.pixels_)),
          region_(other.region_),
          format_(other.format_),
          scale_(other.scale_),
          width_(other.width_),
          height_(other.height_),
          frame_width_(other.frame_width_),
          frame_height_(other.frame_height_) {
        other.forget_picture();
    }
    Frame& operator=(Frame&& other) noexcept {
        if (this != &other) {
            pixels_ = std::move(other.pixels_);
            region_ = other.region_;
            format_ = other.format_;
            scale_ = other.scale_;
            width_ = other.width_;
            height_ = other.height_;
            frame_width_ = other.frame_width_;
            frame_height_ = other.frame_height_;
            other.forget_picture();
        }
        return *this;
    }
    ~Frame() = default;

    // What the next capture into the frame takes; the frame holds no picture
    // until then (its size is 0 x 0), but keeps its buffer.
    void set_shape(Region region, Format format = Format::bgra, int32_t scale = 1) noexcept {
        region_ = region;
        format_ = format;
        scale_ = scale;
        width_ = height_ = frame_width_ = frame_height_ = 0;
    }
    Region region() const noexcept { return region_; }
    Format format() const noexcept { return format_; }
    int32_t scale() const noexcept { return scale_; }

    // The pixels held, after the scale.
    int32_t width() const noexcept { return width_; }
    int32_t height() const noexcept { return height_; }
    // The display's whole frame at that capture, before the rectangle and
    // the scale.
    int32_t frame_width() const noexcept { return frame_width_; }
    int32_t frame_height() const noexcept { return frame_height_; }
    size_t stride() const noexcept {
        return static_cast<size_t>(width_) * static_cast<size_t>(bytes_per_pixel(format_));
    }
    // width x height x the format's bytes.
    size_t size() const noexcept { return stride() * static_cast<size_t>(height_); }
    const uint8_t* data() const noexcept { return pixels_.data(); }
    uint8_t* data() noexcept { return pixels_.data(); }
    // Row y, 0 at the top; y must be below height() (unchecked).
    const uint8_t* row(int32_t y) const noexcept {
        return pixels_.data() + stride() * static_cast<size_t>(y);
    }
    uint8_t* row(int32_t y) noexcept { return pixels_.data() + stride() * static_cast<size_t>(y); }
    // Pixel (x, y), (0, 0) at the top left; outside the frame is an Error.
    // In any format: a format without alpha gives 255 there, grey gives its
    // value as blue, green and red.
    [[nodiscard]] Bgra pixel(int32_t x, int32_t y) const {
        if (x < 0 || y < 0 || x >= width_ || y >= height_)
            throw Error(Result::invalid_argument, "pixel",
                        "(" + std::to_string(x) + ", " + std::to_string(y) + ") is outside the frame of " +
                            std::to_string(width_) + " x " + std::to_string(height_));
        const uint8_t* p = row(y) + static_cast<size_t>(x) * static_cast<size_t>(bytes_per_pixel(format_));
        switch (format_) {
            case Format::rgba:
                return Bgra{p[2], p[1], p[0], p[3]};
            case Format::bgr:
                return Bgra{p[0], p[1], p[2], 255};
            case Format::rgb:
                return Bgra{p[2], p[1], p[0], 255};
            case Format::grey:
                return Bgra{p[0], p[0], p[0], 255};
            case Format::bgra:
                break;
        }
        return Bgra{p[0], p[1], p[2], p[3]};
    }
    // The bytes the buffer holds, at least size().
    size_t capacity() const noexcept { return pixels_.size(); }
    // Grows the buffer to `bytes`, so that a first capture of a frame that
    // fits needs no question for its size.
    void reserve(size_t bytes) {
        if (bytes > pixels_.size()) pixels_.resize(bytes);
    }

private:
    template <class>
    friend class detail::Captures;
    void forget_picture() noexcept {
        pixels_.clear();
        pixels_.shrink_to_fit();
        width_ = height_ = frame_width_ = frame_height_ = 0;
    }
    // The whole frame in the renderer's BGRA: what vexa_capture_display gives.
    bool whole_bgra() const noexcept { return region_ == Region{} && format_ == Format::bgra && scale_ == 1; }

    std::vector<uint8_t> pixels_;
    Region region_;
    Format format_ = Format::bgra;
    int32_t scale_ = 1;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t frame_width_ = 0;
    int32_t frame_height_ = 0;
};

}  // namespace v0_2
}  // namespace vesperline

#endif
