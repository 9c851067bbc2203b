// Fake renderer and shell services of emulator instances, served in this
// process over ncalrpc at each instance's two endpoints. They decode every
// request once with the library's codec, record it, hand it to the script's
// hook of its procedure, and answer from the script.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/wire.h"

namespace vesperline::fake {

enum class Service { renderer, shell };

struct Request {
    std::string instance_name;
    Service service;
    uint32_t opnum;
    std::vector<uint8_t> bytes;  // the stub data exactly as received
};

// As a service's fault code: the call faults with status 0.
inline constexpr long kFaultWithStatusZero = -0x7FFFFFFF - 1;

// Draws a frame into the instance's section (size bytes, width x height x 4).
using Renderer =
    std::function<void(uint8_t* section, size_t size, int32_t width, int32_t height, int32_t display_id)>;

struct Script {
    int32_t width = 540;
    int32_t height = 960;
    float rotation = 0.0f;
    int32_t capture_result = 1;
    int32_t command_result = 1;  // renderer_command
    int32_t input_result = 1;    // shell_send_input
    std::string reply = "0";     // shell_call reply bytes
    // The reply_length and both counts sent back; -1 sends the reply's size.
    int32_t reply_length_sent = -1;
    // A nonzero code makes every call to that service fault with it.
    long renderer_fault = 0;
    long shell_fault = 0;
    // A hostile renderer: the frame is drawn at width x height, but a capture
    // answers this size.
    std::optional<std::pair<int32_t, int32_t>> claimed_size;
    // Bytes of zero sent after every answer of that service, as if the answer
    // were longer than it is.
    size_t renderer_trailing_bytes = 0;
    size_t shell_trailing_bytes = 0;
    // Null draws pattern_byte(i, frame) at every byte i.
    Renderer renderer;
    // Sees every request as it arrives, before it is decoded or answered,
    // outside the emulator's lock.
    std::function<void(const Request&)> observer;
    // See each procedure's request once it has decoded, before it is
    // answered, outside the emulator's lock; the views point into the
    // request's bytes, which last until the hook returns.
    std::function<void(const wire::RendererCaptureRequest&)> on_capture;
    std::function<void(const wire::RendererCommandRequest&)> on_command;
    std::function<void(const wire::ShellReportClientRequest&)> on_report;
    std::function<void(const wire::ShellSendInputRequest&)> on_input;
    std::function<void(const wire::ShellCallRequest&)> on_call;
    // Null: a capture of any display is drawn. Otherwise a capture of a
    // display for which this is false is answered with 0, as a renderer
    // refuses a display it does not have (told to `refused`).
    std::function<bool(int32_t display_id)> has_display;
    // Null answers every shell_send_input with input_result; otherwise this
    // answers it (after on_input).
    std::function<int32_t(const wire::ShellSendInputRequest&)> input_answer;
    // Null answers every shell_call with `reply`; otherwise this answers the
    // call's argument text.
    std::function<std::string(std::string_view argument_text)> answer;
    // Told why a capture was answered with 0 although capture_result is not:
    // the display is not one of has_display's, or the frame section cannot be
    // opened or mapped, or is smaller than the display (its client connected
    // before the display grew).
    std::function<void(const std::string& why)> refused;
};

// The default frame: byte i of frame number `frame` (1 for the first capture).
inline uint8_t pattern_byte(size_t i, uint32_t frame) {
    return static_cast<uint8_t>(i * 7 + (i >> 12) + frame * 13);
}

class FakeEmulator {
public:
    static FakeEmulator& instance();

    // Serves the instance's renderer and/or shell service from now on.
    // An endpoint cannot be withdrawn, so each test uses names of its own;
    // one process listens at no more than 63 endpoints (throws past that).
    void serve(const std::string& instance_name, const Script& script, bool renderer = true,
               bool shell = true);
    // Changes what an instance answers from now on.
    void update(const std::string& instance_name, const std::function<void(Script&)>& change);

    std::vector<Request> requests(const std::string& instance_name) const;
    void clear_requests(const std::string& instance_name);
    uint32_t frames_drawn(const std::string& instance_name) const;

    // Answers one call; a nonzero result is the fault to raise. Whatever it
    // throws, the dispatch routine turns into a fault.
    long dispatch(Service service, void* message);

private:
    FakeEmulator() = default;
    struct Instance;
    Instance* find_by_endpoint(Service service, const std::string& endpoint);
    // Maps the client's section of `name` for a frame of `needed` bytes;
    // nothing when done, otherwise why not (nothing stays open then). The
    // system tells a section's size only to whole pages.
    static std::optional<std::string> map_section(Instance& entry, const std::string& name, size_t needed);

    mutable std::mutex lock_;
    std::vector<Instance*> instances_;
    bool listening_ = false;
};

}  // namespace vesperline::fake
