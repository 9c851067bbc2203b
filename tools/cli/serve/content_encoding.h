// The encoding of a raw frame's body: zstd when the request's
// Accept-Encoding takes it, the bytes as they are otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api.h"

namespace vexa_serve {

// True when an Accept-Encoding value takes zstd: named, or left to "*", with
// a weight above 0 (names are matched without regard to case).
bool accepts_zstd(std::string_view accept_encoding);

// Appends the zstd frame of `size` bytes to `out` (at a fast level, which
// keeps up with the frame rate); false when it cannot.
bool append_zstd(const uint8_t* bytes, size_t size, std::string& out);

// Sets the body of `response` to `size` bytes: compressed with
// Content-Encoding: zstd when `accept_encoding` takes it, as they are
// otherwise (also when compressing failed); with Vary: Accept-Encoding either
// way.
void set_encoded_body(Response& response, std::string_view accept_encoding, const uint8_t* bytes,
                      size_t size);

}  // namespace vexa_serve
