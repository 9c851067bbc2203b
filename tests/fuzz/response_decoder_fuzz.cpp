// The client's decoders of the three response layouts, over any bytes: a
// shell_call reply is taken only when its counts agree and it fits the
// reply storage, and nothing is written past that storage.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "ops/commands.h"
#include "rpc/wire.h"

namespace wire = vesperline::wire;

namespace {

constexpr size_t kGuardBytes = 64;
constexpr uint8_t kUntouched = 0xA5;

uint32_t u32_at(const uint8_t* data, size_t offset) {
    uint32_t value;
    std::memcpy(&value, data + offset, 4);
    return value;
}

void check_shell_call(const uint8_t* data, size_t size, int32_t capacity) {
    // The reply storage followed by a guard region that must stay as it is.
    std::vector<uint8_t> storage(static_cast<size_t>(capacity) + kGuardBytes, kUntouched);
    char* reply = reinterpret_cast<char*>(storage.data());
    int32_t reply_length = -7;
    bool taken = wire::decode_shell_call_response(data, size, capacity, reply, reply_length);
    for (size_t i = static_cast<size_t>(capacity); i < storage.size(); ++i)
        FUZZ_CHECK(storage[i] == kUntouched);
    if (!taken) return;
    FUZZ_CHECK(size >= 16);
    auto length = static_cast<int32_t>(u32_at(data, 0));
    FUZZ_CHECK(reply_length == length);
    FUZZ_CHECK(length >= 0 && length <= capacity);
    FUZZ_CHECK(u32_at(data, 4) == static_cast<uint32_t>(length));
    FUZZ_CHECK(u32_at(data, 8) == 0);
    FUZZ_CHECK(u32_at(data, 12) == static_cast<uint32_t>(length));
    FUZZ_CHECK(size >= 16 + static_cast<size_t>(length));
    FUZZ_CHECK(std::memcmp(reply, data + 16, static_cast<size_t>(length)) == 0);
    for (int32_t i = length; i < capacity; ++i) FUZZ_CHECK(storage[static_cast<size_t>(i)] == kUntouched);

    // What a service would send for that reply decodes to the same bytes.
    std::vector<uint8_t> again(16 + static_cast<size_t>(length));
    wire::Writer out(again.data(), again.size());
    wire::encode_shell_call_response(out, std::string_view(reply, static_cast<size_t>(length)));
    FUZZ_CHECK(out.ok() && out.size() == again.size());
    FUZZ_CHECK(std::memcmp(again.data(), data, again.size()) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wire::CaptureResponse capture;
    if (wire::decode_capture_response(data, size, capture)) {
        FUZZ_CHECK(size >= 16);
        uint8_t again[16];
        wire::Writer out(again, sizeof again);
        wire::encode_capture_response(out, capture);
        FUZZ_CHECK(out.ok() && out.size() == 16 && std::memcmp(again, data, 16) == 0);
    } else {
        FUZZ_CHECK(size < 16);
    }

    int32_t result = 0;
    bool has_result = wire::decode_result_response(data, size, result);
    FUZZ_CHECK(has_result == (size >= 4));
    if (has_result) FUZZ_CHECK(static_cast<uint32_t>(result) == u32_at(data, 0));

    for (int32_t capacity : {0, 1, 16, vesperline::kReplyCapacity}) check_shell_call(data, size, capacity);
    return 0;
}
