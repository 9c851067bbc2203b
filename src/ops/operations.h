// The work of the capture, display-lookup and input exports on a snapshot of
// the connection. Each takes the export's own name for its messages.
#pragma once

#include <cstdint>

#include "connection/connection.h"
#include "vesperline.h"

namespace vesperline {

// The line of a failed display lookup or input call: the export's name, then the code.
inline constexpr const char* kRpcErrorFormat = "%s rpc error: %ld\n";

int32_t capture_display(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                        int32_t buffer_size, int32_t* width, int32_t* height, void* pixels);
// A rectangle of a display's frame, in a format and scale, and the wait for
// it to change or settle.
int32_t capture_region(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                       const vexa_region* region, int32_t buffer_size, void* pixels, vexa_region_info* info);
int32_t wait_region(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                    const vexa_region* region, vexa_wait* wait, int32_t buffer_size, void* pixels,
                    vexa_region_info* info);
int32_t get_display_id(const char* export_name, const ConnectionRecord& connection, const char* package_name,
                       int32_t app_index);
// The lookup with a result: RESULT_OK with the id in *display_id, or
// RESULT_REJECTED when the instance answers that no display shows the app.
int32_t find_display(const char* export_name, const ConnectionRecord& connection, const char* package_name,
                     int32_t app_index, int32_t* display_id);

// The display's geometry as the renderer answers it now, kept for the
// instance's handles of vexa_open.
int32_t display_geometry(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                         int32_t* width, int32_t* height, float* rotation);

// Input: the press coordinates are turned for the display's rotation (see
// input.cpp); each sends one input command line to the shell service.
int32_t touch_down(const char* export_name, const ConnectionRecord& connection, int32_t display_id, int32_t x,
                   int32_t y);
int32_t touch_up(const char* export_name, const ConnectionRecord& connection, int32_t display_id);
int32_t key_down(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                 int32_t key_code);
int32_t key_up(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
               int32_t key_code);
int32_t finger_down(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                    int32_t finger_id, int32_t x, int32_t y);
int32_t finger_up(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                  int32_t finger_id);

// The release of a press (its up line) held to `deadline` rather than the
// handle's own.
struct Press;
struct CallDeadline;
int32_t release_within(const char* export_name, const ConnectionRecord& connection, const Press& press,
                       const CallDeadline& deadline);

// What the handle pressed: a press that may have reached the instance (sent,
// or timed out) is recorded, and a release that the instance answered forgets
// it; a press the record has no room for is announced. Each passes `result` on.
struct Press;
int32_t noting_press(const char* export_name, const ConnectionRecord& connection, const Press& press,
                     int32_t result);
int32_t noting_release(const ConnectionRecord& connection, const Press& press, int32_t result);
// Releases everything the handle holds pressed, in the order pressed, each
// release tried; the first failure's result, RESULT_REJECTED with a line when
// presses went unrecorded since the last release of everything, or RESULT_OK.
int32_t release_all(const char* export_name, const ConnectionRecord& connection);

// Plays a gesture's steps on the display (vexa_play_gesture), writing the
// fields of its info that fit in info_size bytes (info may be null).
int32_t play_gesture(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                     const vexa_step* steps, int32_t count, const volatile int32_t* stop,
                     vexa_gesture_info* info, int32_t info_size);

// Text, sent to the renderer service on the text channel.
int32_t send_input_text(const char* export_name, const ConnectionRecord& connection, int32_t size,
                        const char* text);

}  // namespace vesperline
