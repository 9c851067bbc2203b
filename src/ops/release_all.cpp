#include <cstdio>

#include "connection/pressed.h"
#include "ops/operations.h"
#include "platform/print.h"

namespace vesperline {

namespace {

// "key 66 on display 0", "finger 3 on display 1", "the touch on display 0".
struct PressName {
    char text[64];
    explicit PressName(const Press& press) {
        if (press.kind == PressKind::touch)
            std::snprintf(text, sizeof text, "the touch on display %d", static_cast<int>(press.display));
        else
            std::snprintf(text, sizeof text, "%s %d on display %d",
                          press.kind == PressKind::key ? "key" : "finger", static_cast<int>(press.code),
                          static_cast<int>(press.display));
    }
};

}  // namespace

int32_t noting_press(const char* export_name, const ConnectionRecord& connection, const Press& press,
                     int32_t result) {
    if (connection.pressed && (result == RESULT_OK || result == RESULT_TIMED_OUT) &&
        !connection.pressed->pressed(press))
        print_to(stderr,
                 "%s: this handle already holds %u presses, the most it records; %s is down but "
                 "vexa_release_all cannot release it\n",
                 export_name, static_cast<unsigned>(PressedInputs::kMostPresses), PressName(press).text);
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
        if (first_failure == RESULT_OK) first_failure = result;
    }
    // What the record had no room for was not released: the caller hears of it.
    const PressedInputs::Unheld unheld = connection.pressed->take_unheld();
    if (unheld.count == 0) return first_failure;
    print_failure(VEXA_FAILURE_RESOURCES, stderr,
                  "%s: %u presses beyond the %u this handle records were not released, the first %s\n",
                  export_name, static_cast<unsigned>(unheld.count),
                  static_cast<unsigned>(PressedInputs::kMostPresses), PressName(unheld.first).text);
    return first_failure == RESULT_OK ? RESULT_REJECTED : first_failure;
}

}  // namespace vesperline
