// The display-lookup reply read as a number, over any reply bytes, against
// the C library's own reading of the same text: leading white space, a sign,
// decimal digits, and a value beyond 32 bits saturating.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "fuzz_check.h"
#include "ops/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy: a read past the reply trips AddressSanitizer.
    std::unique_ptr<char[]> reply(new char[size]);
    std::copy(data, data + size, reply.get());
    int32_t value = vesperline::parse_display_id_reply(reply.get(), size);

    // The text up to the first zero byte, terminated, read by strtoll.
    std::string text(reply.get(), size);
    text = text.substr(0, text.find('\0'));
    errno = 0;
    long long expected = std::strtoll(text.c_str(), nullptr, 10);
    if (expected > std::numeric_limits<int32_t>::max()) expected = std::numeric_limits<int32_t>::max();
    if (expected < std::numeric_limits<int32_t>::min()) expected = std::numeric_limits<int32_t>::min();
    FUZZ_CHECK(value == expected);
    return 0;
}
