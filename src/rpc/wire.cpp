#include "rpc/wire.h"

#include <cstring>

namespace vesperline::wire {

bool Writer::reserve(size_t n) {
    if (!ok_ || capacity_ - size_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

void Writer::put_u32(uint32_t value) {
    if (!reserve(4)) return;
    if (data_) {
        uint8_t* p = data_ + size_;
        p[0] = static_cast<uint8_t>(value);
        p[1] = static_cast<uint8_t>(value >> 8);
        p[2] = static_cast<uint8_t>(value >> 16);
        p[3] = static_cast<uint8_t>(value >> 24);
    }
    size_ += 4;
}

void Writer::put_long(int32_t value) {
    align4();
    put_u32(static_cast<uint32_t>(value));
}

void Writer::put_float(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    align4();
    put_u32(bits);
}

void Writer::put_bytes(std::string_view bytes) {
    if (!reserve(bytes.size())) return;
    if (data_ && !bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

void Writer::align4() {
    size_t fill = (4 - size_ % 4) % 4;
    if (!reserve(fill)) return;
    if (data_) std::memset(data_ + size_, 0, fill);
    size_ += fill;
}

void Writer::put_array_counts(uint32_t maximum, uint32_t offset, uint32_t actual, std::string_view bytes) {
    align4();
    put_u32(maximum);
    put_u32(offset);
    put_u32(actual);
    put_bytes(bytes);
}

void Writer::put_array(std::string_view bytes) {
    auto count = static_cast<uint32_t>(bytes.size());
    put_array_counts(count, 0, count, bytes);
}

bool Reader::align4() {
    size_t fill = (4 - used_ % 4) % 4;
    if (left_ < fill) return false;
    left_ -= fill;
    used_ += fill;
    return true;
}

bool Reader::get_u32(uint32_t& value) {
    if (!align4() || left_ < 4) return false;
    const uint8_t* p = data_ + used_;
    value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    left_ -= 4;
    used_ += 4;
    return true;
}

bool Reader::get_long(int32_t& value) {
    uint32_t bits;
    if (!get_u32(bits)) return false;
    value = static_cast<int32_t>(bits);
    return true;
}

bool Reader::get_float(float& value) {
    uint32_t bits;
    if (!get_u32(bits)) return false;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

bool Reader::get_array(int32_t count, std::string_view& bytes) {
    uint32_t maximum, offset, actual;
    if (count < 0 || !get_u32(maximum) || !get_u32(offset) || !get_u32(actual)) return false;
    auto expected = static_cast<uint32_t>(count);
    if (maximum != expected || offset != 0 || actual != expected || left_ < expected) return false;
    bytes = std::string_view(reinterpret_cast<const char*>(data_ + used_), expected);
    left_ -= expected;
    used_ += expected;
    return true;
}

namespace {

void put_counted(Writer& out, std::string_view bytes) {
    out.put_long(static_cast<int32_t>(bytes.size()));
    out.put_array(bytes);
}

bool get_counted(Reader& in, std::string_view& bytes) {
    int32_t count;
    return in.get_long(count) && in.get_array(count, bytes);
}

}  // namespace

void encode(Writer& out, const RendererCommandRequest& request) {
    out.put_long(request.fixed_zero);
    put_counted(out, request.channel);
    auto payload_length = static_cast<uint32_t>(request.payload_head.size() + request.payload_tail.size());
    out.put_long(static_cast<int32_t>(payload_length));
    out.put_array_counts(payload_length, 0, payload_length, request.payload_head);
    out.put_bytes(request.payload_tail);
}

void encode(Writer& out, const RendererCaptureRequest& request) {
    out.put_long(request.display_id);
    out.put_long(request.buffer_size);
    out.put_long(request.fixed_one);
    out.put_long(request.buffer_size_again);
    put_counted(out, request.section_name);
}

void encode(Writer& out, const ShellReportClientRequest& request) {
    put_counted(out, request.report);
    put_counted(out, request.extra);
}

void encode(Writer& out, const ShellSendInputRequest& request) { put_counted(out, request.command); }

void encode(Writer& out, const ShellCallRequest& request) {
    put_counted(out, request.call_name);
    put_counted(out, request.argument_text);
    out.put_long(request.reply_capacity);
}

bool decode(const uint8_t* data, size_t size, RendererCommandRequest& request) {
    Reader in(data, size);
    request.payload_tail = {};
    return in.get_long(request.fixed_zero) && get_counted(in, request.channel) &&
           get_counted(in, request.payload_head);
}

bool decode(const uint8_t* data, size_t size, RendererCaptureRequest& request) {
    Reader in(data, size);
    return in.get_long(request.display_id) && in.get_long(request.buffer_size) &&
           in.get_long(request.fixed_one) && in.get_long(request.buffer_size_again) &&
           get_counted(in, request.section_name);
}

bool decode(const uint8_t* data, size_t size, ShellReportClientRequest& request) {
    Reader in(data, size);
    return get_counted(in, request.report) && get_counted(in, request.extra);
}

bool decode(const uint8_t* data, size_t size, ShellSendInputRequest& request) {
    Reader in(data, size);
    return get_counted(in, request.command);
}

bool decode(const uint8_t* data, size_t size, ShellCallRequest& request) {
    Reader in(data, size);
    return get_counted(in, request.call_name) && get_counted(in, request.argument_text) &&
           in.get_long(request.reply_capacity);
}

void encode_capture_response(Writer& out, const CaptureResponse& response) {
    out.put_long(response.width);
    out.put_long(response.height);
    out.put_float(response.rotation);
    out.put_long(response.result);
}

void encode_result_response(Writer& out, int32_t result) { out.put_long(result); }

void encode_shell_call_response(Writer& out, std::string_view reply) { put_counted(out, reply); }

bool decode_capture_response(const uint8_t* data, size_t size, CaptureResponse& response) {
    Reader in(data, size);
    return in.get_long(response.width) && in.get_long(response.height) && in.get_float(response.rotation) &&
           in.get_long(response.result);
}

bool decode_result_response(const uint8_t* data, size_t size, int32_t& result) {
    Reader in(data, size);
    return in.get_long(result);
}

bool decode_shell_call_response(const uint8_t* data, size_t size, int32_t capacity, char* reply,
                                int32_t& reply_length) {
    Reader in(data, size);
    int32_t length;
    std::string_view bytes;
    if (!in.get_long(length) || length < 0 || length > capacity || !in.get_array(length, bytes)) return false;
    if (!bytes.empty()) std::memcpy(reply, bytes.data(), bytes.size());
    reply_length = length;
    return true;
}

}  // namespace vesperline::wire
