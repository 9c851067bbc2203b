// NDR stub data of the five procedures, byte for byte, for both the client
// (requests out, responses in) and a peer service (requests in, responses out).
// Every read is bounds-checked against the bytes left.
#pragma once

#include <cstddef>
#include <cstdint>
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

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), left_(size) {}
    bool get_long(int32_t& value);
    bool get_float(float& value);
    bool get_u32(uint32_t& value);
    // A char array whose count parameter is `count`: both counts must equal it
    // and the offset must be 0.
    bool get_array(int32_t count, std::string_view& bytes);
    bool align4();
    size_t consumed() const { return used_; }
    size_t left() const { return left_; }

private:
    const uint8_t* data_;
    size_t left_;
    size_t used_ = 0;
};

// --- requests (client encodes, service decodes) ---

struct RendererCommandRequest {
    int32_t fixed_zero = 0;
    std::string_view channel;
    // The payload travels as one array; the client hands it in two pieces so
    // that "TEXT:" and the caller's bytes need no joining copy.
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

void encode(Writer& out, const RendererCommandRequest& request);
void encode(Writer& out, const RendererCaptureRequest& request);
void encode(Writer& out, const ShellReportClientRequest& request);
void encode(Writer& out, const ShellSendInputRequest& request);
void encode(Writer& out, const ShellCallRequest& request);

// Decoded views point into the request bytes; payload_tail stays empty.
bool decode(const uint8_t* data, size_t size, RendererCommandRequest& request);
bool decode(const uint8_t* data, size_t size, RendererCaptureRequest& request);
bool decode(const uint8_t* data, size_t size, ShellReportClientRequest& request);
bool decode(const uint8_t* data, size_t size, ShellSendInputRequest& request);
bool decode(const uint8_t* data, size_t size, ShellCallRequest& request);

// --- responses (service encodes, client decodes) ---

struct CaptureResponse {
    int32_t width = 0;
    int32_t height = 0;
    float rotation = 0.0f;
    int32_t result = 0;
};

void encode_capture_response(Writer& out, const CaptureResponse& response);
void encode_result_response(Writer& out, int32_t result);
void encode_shell_call_response(Writer& out, std::string_view reply);

bool decode_capture_response(const uint8_t* data, size_t size, CaptureResponse& response);
bool decode_result_response(const uint8_t* data, size_t size, int32_t& result);
// Accepts only 0 <= reply_length <= capacity; writes the reply bytes to the
// start of `reply` (capacity bytes) and nothing anywhere else.
bool decode_shell_call_response(const uint8_t* data, size_t size, int32_t capacity, char* reply,
                                int32_t& reply_length);

}  // namespace vesperline::wire
