// Input command lines, the text payload, the display-lookup argument text and
// the reading of its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesperline {

// One input command line, built in place: no allocation on the input path.
// Like the stub-data writer, once an append would not fit, nothing more is
// appended and ok() stays false.
class CommandLine {
public:
    // The longest line, a multi-finger press, takes 17 + 4 * 11 + 4 + 1 bytes.
    static constexpr size_t kCapacity = 80;

    std::string_view view() const { return std::string_view(bytes_, size_); }
    bool ok() const { return ok_; }
    CommandLine& text(std::string_view piece);
    CommandLine& number(int32_t value);

private:
    char bytes_[kCapacity];
    size_t size_ = 0;
    bool ok_ = true;
};

CommandLine touch_down_command(int32_t display_id, int32_t first, int32_t second);
CommandLine touch_up_command(int32_t display_id);
CommandLine key_down_command(int32_t display_id, int32_t key_code);
CommandLine key_up_command(int32_t display_id, int32_t key_code);
CommandLine finger_down_command(int32_t display_id, int32_t finger_id, int32_t first, int32_t second);
CommandLine finger_up_command(int32_t display_id, int32_t finger_id);

inline bool is_valid_finger(int32_t finger_id) { return finger_id >= 1 && finger_id <= 10; }

struct TurnedPoint {
    int32_t first;
    int32_t second;
};

// Coordinates for a display stored as rotated by exactly 90 or 270 degrees;
// every other rotation leaves them as they are. Subtraction wraps at 32 bits.
TurnedPoint turn_for_rotation(float rotation, int32_t width, int32_t height, int32_t x, int32_t y);

inline constexpr std::string_view kTextChannel = "ime";
inline constexpr std::string_view kTextPrefix = "TEXT:";

inline constexpr std::string_view kDisplayIdCall = "getDisplayId";
inline constexpr int32_t kReplyCapacity = 1024;

// {"id": "<package, JSON-escaped>", "index": <n> }
std::string display_id_argument(std::string_view package_name, int32_t app_index);

// Reads the reply as decimal text up to its first zero byte or its end:
// leading white space, an optional sign, then digits. No digit gives 0; a
// value beyond 32 bits saturates.
int32_t parse_display_id_reply(const char* reply, size_t reply_length);
// The same reading, telling a reply without a digit apart (nullopt).
std::optional<int32_t> read_display_id_reply(const char* reply, size_t reply_length);

}  // namespace vesperline
