// The connect stamp's parser over any file head: only the first bytes up to
// the read limit count, and a stamp it reads writes back as one that reads
// the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "instance/stamp_text.h"

namespace {

bool same(const vesperline::StampTime& a, const vesperline::StampTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size heap copy: a read past the bytes trips AddressSanitizer.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string_view view(bytes);
    vesperline::StampTime stamp;
    bool parsed = vesperline::parse_stamp(view, stamp);

    vesperline::StampTime head;
    bool head_parsed = vesperline::parse_stamp(view.substr(0, vesperline::kStampReadLimit), head);
    FUZZ_CHECK(parsed == head_parsed);
    if (!parsed) return 0;
    FUZZ_CHECK(same(stamp, head));

    // Fields within the format's widths (a sign read as part of a number can
    // give a wider one) come back unchanged from the written stamp.
    if (stamp.year > 9999 || stamp.month > 99 || stamp.day > 99 || stamp.hour > 99 || stamp.minute > 99 ||
        stamp.second > 99)
        return 0;
    std::string written = vesperline::format_stamp(stamp);
    FUZZ_CHECK(written.size() == 19);
    vesperline::StampTime again;
    FUZZ_CHECK(vesperline::parse_stamp(written, again));
    FUZZ_CHECK(same(stamp, again));
    FUZZ_CHECK(vesperline::same_day(stamp, again));
    return 0;
}
