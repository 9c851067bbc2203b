// Decimal text of a signed 32-bit integer: "-" first when negative, no
// leading zeros, no plus sign, the most negative value written in full.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesperline {

inline constexpr size_t kMaxDecimalLength = 11;

// Writes the digits at `out` (room for kMaxDecimalLength) and returns their count.
inline size_t write_decimal(int32_t value, char* out) {
    char digits[kMaxDecimalLength];
    size_t count = 0;
    // Work in unsigned arithmetic so that the most negative value needs no negation.
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t length = 0;
    if (value < 0) out[length++] = '-';
    while (count > 0) out[length++] = digits[--count];
    return length;
}

}  // namespace vesperline
