// Identity of the renderer and shell interfaces and the procedures called.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesperline {

// A UUID's fields as the RPC runtime lays them out.
struct UuidFields {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

namespace uuid_detail {

constexpr uint32_t hex_digit(char c) {
    return c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
           : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
           : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                                  : throw "a UUID text holds only hexadecimal digits and dashes";
}

constexpr uint32_t hex_field(const char* text, size_t at, size_t digits) {
    uint32_t value = 0;
    for (size_t i = at; i < at + digits; ++i) value = value * 16 + hex_digit(text[i]);
    return value;
}

}  // namespace uuid_detail

// Reads "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"; used at compile time, where a
// malformed text stops the build.
constexpr UuidFields parse_uuid(const char* text) {
    const size_t dash_at[4] = {8, 13, 18, 23};
    for (size_t dash : dash_at) {
        if (text[dash] != '-') throw "a UUID text has its dashes at 8, 13, 18 and 23";
    }
    if (text[36] != '\0') throw "a UUID text has 36 characters";
    UuidFields fields{};
    fields.data1 = uuid_detail::hex_field(text, 0, 8);
    fields.data2 = static_cast<uint16_t>(uuid_detail::hex_field(text, 9, 4));
    fields.data3 = static_cast<uint16_t>(uuid_detail::hex_field(text, 14, 4));
    const size_t byte_at[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (size_t i = 0; i < 8; ++i)
        fields.data4[i] = static_cast<uint8_t>(uuid_detail::hex_field(text, byte_at[i], 2));
    return fields;
}

// The interfaces' UUIDs: this text names them in bindings, and their binary
// form for the runtime is read from it.

inline constexpr const char* kRendererUuidText = "4F867F27-7292-4FE3-A424-CF166FCFC326";
inline constexpr const char* kShellUuidText = "DB65D5C3-1CC5-467D-846C-05E298CE1BBE";
inline constexpr const char* kNdrSyntaxUuidText = "8A885D04-1CEB-11C9-9FE8-08002B104860";
inline constexpr const char* kProtocolSequence = "ncalrpc";

inline constexpr uint32_t kRendererProcedureCount = 27;
inline constexpr uint32_t kShellProcedureCount = 15;

enum RendererOpnum : uint32_t { kRendererCommand = 25, kRendererCapture = 26 };
enum ShellOpnum : uint32_t { kShellReportClient = 3, kShellSendInput = 13, kShellCall = 14 };

// A response that does not decode by its layout fails the call like a
// transport failure, with the runtime's "bad stub data" status.
inline constexpr int32_t kStatusBadStubData = 1734;

}  // namespace vesperline
