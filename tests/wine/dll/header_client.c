/* A C client built from the public header and linked with the import
 * library: the header compiles as C, and each function answers a handle that
 * was never issued with its documented result. */
#include <stdio.h>

#include "vesperline.h"

/* Calls the library's functions straight through the import library and compares the answers with
   fixed values. expect prints a mismatch and counts it in failures, and the run goes on, so one
   run shows them all; main returns the count, so 0 means that all matched. */
static int failures = 0;

static void expect(const char *what, int32_t got, int32_t wanted) {
    if (got != wanted) {
        fprintf(stderr, "%s gave %d, not %d\n", what, (int)got, (int)wanted);
        ++failures;
    }
}

int main(void) {
    /* Marks that a refused capture must leave alone: width is checked for -7 and the first pixel
       for 1 afterwards. */
    int32_t width = -7, height = -7;
    unsigned char pixels[4] = {1, 2, 3, 4};

    /* Literal numbers, because compiled clients carry these values; both spellings of a name must
       agree. */
    expect("RESULT_OK", RESULT_OK, 0);
    expect("RESULT_RPC_FAILED", RESULT_RPC_FAILED, 1);
    expect("RESULT_NO_CONNECTION", RESULT_NO_CONNECTION, 2);
    expect("RESULT_INVALID_ARGUMENT", RESULT_INVALID_ARGUMENT, 3);
    expect("RESULT_REJECTED", RESULT_REJECTED, 4);
    expect("VEXA_RESULT_OK", VEXA_RESULT_OK, 0);
    expect("VEXA_RESULT_RPC_FAILED", VEXA_RESULT_RPC_FAILED, 1);
    expect("VEXA_RESULT_NO_CONNECTION", VEXA_RESULT_NO_CONNECTION, 2);
    expect("VEXA_RESULT_INVALID_ARGUMENT", VEXA_RESULT_INVALID_ARGUMENT, 3);
    expect("VEXA_RESULT_REJECTED", VEXA_RESULT_REJECTED, 4);

    expect("vexa_connect", vexa_connect(L"Z:\\no\\such\\install", 0), 0);
    expect("vexa_capture_display", vexa_capture_display(0, 0, 4, &width, &height, pixels),
           RESULT_NO_CONNECTION);
    expect("untouched width", width, -7);
    expect("untouched pixel", pixels[0], 1);
    /* The return value is a display id, so failure is -1 and not a result code. */
    expect("vexa_get_display_id", vexa_get_display_id(0, "com.example.app", 0), -1);
    /* Finger down gives an unknown handle a different answer from finger up below: 3 here, 2
       there. */
    expect("vexa_input_event_finger_touch_down", vexa_input_event_finger_touch_down(0, 0, 1, 0, 0),
           RESULT_INVALID_ARGUMENT);
    expect("vexa_input_event_finger_touch_up", vexa_input_event_finger_touch_up(0, 0, 1),
           RESULT_NO_CONNECTION);
    expect("vexa_input_event_key_down", vexa_input_event_key_down(0, 0, 66), RESULT_NO_CONNECTION);
    expect("vexa_input_event_key_up", vexa_input_event_key_up(0, 0, 66), RESULT_NO_CONNECTION);
    expect("vexa_input_event_touch_down", vexa_input_event_touch_down(0, 0, 1, 2), RESULT_NO_CONNECTION);
    expect("vexa_input_event_touch_up", vexa_input_event_touch_up(0, 0), RESULT_NO_CONNECTION);
    expect("vexa_input_text", vexa_input_text(0, 2, "hi"), RESULT_NO_CONNECTION);
    vexa_disconnect(0);
    return failures;
}
