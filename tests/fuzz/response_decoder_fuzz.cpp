// The client's decoders of the response layouts, over any bytes: a response
// is taken only when the bytes are exactly its fields, a shell_call reply only
// when its counts agree and it fits the capacity offered, and the transport's copy of it into reply storage
// of that capacity writes nothing past that storage.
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

// The message encoded anew, which must give back the bytes it came from.
template <class Message>
void check_encodes_back(const Message& message, const uint8_t* data, size_t size) {
    std::vector<uint8_t> again(wire::encoded_size(message));
    wire::Writer out(again.data(), again.size());
    FUZZ_CHECK(wire::encode(out, message));
    FUZZ_CHECK(out.size() == again.size() && again.size() == size);
    FUZZ_CHECK(again.empty() || std::memcmp(again.data(), data, again.size()) == 0);
}

void check_shell_call(const uint8_t* data, size_t size, int32_t capacity) {
    wire::ShellCallResponse response;
    response.capacity = capacity;
    if (!wire::decode(data, size, response)) return;
    const auto length = static_cast<int32_t>(u32_at(data, 0));
    FUZZ_CHECK(size >= 16);
    FUZZ_CHECK(length >= 0 && length <= capacity);
    FUZZ_CHECK(response.reply.size() == static_cast<size_t>(length));
    FUZZ_CHECK(u32_at(data, 4) == static_cast<uint32_t>(length));
    FUZZ_CHECK(u32_at(data, 8) == 0);
    FUZZ_CHECK(u32_at(data, 12) == static_cast<uint32_t>(length));
    FUZZ_CHECK(reinterpret_cast<const uint8_t*>(response.reply.data()) == data + 16);
    FUZZ_CHECK(size == 16 + response.reply.size());
    check_encodes_back(response, data, size);

    // Reply storage of the capacity offered, followed by a guard region,
    // receives the reply as the transport copies it.
    std::vector<uint8_t> storage(static_cast<size_t>(capacity) + kGuardBytes, kUntouched);
    if (!response.reply.empty()) std::memcpy(storage.data(), response.reply.data(), response.reply.size());
    for (size_t i = static_cast<size_t>(capacity); i < storage.size(); ++i)
        FUZZ_CHECK(storage[i] == kUntouched);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wire::CaptureResponse capture;
    bool has_capture = wire::decode(data, size, capture);
    FUZZ_CHECK(has_capture == (size == 16));
    if (has_capture) check_encodes_back(capture, data, size);

    wire::ResultResponse result;
    bool has_result = wire::decode(data, size, result);
    FUZZ_CHECK(has_result == (size == 4));
    if (has_result) FUZZ_CHECK(static_cast<uint32_t>(result.result) == u32_at(data, 0));

    wire::ReportClientResponse report;
    FUZZ_CHECK(wire::decode(data, size, report) == (size == 0));

    for (int32_t capacity : {0, 1, 16, vesperline::kReplyCapacity}) check_shell_call(data, size, capacity);
    return 0;
}
