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

bool encode(Writer& out, const RendererCommandRequest& message) {
    out.put_long(message.fixed_zero);
    put_counted(out, message.channel);
    auto payload_length = static_cast<uint32_t>(message.payload_head.size() + message.payload_tail.size());
    out.put_long(static_cast<int32_t>(payload_length));
    out.put_array_counts(payload_length, 0, payload_length, message.payload_head);
    out.put_bytes(message.payload_tail);
    return out.ok();
}

bool encode(Writer& out, const RendererCaptureRequest& message) {
    out.put_long(message.display_id);
    out.put_long(message.buffer_size);
    out.put_long(message.fixed_one);
    out.put_long(message.buffer_size_again);
    put_counted(out, message.section_name);
    return out.ok();
}

bool encode(Writer& out, const ShellReportClientRequest& message) {
    put_counted(out, message.report);
    put_counted(out, message.extra);
    return out.ok();
}

bool encode(Writer& out, const ShellSendInputRequest& message) {
    put_counted(out, message.command);
    return out.ok();
}

bool encode(Writer& out, const ShellCallRequest& message) {
    put_counted(out, message.call_name);
    put_counted(out, message.argument_text);
    out.put_long(message.reply_capacity);
    return out.ok();
}

bool encode(Writer& out, const CaptureResponse& message) {
    out.put_long(message.width);
    out.put_long(message.height);
    out.put_float(message.rotation);
    out.put_long(message.result);
    return out.ok();
}

bool encode(Writer& out, const ResultResponse& message) {
    out.put_long(message.result);
    return out.ok();
}

bool encode(Writer& out, const ReportClientResponse&) { return out.ok(); }

bool encode(Writer& out, const ShellCallResponse& message) {
    put_counted(out, message.reply);
    return out.ok();
}

bool decode(Reader& in, RendererCommandRequest& message) {
    message.payload_tail = {};
    return in.get_long(message.fixed_zero) && get_counted(in, message.channel) &&
           get_counted(in, message.payload_head);
}

bool decode(Reader& in, RendererCaptureRequest& message) {
    return in.get_long(message.display_id) && in.get_long(message.buffer_size) &&
           in.get_long(message.fixed_one) && in.get_long(message.buffer_size_again) &&
           get_counted(in, message.section_name);
}

bool decode(Reader& in, ShellReportClientRequest& message) {
    return get_counted(in, message.report) && get_counted(in, message.extra);
}

bool decode(Reader& in, ShellSendInputRequest& message) { return get_counted(in, message.command); }

bool decode(Reader& in, ShellCallRequest& message) {
    return get_counted(in, message.call_name) && get_counted(in, message.argument_text) &&
           in.get_long(message.reply_capacity);
}

bool decode(Reader& in, CaptureResponse& message) {
    return in.get_long(message.width) && in.get_long(message.height) && in.get_float(message.rotation) &&
           in.get_long(message.result);
}

bool decode(Reader& in, ResultResponse& message) { return in.get_long(message.result); }

bool decode(Reader&, ReportClientResponse&) { return true; }

bool decode(Reader& in, ShellCallResponse& message) {
    int32_t length;
    return in.get_long(length) && length >= 0 && length <= message.capacity &&
           in.get_array(length, message.reply);
}

}  // namespace vesperline::wire
