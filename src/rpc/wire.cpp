/*
 * Converts the requests and responses to and from stub data. Writer and Reader each keep a running
 * position, pad numbers to multiples of four from the start of the data, and remember a failure so
 * that later steps do nothing. An array goes out as three counts and then its bytes, usually
 * preceded by a separate length. The encode and decode overloads fix the order of fields, which
 * must agree between the two for each message.
 */
#include "rpc/wire.h"

#include <cstring>

namespace vesperline::wire {

// A failure sticks: once one write does not fit, later ones are refused too, even smaller ones
// that would. Comparing against the room left, instead of adding n to size_, cannot overflow,
// since size_ never passes capacity_.
bool Writer::reserve(size_t n) {
    if (!ok_ || capacity_ - size_ < n) {
        ok_ = false;
        return false;
    }
    return true;
}

void Writer::put_u32(uint32_t value) {
    if (!reserve(4)) return;
    // Without a data pointer the writer stores nothing and only advances size_, so the same encode
    // code can measure a message.
    if (data_) {
        uint8_t* p = data_ + size_;
        // Lowest byte first, whatever the machine's own order: 1734 (0x6C6) goes out as C6 06 00
        // 00.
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
    // At size 5 the fill is 3; at size 8 the inner result is 4, which the outer remainder turns
    // into 0.
    size_t fill = (4 - size_ % 4) % 4;
    if (!reserve(fill)) return;
    // Fill bytes are zeroed so that whatever the buffer held before is not sent.
    if (data_) std::memset(data_ + size_, 0, fill);
    size_ += fill;
}

// The counts may exceed the bytes given here. The caller must then append the rest with put_bytes
// straight away, before anything that aligns.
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

// A six-byte CaptureResponse, for example, gives "height at byte 4: too few bytes (2 left)".
std::string describe(const DecodeFailure& failure) {
    if (!failure.field) return "none";
    return std::string(failure.field) + " at byte " + std::to_string(failure.offset) + ": " +
           failure.problem + " (" + std::to_string(failure.left) + " left)";
}

bool Reader::refuse(const char* field, const char* problem) {
    // Only the first failure is kept, since it names the real cause. The constant false lets
    // callers return this call directly.
    if (!failure_.field) failure_ = DecodeFailure{field, problem, used_, left_};
    return false;
}

// Checks only; the caller moves used_ and left_ forward itself, and by the same amount, so that
// their sum stays the data's full length.
bool Reader::take(const char* field, size_t n) {
    if (failure_.field) return false;
    if (left_ < n) return refuse(field, "too few bytes");
    return true;
}

bool Reader::align4(const char* field) {
    // Fill is consumed ahead of a number, not after an array, so data that ends in an array of odd
    // length needs no trailing fill.
    size_t fill = (4 - used_ % 4) % 4;
    if (!take(field, fill)) return false;
    left_ -= fill;
    used_ += fill;
    return true;
}

bool Reader::get_u32(const char* field, uint32_t& value) {
    if (!align4(field) || !take(field, 4)) return false;
    const uint8_t* p = data_ + used_;
    value = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    left_ -= 4;
    used_ += 4;
    return true;
}

bool Reader::get_long(const char* field, int32_t& value) {
    uint32_t bits;
    if (!get_u32(field, bits)) return false;
    value = static_cast<int32_t>(bits);
    return true;
}

bool Reader::get_float(const char* field, float& value) {
    uint32_t bits;
    if (!get_u32(field, bits)) return false;
    std::memcpy(&value, &bits, sizeof value);
    return true;
}

// The result is a view into the reader's data, not a copy. For a count of 3 the data must hold 3,
// 0, 3 and then three bytes; a number after them starts one fill byte later.
bool Reader::get_array(const char* field, int32_t count, std::string_view& bytes) {
    // Must precede the cast below, which would turn -1 into 4294967295.
    if (count < 0) return refuse(field, "a negative length");
    uint32_t maximum, offset, actual;
    if (!get_u32(field, maximum) || !get_u32(field, offset) || !get_u32(field, actual)) return false;
    auto expected = static_cast<uint32_t>(count);
    if (maximum != expected || actual != expected) return refuse(field, "counts that differ from its length");
    if (offset != 0) return refuse(field, "an offset that is not 0");
    if (!take(field, expected)) return false;
    bytes = std::string_view(reinterpret_cast<const char*>(data_ + used_), expected);
    left_ -= expected;
    used_ += expected;
    return true;
}

// Leftover bytes count as a failure, so a message longer than its layout is refused, not silently
// cut.
bool Reader::end() { return left_ == 0 || refuse("the end", "bytes after the last field"); }

namespace {

// The length appears twice over, as a parameter of its own and in the array's counts; get_array
// insists that they agree.
void put_counted(Writer& out, std::string_view bytes) {
    out.put_long(static_cast<int32_t>(bytes.size()));
    out.put_array(bytes);
}

// A count parameter named `length` and the char array `field` that it counts.
bool get_counted(Reader& in, const char* length, const char* field, std::string_view& bytes) {
    int32_t count;
    return in.get_long(length, count) && in.get_array(field, count, bytes);
}

}  // namespace

// With channel "ab", head "x" and tail "yz", the channel's bytes end at 22, two fill bytes follow,
// the payload length 3 sits at 24, its counts at 28 and "xyz" at 40, for 43 bytes in all.
bool encode(Writer& out, const RendererCommandRequest& message) {
    out.put_long(message.fixed_zero);
    put_counted(out, message.channel);
    auto payload_length = static_cast<uint32_t>(message.payload_head.size() + message.payload_tail.size());
    out.put_long(static_cast<int32_t>(payload_length));
    out.put_array_counts(payload_length, 0, payload_length, message.payload_head);
    // put_bytes does not align, so the tail follows the head without a gap and the two read back
    // as one array.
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

// Only the capacity for the reply is sent, never the contents of the caller's reply buffer.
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
    // The wire does not show where head and tail met, so the whole payload lands in the head and
    // the tail is cleared.
    message.payload_tail = {};
    return in.get_long("fixed_zero", message.fixed_zero) &&
           get_counted(in, "channel_length", "channel", message.channel) &&
           get_counted(in, "payload_length", "payload", message.payload_head);
}

bool decode(Reader& in, RendererCaptureRequest& message) {
    return in.get_long("display_id", message.display_id) && in.get_long("buffer_size", message.buffer_size) &&
           in.get_long("fixed_one", message.fixed_one) &&
           in.get_long("buffer_size_again", message.buffer_size_again) &&
           get_counted(in, "section_name_length", "section_name", message.section_name);
}

bool decode(Reader& in, ShellReportClientRequest& message) {
    return get_counted(in, "report_length", "report", message.report) &&
           get_counted(in, "extra_length", "extra", message.extra);
}

bool decode(Reader& in, ShellSendInputRequest& message) {
    return get_counted(in, "command_length", "command", message.command);
}

bool decode(Reader& in, ShellCallRequest& message) {
    return get_counted(in, "call_name_length", "call_name", message.call_name) &&
           get_counted(in, "argument_length", "argument_text", message.argument_text) &&
           in.get_long("reply_capacity", message.reply_capacity);
}

bool decode(Reader& in, CaptureResponse& message) {
    return in.get_long("width", message.width) && in.get_long("height", message.height) &&
           in.get_float("rotation", message.rotation) && in.get_long("result", message.result);
}

bool decode(Reader& in, ResultResponse& message) { return in.get_long("result", message.result); }

bool decode(Reader&, ReportClientResponse&) { return true; }

// message.capacity is an input here and must be set by the caller. With 16 offered, a length of 16
// passes and 17 is refused before the array is read.
bool decode(Reader& in, ShellCallResponse& message) {
    int32_t length;
    if (!in.get_long("reply_length", length)) return false;
    // get_array would refuse this too, but would name the array as the failing field instead of
    // its length.
    if (length < 0) return in.refuse("reply_length", "a negative length");
    if (length > message.capacity) return in.refuse("reply_length", "more than the capacity offered");
    return in.get_array("reply", length, message.reply);
}

}  // namespace vesperline::wire
