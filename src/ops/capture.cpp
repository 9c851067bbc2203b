#include <chrono>
#include <cstring>

#include "connection/frame_lock.h"
#include "connection/timed_call.h"
#include "ops/capture.h"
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

constexpr const char* kCaptureErrorFormat = "%s screencap rpc error: %ld\n";

// Holds the instance's frame lock until the capture's end, unless a late
// call takes it over: its drawing must not tear a later capture's frame.
class HeldFrame {
public:
    explicit HeldFrame(FrameLock& lock) : lock_(&lock) {}
    HeldFrame(const HeldFrame&) = delete;
    HeldFrame& operator=(const HeldFrame&) = delete;
    ~HeldFrame() {
        if (lock_) lock_->release();
    }
    void hand_over() { lock_ = nullptr; }

private:
    FrameLock* lock_;
};

// The renderer's answer lands in the call's own storage; the section's name
// is the record's, which a late call keeps alive.
struct CaptureCall {
    void* binding;
    int32_t display_id, buffer_size;
    std::string_view section_name;
    int32_t width = 0, height = 0, result = 0;
    float rotation = 0.0f;
    long operator()() {
        return renderer_capture(binding, display_id, buffer_size, section_name, &width, &height, &rotation,
                                &result);
    }
    void keep_copies() {}
};

bool fits_section(int32_t width, int32_t height, uint32_t section_size) {
    return width >= 0 && height >= 0 &&
           static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u <= section_size;
}

}  // namespace

int32_t capture_frame(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                      int32_t buffer_size, DrawnFrame& drawn, const FrameCopy& copy) {
    const CallDeadline deadline = deadline_of(*connection.limits);
    FrameLock::Clock::time_point lock_wait = FrameLock::Clock::now() + kCaptureLockWait;
    const bool timeout_first = deadline.timeout_ms != 0 && deadline.at < lock_wait;
    FrameLock::Attempt attempt = connection.frame_lock->acquire(timeout_first ? deadline.at : lock_wait);
    if (attempt.outcome == FrameLock::Outcome::busy) {
        if (timeout_first) {
            print_to(stderr, kTimedOutFormat, export_name, static_cast<long>(deadline.timeout_ms));
            return RESULT_TIMED_OUT;
        }
        print_to(stderr,
                 "%s: another capture of %s (process %lu) kept its frame for more than %ld ms; try again\n",
                 export_name, connection.instance_name.c_str(), static_cast<unsigned long>(attempt.holder),
                 static_cast<long>(kCaptureLockWait.count()));
        return RESULT_RPC_FAILED;
    }
    HeldFrame held(*connection.frame_lock);

    CaptureCall call{connection.renderer_binding, display_id, buffer_size, connection.instance_name};
    int32_t result = 0;
    LateCallEnd late;
    if (deadline.timeout_ms != 0)
        late = {connection.shared_from_this(), [lock = connection.frame_lock] { lock->release(); }};
    CallEnd end = timed_remote_call(
        export_name, ExportErrorLine{export_name, kCaptureErrorFormat}, connection.limits, deadline,
        std::move(call),
        [&](const CaptureCall& done) {
            result = done.result;
            drawn.answered = true;
            drawn.width = done.width;
            drawn.height = done.height;
        },
        std::move(late));
    if (end == CallEnd::timed_out) held.hand_over();
    if (end == CallEnd::timed_out || end == CallEnd::held_back) return RESULT_TIMED_OUT;
    if (end == CallEnd::failed) return RESULT_RPC_FAILED;
    if (result == 0) {
        print_to(stdout, "screencap fail\n");
        return RESULT_REJECTED;
    }
    // The connect made sure that this size fits 32 bits.
    const uint32_t section_size = static_cast<uint32_t>(connection.display_width) *
                                  static_cast<uint32_t>(connection.display_height) * 4u;
    // A frame larger than the section cannot have been drawn whole.
    if (!fits_section(drawn.width, drawn.height, section_size)) {
        print_to(stderr,
                 "%s: the renderer drew a %ldx%ld frame, which does not fit the %ldx%ld frame section made "
                 "at connect; connect again\n",
                 export_name, static_cast<long>(drawn.width), static_cast<long>(drawn.height),
                 static_cast<long>(connection.display_width), static_cast<long>(connection.display_height));
        return RESULT_REJECTED;
    }
    if (copy.prepare) {
        const int32_t prepared = copy.prepare(copy.context, drawn.width, drawn.height);
        if (prepared != RESULT_OK) return prepared;
    }
    int32_t copied = RESULT_OK;
    auto run_copy = [&] {
        copied = copy.copy(copy.context, static_cast<const uint8_t*>(connection.frame_view));
        return 0L;
    };
    if (!remote_call(export_name, kCaptureErrorFormat, run_copy)) return RESULT_RPC_FAILED;
    return copied;
}

int32_t capture_display(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                        int32_t buffer_size, int32_t* width, int32_t* height, void* pixels) {
    // The renderer's size goes to width and height, and the copy to pixels: a
    // caller that hands none is refused before the call.
    if (!width || !height || (buffer_size > 0 && !pixels)) return RESULT_INVALID_ARGUMENT;
    struct Copy {
        void* pixels;
        uint32_t wanted, section_size;
    } plain{pixels, static_cast<uint32_t>(buffer_size > 0 ? buffer_size : 0),
            static_cast<uint32_t>(connection.display_width) *
                static_cast<uint32_t>(connection.display_height) * 4u};
    DrawnFrame drawn;
    const FrameCopy copy{nullptr,
                         [](void* context, const uint8_t* frame) {
                             const Copy& c = *static_cast<const Copy*>(context);
                             if (c.wanted > 0)
                                 std::memcpy(c.pixels, frame,
                                             c.wanted < c.section_size ? c.wanted : c.section_size);
                             return RESULT_OK;
                         },
                         &plain};
    int32_t result = capture_frame(export_name, connection, display_id, buffer_size, drawn, copy);
    if (drawn.answered) {
        *width = drawn.width;
        *height = drawn.height;
    }
    return result;
}

}  // namespace vesperline
