// The instance-name scanner over any configuration text: the answer does not
// depend on how the file's bytes are split into reads.
//
// Input: the text, then up to 15 cut positions of two bytes each, then one
// byte whose low four bits count the cuts. An input without that tail is
// scanned whole and at a cut after every 1024 bytes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "instance/config_scan.h"

namespace {

struct Scan {
    bool decided;
    std::string name;
};

// Feeds text[cuts[i], cuts[i + 1]) as reads of their own, each an exact-size
// heap copy so that a read past a chunk trips AddressSanitizer.
Scan scan(const uint8_t* text, size_t size, std::vector<size_t> cuts) {
    cuts.push_back(0);
    cuts.push_back(size);
    std::sort(cuts.begin(), cuts.end());
    vesperline::InstanceNameScanner scanner;
    for (size_t i = 0; i + 1 < cuts.size() && !scanner.decided(); ++i) {
        size_t length = cuts[i + 1] - cuts[i];
        std::unique_ptr<char[]> chunk(new char[length]);
        std::copy(text + cuts[i], text + cuts[i + 1], chunk.get());
        bool decided = scanner.feed(chunk.get(), length);
        FUZZ_CHECK(decided == scanner.decided());
    }
    return {scanner.decided(), scanner.name()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t text_size = size;
    std::vector<size_t> cuts;
    if (size > 0) {
        size_t count = data[size - 1] & 0x0F;
        if (size >= 1 + 2 * count) {
            text_size = size - 1 - 2 * count;
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* at = data + text_size + 2 * i;
                size_t position = static_cast<size_t>(at[0]) | static_cast<size_t>(at[1]) << 8;
                cuts.push_back(text_size ? position % (text_size + 1) : 0);
            }
        }
    }

    Scan whole = scan(data, text_size, {});
    Scan split = scan(data, text_size, cuts);
    std::vector<size_t> reads;
    for (size_t at = 1024; at < text_size; at += 1024) reads.push_back(at);
    Scan by_reads = scan(data, text_size, reads);
    FUZZ_CHECK(split.decided == whole.decided && split.name == whole.name);
    FUZZ_CHECK(by_reads.decided == whole.decided && by_reads.name == whole.name);

    // A name comes only from a deciding line: it begins with the marker and
    // holds neither a line feed nor a double quote.
    if (!whole.name.empty()) {
        FUZZ_CHECK(whole.decided);
        FUZZ_CHECK(vesperline::has_instance_marker(whole.name));
        FUZZ_CHECK(whole.name.find('\n') == std::string::npos);
        FUZZ_CHECK(whole.name.find('"') == std::string::npos);
    }
    return 0;
}
