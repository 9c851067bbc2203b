// NDR stub data of the five procedures, byte for byte, for both the client
// (requests out, responses in) and a peer service (requests in, responses out).
// Every message, request or response, is a struct with the same three
// operations: encoded_size, encode and decode. Every read is bounds-checked
// against the bytes left, and a message decodes only when its bytes are
// exactly its fields: a response with bytes after its last field is not the
// procedure's answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesperline::wire {

// Appends to caller storage; once a write would not fit, nothing more is
// written and ok() stays false. A writer over no storage only counts.
class Writer {
public:
    Writer(uint8_t* data, size_t capacity) : data_(data), capacity_(capacity) {}
    static Writer counter() { return Writer(nullptr, SIZE_MAX); }

    void put_long(int32_t value);
    void put_float(float value);
    void put_u32(uint32_t value);
    void put_bytes(std::string_view bytes);
    // A conformant varying char array: maximum count, offset, actual count, bytes.
    void put_array(std::string_view bytes);
    void put_array_counts(uint32_t maximum, uint32_t offset, uint32_t actual, std::string_view bytes);
    void align4();

    size_t size() const { return size_; }
    bool ok() const { return ok_; }

private:
    bool reserve(size_t n);
    uint8_t* data_;
    size_t capacity_;
    size_t size_ = 0;
    bool ok_ = true;
};

// Why bytes did not decode: the first read that failed, nanopb-style, so that
// a refused message says which field broke and how many bytes were left.
struct DecodeFailure {
    const char* field = nullptr;    // null while nothing has failed
    const char* problem = nullptr;  // "too few bytes", "bytes after the last field", ...
    size_t offset = 0;              // where the field began
    size_t left = 0;                // the bytes left from there
};

// "height at byte 4: too few bytes (2 left)"; "none" when nothing failed.
std::string describe(const DecodeFailure& failure);

// Reads fields in order. The first read that fails is kept as the failure,
// and every read after it fails too.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    bool get_long(const char* field, int32_t& value);
    bool get_float(const char* field, float& value);
    bool get_u32(const char* field, uint32_t& value);
    // A char array whose count parameter is `count`: both counts must equal it
    // and the offset must be 0.
    bool get_array(const char* field, int32_t count, std::string_view& bytes);
    // Fails unless every byte has been read.
    bool end();
    // Refuses a value that was read whole but is not allowed.
    bool refuse(const char* field, const char* problem);

    const DecodeFailure& failure() const { return failure_; }

private:
    bool align4(const char* field);
    bool take(const char* field, size_t n);
    const uint8_t* data_;
    size_t left_;
    size_t used_ = 0;
    DecodeFailure failure_;
};

// --- requests (client encodes, service decodes) ---

struct RendererCommandRequest {
    int32_t fixed_zero = 0;
    std::string_view channel;
    // The payload travels as one array; the client hands it in two pieces so
    // that "TEXT:" and the caller's bytes need no joining copy. A decoded
    // request holds the whole payload in payload_head.
    std::string_view payload_head;
    std::string_view payload_tail;
};

struct RendererCaptureRequest {
    int32_t display_id = 0;
    int32_t buffer_size = 0;
    int32_t fixed_one = 1;
    int32_t buffer_size_again = 0;
    std::string_view section_name;
};

struct ShellReportClientRequest {
    std::string_view report;
    std::string_view extra;
};

struct ShellSendInputRequest {
    std::string_view command;
};

struct ShellCallRequest {
    std::string_view call_name;
    std::string_view argument_text;
    int32_t reply_capacity = 0;
};

// --- responses (service encodes, client decodes) ---

// The answer of renderer_capture.
struct CaptureResponse {
    int32_t width = 0;
    int32_t height = 0;
    float rotation = 0.0f;
    int32_t result = 0;
};

// The answer of renderer_command and shell_send_input: one long.
struct ResultResponse {
    int32_t result = 0;
};

// shell_report_client answers with no stub data at all.
struct ReportClientResponse {};

// The answer of shell_call. Decoding accepts only 0 <= reply_length <=
// capacity, the capacity the request offered, and leaves `reply` a view into
// the response bytes; it writes nothing anywhere. Encoding sends the reply's
// size as reply_length and ignores capacity.
struct ShellCallResponse {
    int32_t capacity = 0;
    std::string_view reply;
};

// Each encode appends the message and returns the writer's ok(); each decode
// reads the message's fields from the reader and returns false, with the
// reader's failure, for bytes that do not hold them. Decoded views point into
// those bytes.
bool encode(Writer& out, const RendererCommandRequest& message);
bool encode(Writer& out, const RendererCaptureRequest& message);
bool encode(Writer& out, const ShellReportClientRequest& message);
bool encode(Writer& out, const ShellSendInputRequest& message);
bool encode(Writer& out, const ShellCallRequest& message);
bool encode(Writer& out, const CaptureResponse& message);
bool encode(Writer& out, const ResultResponse& message);
bool encode(Writer& out, const ReportClientResponse& message);
bool encode(Writer& out, const ShellCallResponse& message);

bool decode(Reader& in, RendererCommandRequest& message);
bool decode(Reader& in, RendererCaptureRequest& message);
bool decode(Reader& in, ShellReportClientRequest& message);
bool decode(Reader& in, ShellSendInputRequest& message);
bool decode(Reader& in, ShellCallRequest& message);
bool decode(Reader& in, CaptureResponse& message);
bool decode(Reader& in, ResultResponse& message);
bool decode(Reader& in, ReportClientResponse& message);
bool decode(Reader& in, ShellCallResponse& message);

// The bytes that encode(message) writes, counted by encoding it once into a
// writer over no storage.
template <class Message>
size_t encoded_size(const Message& message) {
    Writer counter = Writer::counter();
    encode(counter, message);
    return counter.size();
}

// Decodes a whole message: its fields and nothing after them. `failure`,
// when given, receives why the bytes were refused.
template <class Message>
bool decode(const uint8_t* data, size_t size, Message& message, DecodeFailure* failure = nullptr) {
    Reader in(data, size);
    bool whole = decode(in, message) && in.end();
    if (failure) *failure = in.failure();
    return whole;
}

}  // namespace vesperline::wire
