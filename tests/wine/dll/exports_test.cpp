// Loading the DLL by name, its exports, and the answer of every function to a
// handle that is not registered, on the right stream, byte for byte.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "export_names.h"
#include "vesperline_dll.h"
#include "child_expect.h"
#include "support.h"

using testing_support::expect_child_ends;
using testing_support::run_child;
using vexa_tools::VesperlineDll;

// Checks the DLL's exports against a list of names and ordinals and against the C++ header's
// function table, then the result names, then the answers to a handle that no connect gave out.
// That last part runs in child processes: each table row pairs a child's name with one call and
// the exit code and standard error it must give. call_unregistered makes the call inside the
// child, and the last test starts the children by name and compares how they end.
TEST(Exports, EachNameAndItsOrdinalResolveToTheSameFunction) {
    HMODULE module = LoadLibraryW(vexa_tools::vesperline_dll_name());
    ASSERT_NE(module, nullptr) << GetLastError();
    static_assert(std::size(kExportNames) > 11, "the eleven and what came later");
    for (const ExportName& e : kExportNames) {
        FARPROC by_name = GetProcAddress(module, e.name);
        FARPROC by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(e.ordinal));
        // Two failed lookups would both be null and compare equal, so the null check has to stand
        // beside the comparison.
        EXPECT_NE(by_name, nullptr) << e.name;
        EXPECT_EQ(by_name, by_ordinal) << e.name;
    }
    // Relies on the list ending with its highest ordinal: the next number up must be free, so an
    // export added there without a list entry fails here.
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(std::end(kExportNames)[-1].ordinal + 1)), nullptr);
    // The underscore is how 32-bit C code decorates a __cdecl name; only the plain spelling may be
    // exported.
    EXPECT_EQ(GetProcAddress(module, "_vexa_connect"), nullptr);
    FreeLibrary(module);
}

TEST(Exports, TheCppHeadersTableNamesTheExportsInOrdinalOrder) {
// Turns each entry of the header's table into a list element with its own comma, so an entry
// connect becomes std::string("vexa_connect"), inside the braces below.
#define EXPORT_NAME(name) std::string("vexa_" #name),
    const std::vector<std::string> in_header = {VESPERLINE_FUNCTIONS(EXPORT_NAME)};
#undef EXPORT_NAME
    std::vector<std::string> in_def;
    for (const ExportName& e : kExportNames) in_def.push_back(e.name);
    EXPECT_EQ(in_header, in_def);
}

TEST(Exports, ResultNamesAreTheCppHeadersForEveryCode) {
    VesperlineDll v;
    ASSERT_TRUE(v.loaded()) << v.failure;
    for (int32_t code = -1; code <= 7; ++code) {
        const bool known = code >= RESULT_OK && code <= RESULT_TIMED_OUT;
        EXPECT_STREQ(v.result_name(code), known ? vesperline::result_name(code) : "an unknown result")
            << code;
    }
    // Pins one name as literal text, since the loop would still pass if the DLL and the header
    // were wrong in the same way.
    EXPECT_STREQ(v.result_name(RESULT_TIMED_OUT), "RESULT_TIMED_OUT");
}

// Each child calls one function with an unregistered handle and exits with its result.
namespace {

struct NotRegisteredRow {
    const char* child;
    int32_t (*call)(VesperlineDll& v);
    // An exit code is unsigned, so a call that returns -1 is listed as 0xFFFFFFFF.
    unsigned long result;
    const char* err;
};

// At namespace scope because the rows hold plain function pointers, and a lambda converts to one
// only when it captures nothing.
int32_t size_out, pixels[4];

// Rows with an empty err show arguments that are judged without a line about the handle: finger 11
// gives 3 silently, while finger 1 also gives 3 but prints the line, so only err tells the two
// apart.
const NotRegisteredRow kNotRegisteredRows[] = {
    {"capture_unregistered",
     [](VesperlineDll& v) { return v.capture_display(7, 0, 16, &size_out, &size_out, pixels); }, 2,
     "vexa_capture_display cannot find rpc connection\n"},
    {"display_id_unregistered", [](VesperlineDll& v) { return v.get_display_id(7, "com.example.app", 0); },
     0xFFFFFFFF, "vexa_get_display_id cannot find rpc connection\n"},
    {"display_id_null_name", [](VesperlineDll& v) { return v.get_display_id(7, nullptr, 0); }, 0, ""},
    {"display_id_negative_index", [](VesperlineDll& v) { return v.get_display_id(7, "com.example.app", -1); },
     0, ""},
    {"finger_down_unregistered",
     [](VesperlineDll& v) { return v.input_event_finger_touch_down(0, 0, 1, 5, 5); }, 3,
     "vexa_input_event_finger_touch_down cannot find rpc connection\n"},
    {"finger_down_finger_0", [](VesperlineDll& v) { return v.input_event_finger_touch_down(0, 0, 0, 5, 5); },
     3, ""},
    {"finger_down_finger_11",
     [](VesperlineDll& v) { return v.input_event_finger_touch_down(0, 0, 11, 5, 5); }, 3, ""},
    {"finger_up_unregistered", [](VesperlineDll& v) { return v.input_event_finger_touch_up(-1, 0, 10); }, 2,
     "vexa_input_event_finger_touch_up cannot find rpc connection\n"},
    {"finger_up_finger_minus_1", [](VesperlineDll& v) { return v.input_event_finger_touch_up(-1, 0, -1); }, 3,
     ""},
    {"key_down_unregistered", [](VesperlineDll& v) { return v.input_event_key_down(3, 0, 66); }, 2,
     "vexa_input_event_key_down cannot find rpc connection\n"},
    {"key_up_unregistered", [](VesperlineDll& v) { return v.input_event_key_up(3, 0, 66); }, 2,
     "vexa_input_event_key_up cannot find rpc connection\n"},
    {"touch_down_unregistered", [](VesperlineDll& v) { return v.input_event_touch_down(3, 0, 1, 2); }, 2,
     "vexa_input_event_touch_down cannot find rpc connection\n"},
    {"touch_up_unregistered", [](VesperlineDll& v) { return v.input_event_touch_up(3, 0); }, 2,
     "vexa_input_event_touch_up cannot find rpc connection\n"},
    {"text_unregistered", [](VesperlineDll& v) { return v.input_text(3, 2, "hi"); }, 2,
     "vexa_input_text cannot find rpc connection\n"},
    {"call_timeout_unregistered", [](VesperlineDll& v) { return v.set_call_timeout(3, 100); }, 2,
     "vexa_set_call_timeout cannot find rpc connection\n"},
    {"call_timeout_negative", [](VesperlineDll& v) { return v.set_call_timeout(3, -1); }, 3, ""},
    {"call_timeout_default", [](VesperlineDll& v) { return v.set_call_timeout(0, 100); }, 0, ""},
    {"disconnect_unregistered",
     [](VesperlineDll& v) {
         v.disconnect(0);
         v.disconnect(12345);
         return 0;
     },
     0,
     "vexa_disconnect cannot find rpc connection, check input param again...\n"
     "vexa_disconnect cannot find rpc connection, check input param again...\n"},
};

int call_unregistered(const NotRegisteredRow& row) {
    VesperlineDll v;
    // 100 is no row's expected result, so a DLL that does not load cannot pass for an answer.
    if (!v.module) return 100;
    return static_cast<int>(row.call(v));
}

const bool kNotRegisteredRowsRegistered =
    testing_support::register_child_rows(kNotRegisteredRows, call_unregistered);

}  // namespace

TEST(Exports, AnUnregisteredHandleGetsEachFunctionsAnswerAndLine) {
    for (const NotRegisteredRow& row : kNotRegisteredRows) {
        // The empty middle text is standard output, on which no row may print.
        expect_child_ends(row.child, {row.result, "", row.err});
    }
}
