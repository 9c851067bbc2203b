/*
 * Keeps the connection's record of held presses in step with the results of presses and releases,
 * and lets go of what it still holds. release_all passes each release through noting_release, so
 * the record shrinks as it goes.
 */
#include "connection/pressed.h"
#include "ops/operations.h"

namespace vesperline {

// A press that timed out may still have landed, so it is recorded too.
int32_t noting_press(const ConnectionRecord& connection, const Press& press, int32_t result) {
    if (connection.pressed && (result == RESULT_OK || result == RESULT_TIMED_OUT))
        connection.pressed->pressed(press);
    return result;
}

// After a timeout the press stays recorded, and a later release_all tries it again.
int32_t noting_release(const ConnectionRecord& connection, const Press& press, int32_t result) {
    if (connection.pressed && (result == RESULT_OK || result == RESULT_REJECTED))
        connection.pressed->released(press);
    return result;
}

namespace {

int32_t release(const char* export_name, const ConnectionRecord& connection, const Press& press) {
    switch (press.kind) {
        case PressKind::touch:
            return touch_up(export_name, connection, press.display);
        case PressKind::finger:
            return finger_up(export_name, connection, press.display, press.code);
        case PressKind::key:
            break;
    }
    return key_up(export_name, connection, press.display, press.code);
}

}  // namespace

int32_t release_all(const char* export_name, const ConnectionRecord& connection) {
    if (!connection.pressed) return RESULT_OK;
    const PressedInputs::Held held = connection.pressed->held();
    int32_t first_failure = RESULT_OK;
    for (size_t i = 0; i < held.count; ++i) {
        const Press& press = held.presses[i];
        const int32_t result = noting_release(connection, press, release(export_name, connection, press));
        // A failure does not stop the loop: results OK, TIMED_OUT, REJECTED try all three and
        // return TIMED_OUT.
        if (first_failure == RESULT_OK) first_failure = result;
    }
    return first_failure;
}

}  // namespace vesperline
