// The DLL loaded by name, as a client loads it, with its eleven functions.
#pragma once

#include <windows.h>

#include <cstdint>

// Loads the DLL when constructed and looks each function up by its exported name, filling one
// pointer per function. A caller must check module first: when the load fails the constructor
// returns early and the pointers stay null.
struct Vesperline {
    HMODULE module = nullptr;
    // The __cdecl in each pointer type has to match the DLL: on 32-bit Windows a different
    // convention would clean the stack wrongly.
    int32_t(__cdecl* capture_display)(int32_t, int32_t, int32_t, int32_t*, int32_t*, void*) = nullptr;
    int32_t(__cdecl* connect)(const wchar_t*, int32_t) = nullptr;
    void(__cdecl* disconnect)(int32_t) = nullptr;
    int32_t(__cdecl* get_display_id)(int32_t, const char*, int32_t) = nullptr;
    int32_t(__cdecl* finger_touch_down)(int32_t, int32_t, int32_t, int32_t, int32_t) = nullptr;
    int32_t(__cdecl* finger_touch_up)(int32_t, int32_t, int32_t) = nullptr;
    int32_t(__cdecl* key_down)(int32_t, int32_t, int32_t) = nullptr;
    int32_t(__cdecl* key_up)(int32_t, int32_t, int32_t) = nullptr;
    int32_t(__cdecl* touch_down)(int32_t, int32_t, int32_t, int32_t) = nullptr;
    int32_t(__cdecl* touch_up)(int32_t, int32_t) = nullptr;
    int32_t(__cdecl* input_text)(int32_t, int32_t, const char*) = nullptr;

    // Loads the DLL of this build (vesperline_32.dll or _64); module stays null when it cannot.
    Vesperline() {
        module = LoadLibraryW(L"" VESPERLINE_DLL_NAME);
        if (!module) return;
        bind(capture_display, "vexa_capture_display");
        bind(connect, "vexa_connect");
        bind(disconnect, "vexa_disconnect");
        bind(get_display_id, "vexa_get_display_id");
        bind(finger_touch_down, "vexa_input_event_finger_touch_down");
        bind(finger_touch_up, "vexa_input_event_finger_touch_up");
        bind(key_down, "vexa_input_event_key_down");
        bind(key_up, "vexa_input_event_key_up");
        bind(touch_down, "vexa_input_event_touch_down");
        bind(touch_up, "vexa_input_event_touch_up");
        bind(input_text, "vexa_input_text");
    }

private:
    template <class F>
    void bind(F& function, const char* name) {
        // F comes from the field passed in, so the field's type alone sets the signature. A name
        // the DLL does not export leaves the pointer null without a message.
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
};
