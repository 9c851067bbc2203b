#include "connection/release.h"

#include "connection/display_state.h"
#include "rpc/transport.h"

namespace vesperline {

void release_connection(const ConnectionRecord& record) {
    if (record.display) record.display->release();
    if (record.renderer_binding) free_binding(record.renderer_binding);
    if (record.shell_binding) free_binding(record.shell_binding);
}

}  // namespace vesperline
