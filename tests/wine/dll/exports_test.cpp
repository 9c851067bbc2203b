// Loading the DLL by name, its exports, and the answer of every function to a
// handle that is not registered, on the right stream, byte for byte.
#include <gtest/gtest.h>

#include "library.h"
#include "support.h"

using testing_support::run_child;

namespace {

const char* const kExportNames[] = {
    "vexa_capture_display",
    "vexa_connect",
    "vexa_disconnect",
    "vexa_get_display_id",
    "vexa_input_event_finger_touch_down",
    "vexa_input_event_finger_touch_up",
    "vexa_input_event_key_down",
    "vexa_input_event_key_up",
    "vexa_input_event_touch_down",
    "vexa_input_event_touch_up",
    "vexa_input_text",
};

}  // namespace

TEST(Exports, EachNameAndItsOrdinalResolveToTheSameFunction) {
    HMODULE module = LoadLibraryW(L"" VESPERLINE_DLL_NAME);
    ASSERT_NE(module, nullptr) << GetLastError();
    for (int ordinal = 1; ordinal <= 11; ++ordinal) {
        const char* name = kExportNames[ordinal - 1];
        FARPROC by_name = GetProcAddress(module, name);
        FARPROC by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
        EXPECT_NE(by_name, nullptr) << name;
        EXPECT_EQ(by_name, by_ordinal) << name;
    }
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(12)), nullptr);
    EXPECT_EQ(GetProcAddress(module, "_vexa_connect"), nullptr);
    FreeLibrary(module);
}

struct NotRegisteredCase {
    const char* child;
    unsigned long result;
    const char* err;
};

// Each child calls one function with an unregistered handle and exits with its result.
#define NOT_REGISTERED_CHILD(name, call)     \
    CHILD_CASE(name) {                       \
        Vesperline v;                        \
        if (!v.module) return 100;           \
        return static_cast<int>(call);       \
    }

static int32_t size_out, pixels[4];
NOT_REGISTERED_CHILD(capture_unregistered, v.capture_display(7, 0, 16, &size_out, &size_out, pixels))
NOT_REGISTERED_CHILD(display_id_unregistered, v.get_display_id(7, "com.example.app", 0))
NOT_REGISTERED_CHILD(display_id_null_name, v.get_display_id(7, nullptr, 0))
NOT_REGISTERED_CHILD(display_id_negative_index, v.get_display_id(7, "com.example.app", -1))
NOT_REGISTERED_CHILD(finger_down_unregistered, v.finger_touch_down(0, 0, 1, 5, 5))
NOT_REGISTERED_CHILD(finger_down_finger_0, v.finger_touch_down(0, 0, 0, 5, 5))
NOT_REGISTERED_CHILD(finger_down_finger_11, v.finger_touch_down(0, 0, 11, 5, 5))
NOT_REGISTERED_CHILD(finger_up_unregistered, v.finger_touch_up(-1, 0, 10))
NOT_REGISTERED_CHILD(finger_up_finger_minus_1, v.finger_touch_up(-1, 0, -1))
NOT_REGISTERED_CHILD(key_down_unregistered, v.key_down(3, 0, 66))
NOT_REGISTERED_CHILD(key_up_unregistered, v.key_up(3, 0, 66))
NOT_REGISTERED_CHILD(touch_down_unregistered, v.touch_down(3, 0, 1, 2))
NOT_REGISTERED_CHILD(touch_up_unregistered, v.touch_up(3, 0))
NOT_REGISTERED_CHILD(text_unregistered, v.input_text(3, 2, "hi"))
CHILD_CASE(disconnect_unregistered) {
    Vesperline v;
    if (!v.module) return 100;
    v.disconnect(0);
    v.disconnect(12345);
    return 0;
}

TEST(Exports, AnUnregisteredHandleGetsEachFunctionsAnswerAndLine) {
    const NotRegisteredCase cases[] = {
        {"capture_unregistered", 2, "vexa_capture_display cannot find rpc connection\n"},
        {"display_id_unregistered", 0xFFFFFFFF, "vexa_get_display_id cannot find rpc connection\n"},
        {"display_id_null_name", 0, ""},
        {"display_id_negative_index", 0, ""},
        {"finger_down_unregistered", 3, "vexa_input_event_finger_touch_down cannot find rpc connection\n"},
        {"finger_down_finger_0", 3, ""},
        {"finger_down_finger_11", 3, ""},
        {"finger_up_unregistered", 2, "vexa_input_event_finger_touch_up cannot find rpc connection\n"},
        {"finger_up_finger_minus_1", 3, ""},
        {"key_down_unregistered", 2, "vexa_input_event_key_down cannot find rpc connection\n"},
        {"key_up_unregistered", 2, "vexa_input_event_key_up cannot find rpc connection\n"},
        {"touch_down_unregistered", 2, "vexa_input_event_touch_down cannot find rpc connection\n"},
        {"touch_up_unregistered", 2, "vexa_input_event_touch_up cannot find rpc connection\n"},
        {"text_unregistered", 2, "vexa_input_text cannot find rpc connection\n"},
        {"disconnect_unregistered", 0,
         "vexa_disconnect cannot find rpc connection, check input param again...\n"
         "vexa_disconnect cannot find rpc connection, check input param again...\n"},
    };
    for (const auto& c : cases) {
        auto result = run_child(c.child);
        EXPECT_EQ(result.exit_code, c.result) << c.child;
        EXPECT_EQ(result.out, "") << c.child;
        EXPECT_EQ(result.err, c.err) << c.child;
    }
}
