#include <cstring>

#include "ops/operations.h"
#include "platform/print.h"
#include "rpc/remote_call.h"
#include "rpc/transport.h"
#include "vesperline.h"

namespace vesperline {

int32_t capture_display(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                        int32_t buffer_size, int32_t* width, int32_t* height, void* pixels) {
    // The renderer writes through width and height, and the copy through
    // pixels: a caller that hands none is refused before the call.
    if (!width || !height || (buffer_size > 0 && !pixels)) return RESULT_INVALID_ARGUMENT;

    // The connect made sure that this size fits 32 bits.
    uint32_t section_size = static_cast<uint32_t>(connection.display_width) *
                            static_cast<uint32_t>(connection.display_height) * 4u;
    int32_t result = 0;
    auto capture = [&] {
        float rotation = 0.0f;
        long status = renderer_capture(connection.renderer_binding, display_id, buffer_size,
                                       connection.instance_name, width, height, &rotation, &result);
        if (status != 0 || result == 0 || buffer_size <= 0) return status;
        uint32_t wanted = static_cast<uint32_t>(buffer_size);
        std::memcpy(pixels, connection.frame_view, wanted < section_size ? wanted : section_size);
        return status;
    };
    if (!remote_call(export_name, "%s screencap rpc error: %ld\n", capture)) return RESULT_RPC_FAILED;
    if (result == 0) {
        print_to(stdout, "screencap fail\n");
        return RESULT_REJECTED;
    }
    return RESULT_OK;
}

}  // namespace vesperline
