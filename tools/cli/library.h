// The DLL of vexa's own bitness, loaded by name at run time, as any client
// loads it.
#pragma once

#include <windows.h>

#include <string>

#include "vesperline.h"

namespace vexa_cli {

// The entry points looked up from the DLL, null until load has run. Their types come from the
// declarations in vesperline.h through decltype, which evaluates nothing, so naming the functions
// here needs no import library and a changed declaration changes the pointer with it.
struct Library {
    decltype(&vexa_capture_display) capture_display = nullptr;
    decltype(&vexa_connect) connect = nullptr;
    decltype(&vexa_disconnect) disconnect = nullptr;
    decltype(&vexa_get_display_id) get_display_id = nullptr;
    decltype(&vexa_input_event_finger_touch_down) finger_touch_down = nullptr;
    decltype(&vexa_input_event_finger_touch_up) finger_touch_up = nullptr;
    decltype(&vexa_input_event_key_down) key_down = nullptr;
    decltype(&vexa_input_event_key_up) key_up = nullptr;
    decltype(&vexa_input_event_touch_down) touch_down = nullptr;
    decltype(&vexa_input_event_touch_up) touch_up = nullptr;
    decltype(&vexa_input_text) input_text = nullptr;

    // Empty when it loaded and every function was found; otherwise what
    // failed, with the system's error code.
    std::string load() {
        // The empty wide literal in front makes the joined literal a wide one. The handle is not
        // kept and the DLL not freed here, so the pointers stay good after load returns.
        HMODULE module = LoadLibraryW(L"" VESPERLINE_DLL_NAME);
        if (!module) return "LoadLibraryW error " + std::to_string(GetLastError());
        // Holds the first name that was not found. The later lookups still run, so one absent
        // function leaves the other fields bound.
        const char* missing = nullptr;
        bind(module, capture_display, "vexa_capture_display", missing);
        bind(module, connect, "vexa_connect", missing);
        bind(module, disconnect, "vexa_disconnect", missing);
        bind(module, get_display_id, "vexa_get_display_id", missing);
        bind(module, finger_touch_down, "vexa_input_event_finger_touch_down", missing);
        bind(module, finger_touch_up, "vexa_input_event_finger_touch_up", missing);
        bind(module, key_down, "vexa_input_event_key_down", missing);
        bind(module, key_up, "vexa_input_event_key_up", missing);
        bind(module, touch_down, "vexa_input_event_touch_down", missing);
        bind(module, touch_up, "vexa_input_event_touch_up", missing);
        bind(module, input_text, "vexa_input_text", missing);
        return missing ? std::string("it has no ") + missing : std::string();
    }

private:
    template <class F>
    static void bind(HMODULE module, F& function, const char* name, const char*& missing) {
        // F is deduced from the field, which ends up null when the name is absent. The cast goes
        // through void* because GetProcAddress returns a pointer to an unrelated function type.
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (!function && !missing) missing = name;
    }
};

}  // namespace vexa_cli
