#include "platform/print.h"

#include <windows.h>

#include <cstdarg>
#include <string>

namespace vesperline {

void print_to(FILE* stream, const char* format, ...) {
    char small[512];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(small, sizeof small, format, arguments);
    va_end(arguments);
    if (length < 0) return;
    std::string large;
    const char* text = small;
    if (static_cast<size_t>(length) >= sizeof small) {
        large.resize(static_cast<size_t>(length) + 1);
        va_start(arguments, format);
        std::vsnprintf(&large[0], large.size(), format, arguments);
        va_end(arguments);
        text = large.data();
    }
    std::fflush(stream);
    HANDLE handle = GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD written = 0;
    if (handle && handle != INVALID_HANDLE_VALUE)
        WriteFile(handle, text, static_cast<DWORD>(length), &written, nullptr);
}

}  // namespace vesperline
