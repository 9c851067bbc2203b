/* vesperline: drive instances of an Android-device emulator from a 32- or 64-bit
 * Windows process. Every function uses the cdecl calling convention, may be
 * called from any thread, and does its work on the calling thread; buffers
 * stay the caller's, and nothing the library allocates is handed out. Lines
 * that explain a failure go to the process's standard output or error. */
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

/* The same results under names of the library's own. */
#define VEXA_RESULT_OK RESULT_OK
#define VEXA_RESULT_RPC_FAILED RESULT_RPC_FAILED
#define VEXA_RESULT_NO_CONNECTION RESULT_NO_CONNECTION
#define VEXA_RESULT_INVALID_ARGUMENT RESULT_INVALID_ARGUMENT
#define VEXA_RESULT_REJECTED RESULT_REJECTED

/* Copies the current frame of display `display_id` (0 is the main one) into
 * `pixels`: width x height pixels of 4 bytes (blue, green, red, alpha), top
 * row first, with the frame's width and height written to *width and
 * *height. Returns RESULT_OK, RESULT_RPC_FAILED when the renderer cannot be
 * reached, RESULT_NO_CONNECTION for an unknown handle, RESULT_INVALID_ARGUMENT
 * for a null width or height (or null pixels with a buffer_size above 0), or
 * RESULT_REJECTED when the renderer refuses.
 * What may surprise: a buffer smaller than the frame receives the frame cut
 * to buffer_size bytes, still with RESULT_OK (compare width x height x 4 with
 * buffer_size); a buffer_size of 0 copies nothing and so asks only for the
 * frame's size. */
int32_t __cdecl vexa_capture_display(int32_t handle, int32_t display_id, int32_t buffer_size, int32_t *width,
                                     int32_t *height, void *pixels);

/* Connects to instance `instance_index` of the emulator installed at
 * `install_path`. Returns a handle of 1 or more, or 0 when the instance
 * cannot be found or its services do not answer. An instance already
 * connected gives its handle again (so one vexa_disconnect ends both). */
int32_t __cdecl vexa_connect(const wchar_t *install_path, int32_t instance_index);

/* Ends the connection and releases what it holds; an unknown handle prints a
 * line and does nothing else. Calls still running on other threads finish
 * first on what they hold. */
void __cdecl vexa_disconnect(int32_t handle);

/* The display that shows app `app_index` of `package_name`. Returns its id
 * (0 or more), or -1 when the instance says the app is on no display, and
 * -1 too for an unknown handle or a call that failed (tell them apart with a
 * vexa_capture_display of buffer_size 0). A null name or a negative index
 * returns 0, the main display's id. */
int32_t __cdecl vexa_get_display_id(int32_t handle, const char *package_name, int32_t app_index);

/* Presses finger `finger_id` (1 to 10) at (x, y), or moves it there when it
 * is down. Returns RESULT_OK, RESULT_RPC_FAILED, RESULT_INVALID_ARGUMENT for a
 * finger outside 1 to 10, or RESULT_REJECTED.
 * What may surprise: an unknown handle answers RESULT_INVALID_ARGUMENT (3),
 * not RESULT_NO_CONNECTION, here alone. */
int32_t __cdecl vexa_input_event_finger_touch_down(int32_t handle, int32_t display_id, int32_t finger_id,
                                                   int32_t x, int32_t y);
/* Lifts finger `finger_id` (1 to 10). Returns as the other input functions,
 * with RESULT_INVALID_ARGUMENT for a finger outside 1 to 10. */
int32_t __cdecl vexa_input_event_finger_touch_up(int32_t handle, int32_t display_id, int32_t finger_id);

/* Presses and releases the Android key `key_code`. Each returns RESULT_OK,
 * RESULT_RPC_FAILED, RESULT_NO_CONNECTION for an unknown handle, or
 * RESULT_REJECTED. */
int32_t __cdecl vexa_input_event_key_down(int32_t handle, int32_t display_id, int32_t key_code);
int32_t __cdecl vexa_input_event_key_up(int32_t handle, int32_t display_id, int32_t key_code);

/* Presses the single touch at (x, y), or moves it there when it is down, and
 * lifts it. Coordinates are the display's as the caller sees it: on a
 * display rotated by 90 or 270 degrees at connect they are turned to match.
 * Each returns as the key functions. */
int32_t __cdecl vexa_input_event_touch_down(int32_t handle, int32_t display_id, int32_t x, int32_t y);
int32_t __cdecl vexa_input_event_touch_up(int32_t handle, int32_t display_id);

/* Types `size` bytes of `text` (UTF-8, no terminating zero needed). Returns
 * as the key functions, and RESULT_INVALID_ARGUMENT for a negative size or a
 * null text with a size above 0. */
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
