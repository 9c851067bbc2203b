/* A client that knows only kernel32 and the DLL: no C runtime and no headers
 * of any toolchain, its own entry point, linked by an MSVC-style linker with
 * the package's .lib. Every export is imported, so the loader binds all
 * eleven; each answers a handle that was never issued with its documented
 * result. The exit code has one bit set for each answer that differs. */
#include <stddef.h>

#define IMPORT __declspec(dllimport)

IMPORT int __cdecl vexa_capture_display(int handle, int display_id, int buffer_size, int *width, int *height,
                                        void *pixels);
IMPORT int __cdecl vexa_connect(const wchar_t *install_path, int instance_index);
IMPORT void __cdecl vexa_disconnect(int handle);
IMPORT int __cdecl vexa_get_display_id(int handle, const char *package_name, int app_index);
IMPORT int __cdecl vexa_input_event_finger_touch_down(int handle, int display_id, int finger_id, int x,
                                                      int y);
IMPORT int __cdecl vexa_input_event_finger_touch_up(int handle, int display_id, int finger_id);
IMPORT int __cdecl vexa_input_event_key_down(int handle, int display_id, int key_code);
IMPORT int __cdecl vexa_input_event_key_up(int handle, int display_id, int key_code);
IMPORT int __cdecl vexa_input_event_touch_down(int handle, int display_id, int x, int y);
IMPORT int __cdecl vexa_input_event_touch_up(int handle, int display_id);
IMPORT int __cdecl vexa_input_text(int handle, int size, const char *text);
IMPORT void __stdcall ExitProcess(unsigned int exit_code);

void __cdecl client_entry(void) {
    int width = 0, height = 0;
    unsigned int failures = 0;
    unsigned int bit = 1;
#define EXPECT(call, wanted)                     \
    do {                                         \
        if ((call) != (wanted)) failures |= bit; \
        bit <<= 1;                               \
    } while (0)
    EXPECT(vexa_connect(L"Z:\\no\\such\\install", 0), 0);
    EXPECT(vexa_get_display_id(0, NULL, 0), 0);
    EXPECT(vexa_get_display_id(0, "com.example.app", 0), -1);
    EXPECT(vexa_capture_display(0, 0, 0, &width, &height, NULL), 2);
    EXPECT(vexa_input_event_finger_touch_down(0, 0, 1, 10, 20), 3);
    EXPECT(vexa_input_event_finger_touch_up(0, 0, 1), 2);
    EXPECT(vexa_input_event_key_down(0, 0, 66), 2);
    EXPECT(vexa_input_event_key_up(0, 0, 66), 2);
    EXPECT(vexa_input_event_touch_down(0, 0, 10, 20), 2);
    EXPECT(vexa_input_event_touch_up(0, 0), 2);
    EXPECT(vexa_input_text(0, 2, "hi"), 2);
    vexa_disconnect(0);
    ExitProcess(failures);
}
