// The caller's memory touched up front, where an export starts and holds
// nothing yet: a pointer that cannot be read or written faults there, on its
// way to the caller's handler, and never in the middle of a call that holds
// the connection, a lock or memory of its own. Touching changes no byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace vesperline {

// No page is smaller.
inline constexpr size_t kTouchStride = 4096;

inline void touch_for_reading(const void* memory, size_t bytes) {
    const volatile uint8_t* p = static_cast<const volatile uint8_t*>(memory);
    if (bytes == 0) return;
    for (size_t at = 0; at < bytes; at += kTouchStride) (void)p[at];
    (void)p[bytes - 1];
}

// An atomic addition of 0: it needs the page writable and leaves what another
// thread writes meanwhile as it was.
inline void touch_for_writing(void* memory, size_t bytes) {
    uint8_t* p = static_cast<uint8_t*>(memory);
    if (bytes == 0) return;
    for (size_t at = 0; at < bytes; at += kTouchStride) __atomic_fetch_add(p + at, 0, __ATOMIC_RELAXED);
    __atomic_fetch_add(p + bytes - 1, 0, __ATOMIC_RELAXED);
}

template <class T>
void touch_for_writing(T* value) {
    if (value) touch_for_writing(value, sizeof *value);
}
template <class T>
void touch_for_reading(const T* value) {
    if (value) touch_for_reading(value, sizeof *value);
}

// Reads a zero-terminated text to its end.
inline void touch_text(const char* text) {
    if (!text) return;
    volatile size_t length = std::strlen(text);
    (void)length;
}

}  // namespace vesperline
