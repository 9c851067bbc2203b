/*
 * Lets go of the system resources a connection record holds, the view before its section; the
 * record is const, so its fields keep their old values afterwards.
 */
#include "connection/release.h"

#include "platform/os.h"
#include "rpc/transport.h"

namespace vesperline {

void release_connection(const ConnectionRecord& record) {
    if (record.frame_view) os.unmap_view_of_file(record.frame_view);
    if (record.frame_mapping) os.close_handle(record.frame_mapping);
    if (record.renderer_binding) free_binding(record.renderer_binding);
    if (record.shell_binding) free_binding(record.shell_binding);
}

}  // namespace vesperline
