#include <chrono>
#include <cstring>

#include "connection/frame_lock.h"
#include "ops/operations.h"
#include "platform/print.h"
#include "rpc/remote_call.h"
#include "rpc/transport.h"
#include "vesperline.h"

namespace vesperline {

namespace {

// How long a capture waits for another capture of the same instance, in this
// process or another, to finish drawing and copying.
constexpr std::chrono::milliseconds kCaptureLockWait(10000);

// Holds the instance's frame lock until the capture's end.
class HeldFrame {
public:
    explicit HeldFrame(FrameLock& lock) : lock_(lock) {}
    HeldFrame(const HeldFrame&) = delete;
    HeldFrame& operator=(const HeldFrame&) = delete;
    ~HeldFrame() { lock_.release(); }

private:
    FrameLock& lock_;
};

bool fits_section(int32_t width, int32_t height, uint32_t section_size) {
    return width >= 0 && height >= 0 &&
           static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u <= section_size;
}

}  // namespace

int32_t capture_display(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                        int32_t buffer_size, int32_t* width, int32_t* height, void* pixels) {
    // The renderer's size goes to width and height, and the copy to pixels: a
    // caller that hands none is refused before the call.
    if (!width || !height || (buffer_size > 0 && !pixels)) return RESULT_INVALID_ARGUMENT;

    FrameLock::Attempt attempt = connection.frame_lock->acquire(FrameLock::Clock::now() + kCaptureLockWait);
    if (attempt.outcome == FrameLock::Outcome::busy) {
        print_to(stderr,
                 "%s: another capture of %s (process %lu) kept its frame for more than %ld ms; try again\n",
                 export_name, connection.instance_name.c_str(), static_cast<unsigned long>(attempt.holder),
                 static_cast<long>(kCaptureLockWait.count()));
        return RESULT_RPC_FAILED;
    }
    HeldFrame held(*connection.frame_lock);

    wire::RendererCaptureRequest request;
    request.display_id = display_id;
    request.buffer_size = buffer_size;
    request.buffer_size_again = buffer_size;
    request.section_name = connection.instance_name;
    // The connect made sure that this size fits 32 bits.
    uint32_t section_size = static_cast<uint32_t>(connection.display_width) *
                            static_cast<uint32_t>(connection.display_height) * 4u;
    int32_t result = 0, frame_width = 0, frame_height = 0;
    auto capture = [&] {
        float rotation = 0.0f;
        long status = renderer_capture(connection.renderer_binding, request, &frame_width, &frame_height,
                                       &rotation, &result);
        if (status != 0 || result == 0 || buffer_size <= 0 ||
            !fits_section(frame_width, frame_height, section_size))
            return status;
        uint32_t wanted = static_cast<uint32_t>(buffer_size);
        std::memcpy(pixels, connection.frame_view, wanted < section_size ? wanted : section_size);
        return status;
    };
    if (!remote_call(export_name, "%s screencap rpc error: %ld\n", capture)) return RESULT_RPC_FAILED;
    *width = frame_width;
    *height = frame_height;
    if (result == 0) {
        print_to(stdout, "screencap fail\n");
        return RESULT_REJECTED;
    }
    // A frame larger than the section cannot have been drawn whole.
    if (!fits_section(frame_width, frame_height, section_size)) {
        print_to(stderr,
                 "%s: the renderer drew a %ldx%ld frame, which does not fit the %ldx%ld frame section made "
                 "at connect; connect again\n",
                 export_name, static_cast<long>(frame_width), static_cast<long>(frame_height),
                 static_cast<long>(connection.display_width), static_cast<long>(connection.display_height));
        return RESULT_REJECTED;
    }
    return RESULT_OK;
}

}  // namespace vesperline
