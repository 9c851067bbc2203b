// Stub data written out field by field, little-endian as NDR sends it on
// these machines: to compare with what a service received, or to hand a
// decoder bytes that no encoder would write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace testing_support {

class NdrBytes {
public:
    NdrBytes& longs(std::initializer_list<int32_t> values) {
        for (int32_t value : values) u32(static_cast<uint32_t>(value));
        return *this;
    }
    // The counts in front of a conformant varying array's bytes.
    NdrBytes& counts(uint32_t maximum, uint32_t offset, uint32_t actual) {
        u32(maximum);
        u32(offset);
        u32(actual);
        return *this;
    }
    NdrBytes& bytes(std::string_view text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    NdrBytes& repeat(size_t count, uint8_t byte) {
        bytes_.insert(bytes_.end(), count, byte);
        return *this;
    }
    // A count parameter and its char array: the count, then maximum count,
    // offset 0 and actual count, then the bytes.
    NdrBytes& counted_array(std::string_view text) {
        auto count = static_cast<uint32_t>(text.size());
        u32(count);
        return counts(count, 0, count).bytes(text);
    }
    // Zero bytes up to the next multiple of 4.
    NdrBytes& fill_to_4() {
        while (bytes_.size() % 4) bytes_.push_back(0);
        return *this;
    }
    operator std::vector<uint8_t>() const { return bytes_; }

private:
    void u32(uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
    }
    std::vector<uint8_t> bytes_;
};

}  // namespace testing_support
