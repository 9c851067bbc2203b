/* vesperline: drive instances of an Android-device emulator from a 32- or 64-bit
 * Windows process. Every function uses the cdecl calling convention. */
#ifndef VESPERLINE_H
#define VESPERLINE_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results of vexa_capture_display, vexa_input_text and vexa_input_event_*. */
#define RESULT_OK 0
#define RESULT_RPC_FAILED 1
#define RESULT_NO_CONNECTION 2
#define RESULT_INVALID_ARGUMENT 3
#define RESULT_REJECTED 4
/* Only once vexa_set_call_timeout gave the handle a deadline: the call did not
 * come back within it. */
#define RESULT_TIMED_OUT 5

int32_t __cdecl vexa_capture_display(int32_t handle, int32_t display_id, int32_t buffer_size, int32_t *width,
                                     int32_t *height, void *pixels);
int32_t __cdecl vexa_connect(const wchar_t *install_path, int32_t instance_index);
void __cdecl vexa_disconnect(int32_t handle);
int32_t __cdecl vexa_get_display_id(int32_t handle, const char *package_name, int32_t app_index);
int32_t __cdecl vexa_input_event_finger_touch_down(int32_t handle, int32_t display_id, int32_t finger_id,
                                                   int32_t x, int32_t y);
int32_t __cdecl vexa_input_event_finger_touch_up(int32_t handle, int32_t display_id, int32_t finger_id);
int32_t __cdecl vexa_input_event_key_down(int32_t handle, int32_t display_id, int32_t key_code);
int32_t __cdecl vexa_input_event_key_up(int32_t handle, int32_t display_id, int32_t key_code);
int32_t __cdecl vexa_input_event_touch_down(int32_t handle, int32_t display_id, int32_t x, int32_t y);
int32_t __cdecl vexa_input_event_touch_up(int32_t handle, int32_t display_id);
int32_t __cdecl vexa_input_text(int32_t handle, int32_t size, const char *text);

/* Gives the handle's calls a deadline of `milliseconds` (0: none, as at
 * connect). A call that has not come back by then gives its failure value
 * (RESULT_TIMED_OUT, -1 for vexa_get_display_id) with a line on standard
 * error, and its thread is free. Handle 0 sets the deadline of connections
 * made from then on, their connect included. Returns RESULT_OK,
 * RESULT_NO_CONNECTION, or RESULT_INVALID_ARGUMENT for a negative value. */
int32_t __cdecl vexa_set_call_timeout(int32_t handle, int32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif
