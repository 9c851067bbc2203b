/* A stand-in for the DLL with the same eleven functions, built as a Linux
 * shared library so that the README's Python example runs as written, with
 * its argument and result types, on the machine that builds the package. Its
 * display is 4 x 3 pixels of blue 1, green 2, red 3, alpha 255. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

enum { kHandle = 7, kWidth = 4, kHeight = 3 };

int32_t vexa_connect(const wchar_t *install_path, int32_t instance_index) {
    return install_path && instance_index == 0 ? kHandle : 0;
}

void vexa_disconnect(int32_t handle) { (void)handle; }

int32_t vexa_get_display_id(int32_t handle, const char *package_name, int32_t app_index) {
    if (!package_name || app_index < 0) return 0;
    return handle == kHandle && strcmp(package_name, "com.example.app") == 0 ? 0 : -1;
}

int32_t vexa_capture_display(int32_t handle, int32_t display_id, int32_t buffer_size, int32_t *width,
                             int32_t *height, void *pixels) {
    if (handle != kHandle) return 2;
    if (!width || !height || (buffer_size > 0 && !pixels)) return 3;
    *width = kWidth;
    *height = kHeight;
    unsigned char *out = pixels;
    for (int32_t at = 0; at + 4 <= buffer_size && at < kWidth * kHeight * 4; at += 4) {
        out[at] = 1;
        out[at + 1] = 2;
        out[at + 2] = 3;
        out[at + 3] = 255;
    }
    return display_id == 0 ? 0 : 4;
}

static int32_t input(int32_t handle) { return handle == kHandle ? 0 : 2; }

int32_t vexa_input_event_touch_down(int32_t handle, int32_t display_id, int32_t x, int32_t y) {
    (void)display_id, (void)x, (void)y;
    return input(handle);
}
int32_t vexa_input_event_touch_up(int32_t handle, int32_t display_id) {
    (void)display_id;
    return input(handle);
}
int32_t vexa_input_event_finger_touch_down(int32_t handle, int32_t display_id, int32_t finger_id, int32_t x,
                                           int32_t y) {
    (void)display_id, (void)x, (void)y;
    return finger_id < 1 || finger_id > 10 ? 3 : input(handle);
}
int32_t vexa_input_event_finger_touch_up(int32_t handle, int32_t display_id, int32_t finger_id) {
    (void)display_id;
    return finger_id < 1 || finger_id > 10 ? 3 : input(handle);
}
int32_t vexa_input_event_key_down(int32_t handle, int32_t display_id, int32_t key_code) {
    (void)display_id, (void)key_code;
    return input(handle);
}
int32_t vexa_input_event_key_up(int32_t handle, int32_t display_id, int32_t key_code) {
    (void)display_id, (void)key_code;
    return input(handle);
}
int32_t vexa_input_text(int32_t handle, int32_t size, const char *text) {
    return size < 0 || (size > 0 && !text) ? 3 : input(handle);
}
