/* vesperline: drive instances of an Android-device emulator from a 32- or 64-bit
 * Windows process. Every function uses the cdecl calling convention, may be
 * called from any thread, and does its work on the calling thread (once a
 * handle has a call deadline, its remote calls run on a worker thread of the
 * library that the caller waits for); buffers stay the caller's, and nothing
 * the library allocates is handed out. Lines that explain a failure go to the
 * process's standard output or error, or where vexa_route_lines sends them.
 *
 * The whole C interface is this one file, as C callers and the generators of
 * other languages' bindings (ctypes, koffi, DllImport) read it. */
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
#define VEXA_RESULT_TIMED_OUT RESULT_TIMED_OUT

/* Every result code above, in order, for a table of them: X(code) for each.
 * A code's name is its own spelling, "RESULT_OK" for RESULT_OK (#code in X),
 * as vexa_result_name gives it, and VEXA_UNKNOWN_RESULT that of any other
 * value. */
#define VEXA_RESULTS(X)        \
    X(RESULT_OK)               \
    X(RESULT_RPC_FAILED)       \
    X(RESULT_NO_CONNECTION)    \
    X(RESULT_INVALID_ARGUMENT) \
    X(RESULT_REJECTED)         \
    X(RESULT_TIMED_OUT)
#define VEXA_UNKNOWN_RESULT "an unknown result"

/* Copies the current frame of display `display_id` (0 is the main one) into
 * `pixels`: width x height pixels of 4 bytes (blue, green, red, alpha), top
 * row first, with the frame's width and height written to *width and
 * *height. Returns RESULT_OK, RESULT_RPC_FAILED when the renderer cannot be
 * reached, RESULT_NO_CONNECTION for an unknown handle, RESULT_INVALID_ARGUMENT
 * for a null width or height (or null pixels with a buffer_size above 0),
 * RESULT_REJECTED when the renderer refuses or drew a frame larger than the
 * frame section (connect again; a handle of vexa_open makes the section anew
 * for a frame that grew, see vexa_display_geometry), or RESULT_TIMED_OUT.
 * Captures of one instance take turns, from every thread and every process
 * that uses this library, so a frame is never a mix of two drawings.
 * What may surprise: a buffer smaller than the frame receives the frame cut
 * to buffer_size bytes, still with RESULT_OK (compare width x height x 4 with
 * buffer_size); a buffer_size of 0 copies nothing and so asks only for the
 * frame's size. */
int32_t __cdecl vexa_capture_display(int32_t handle, int32_t display_id, int32_t buffer_size, int32_t *width,
                                     int32_t *height, void *pixels);

/* Connects to instance `instance_index` of the emulator installed at
 * `install_path`. Returns a handle of 1 or more, or 0 when the instance
 * cannot be found or its services do not answer. An instance already
 * connected gives its handle again (so one vexa_disconnect ends both); for a
 * handle of the caller's own, use vexa_open. */
int32_t __cdecl vexa_connect(const wchar_t *install_path, int32_t instance_index);

/* Ends the connection (of vexa_connect or vexa_open) and releases what it
 * holds, the bindings and frame section once no other handle of the instance
 * uses them; an unknown handle prints a line and does nothing else. Calls
 * still running on other threads finish first on what they hold. */
void __cdecl vexa_disconnect(int32_t handle);

/* The display that shows app `app_index` of `package_name`. Returns its id
 * (0 or more), or -1 when the instance says the app is on no display, and
 * -1 too for an unknown handle, a call that failed or one that timed out
 * (vexa_find_display tells these apart). A null name or a negative index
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
 * display rotated by 90 or 270 degrees they are turned to match, by the
 * rotation at connect for a handle of vexa_connect, and by the latest the
 * renderer answered (see vexa_display_geometry) for one of vexa_open.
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
 * error, and its thread is free; the late call ends on a worker thread of
 * the library. At most 8 calls with a deadline to one service (renderer or
 * shell) of an instance are under way at once, late ones included, whatever
 * the handle, and 128 in the process: a call beyond them waits for one to end
 * within its own deadline, and once all 8 of its service are late a call with
 * a deadline to it fails at once with RESULT_TIMED_OUT and a line saying so,
 * while calls to other instances go on as before. Input calls of a handle
 * reach the instance in the order they were made, also when one timed out
 * and also when the deadline changed in between: a release waits, on the
 * caller's thread and within its own deadline, for the late press before it
 * is sent, and is not made when the press outlasts it (at once when all 8
 * calls to the press's service are late). Handle 0 sets the
 * deadline of connections made from then on, their connect included.
 * Returns RESULT_OK, RESULT_NO_CONNECTION, or RESULT_INVALID_ARGUMENT for a
 * negative value. */
int32_t __cdecl vexa_set_call_timeout(int32_t handle, int32_t milliseconds);

/* Pixel formats of vexa_capture_region: the one table of them, which the
 * library's copy, the C++ header, the Python package and vexa are checked
 * against. Each comment gives the bytes of a pixel in their order. Grey is
 * (77 red + 150 green + 29 blue + 128) / 256. */
#define VEXA_FORMAT_BGRA 0 /* 4 bytes: blue, green, red, alpha (the renderer's own) */
#define VEXA_FORMAT_RGBA 1 /* 4 bytes: red, green, blue, alpha */
#define VEXA_FORMAT_BGR 2  /* 3 bytes: blue, green, red */
#define VEXA_FORMAT_RGB 3  /* 3 bytes: red, green, blue */
#define VEXA_FORMAT_GREY 4 /* 1 byte: grey */
/* The bytes of a pixel of `format`; 0 for a value that is no format. */
#define VEXA_FORMAT_BYTES(format)                                     \
    ((format) == VEXA_FORMAT_BGRA || (format) == VEXA_FORMAT_RGBA ? 4 \
     : (format) == VEXA_FORMAT_BGR || (format) == VEXA_FORMAT_RGB ? 3 \
     : (format) == VEXA_FORMAT_GREY                               ? 1 \
                                                                  : 0)

/* A rectangle of a frame and how to copy it. */
typedef struct vexa_region {
    int32_t x, y;           /* its top left corner, in the frame's pixels */
    int32_t width, height;  /* its size; both 0 (with x and y 0): the whole frame */
    int32_t format;         /* VEXA_FORMAT_* */
    int32_t scale;          /* 1 to 4: each pixel copied is the rounded mean of scale x scale
                               pixels of the frame; a rest of fewer columns or rows is left out */
    int32_t stride;         /* bytes from the start of one row in pixels to the next; 0: rows
                               follow each other without a gap */
    int32_t report_changes; /* nonzero: compare with the last capture of this same rectangle of
                               this display, at this frame size, with a change report through
                               this handle, and say what changed */
} vexa_region;

/* vexa_region_info.changed when no comparison was made: report_changes was 0,
 * or the handle remembers no earlier capture of the rectangle to compare with
 * (the first, one of a frame of another size, or one pushed out of the
 * memory). Each handle remembers its last VEXA_CHANGE_MEMORY_RECTANGLES
 * rectangles with a change report (a rectangle is its display, frame size,
 * place and size), holding their pixels only, VEXA_CHANGE_MEMORY_BYTES in all
 * at most (4 bytes a pixel); beyond that the rectangle used least recently is
 * forgotten, and a rectangle larger than that is never remembered. The memory
 * goes with the handle's vexa_disconnect. */
#define VEXA_CHANGE_UNKNOWN (-1)
#define VEXA_CHANGE_MEMORY_RECTANGLES 8
#define VEXA_CHANGE_MEMORY_BYTES (64 * 1024 * 1024)

/* What a region capture did. */
typedef struct vexa_region_info {
    int32_t frame_width, frame_height; /* the whole frame as the renderer drew it */
    int32_t width, height;             /* the pixels written: the rectangle's size / scale */
    int32_t bytes;                     /* the bytes those take at the stride */
    int32_t changed;                   /* 1 when the rectangle differs from what it was compared
                                          with, 0 when not, VEXA_CHANGE_UNKNOWN when it was not
                                          compared; never 1 without a comparison */
    int32_t change_x, change_y, change_width, change_height; /* the box of what differs, in the
                                          frame's pixels; all 0 when nothing does */
} vexa_region_info;

/* Captures display `display_id` as vexa_capture_display does, and copies only
 * the rectangle `region` names into `pixels`, in its format, scale and
 * stride (also for the whole frame: padded rows), in one pass; *info says
 * what was copied. Returns as vexa_capture_display, RESULT_REJECTED with a
 * line when the renderer drew a frame with no pixel (0 wide or high), and
 * RESULT_INVALID_ARGUMENT, with nothing written to `pixels`, for a null region
 * or info, a format, scale or stride that does not exist or does not hold a
 * row, a rectangle that leaves the frame, or a buffer_size below the bytes
 * needed (info then holds the sizes, so that the caller can make room). */
int32_t __cdecl vexa_capture_region(int32_t handle, int32_t display_id, const vexa_region *region,
                                    int32_t buffer_size, void *pixels, vexa_region_info *info);

/* What vexa_wait_region waits for, and how it ended. */
#define VEXA_WAIT_CHANGE 0 /* the rectangle differs from its first capture of the wait */
#define VEXA_WAIT_SETTLE 1 /* the rectangle has stayed the same for settle_ms */
#define VEXA_WAITED_CHANGED 1
#define VEXA_WAITED_SETTLED 2
#define VEXA_WAITED_TIMED_OUT 3

typedef struct vexa_wait {
    int32_t until;       /* VEXA_WAIT_CHANGE or VEXA_WAIT_SETTLE */
    int32_t settle_ms;   /* for VEXA_WAIT_SETTLE: how long unchanged counts as settled */
    int32_t interval_ms; /* at least this long from the start of one capture to the next (0: at once) */
    int32_t timeout_ms;  /* the longest wait; then the outcome is VEXA_WAITED_TIMED_OUT */
    int32_t outcome;     /* out: VEXA_WAITED_* */
    int32_t elapsed_ms;  /* out: from the wait's start to its end */
    int32_t captures;    /* out: how many captures it made */
} vexa_wait;

/* Captures the rectangle again and again, as vexa_capture_region does, until
 * wait->until happens or wait->timeout_ms has passed; the last capture stays
 * in `pixels` and *info, and wait->outcome says which of the three ended it
 * (a wait that timed out still returns RESULT_OK). A wait compares with its
 * own captures alone: for VEXA_WAIT_CHANGE its first, for VEXA_WAIT_SETTLE the
 * one before, so other captures of the handle, on this thread or another,
 * never hide a change from it or show it one, and it neither reads nor
 * changes the handle's change memory (report_changes is not needed). In *info
 * the first capture reports VEXA_CHANGE_UNKNOWN, and a frame whose size
 * changed during the wait counts as changed all over. It holds the instance's
 * turn only while it captures, never while it waits, and each capture keeps
 * to the handle's call deadline. Returns as vexa_capture_region, and
 * RESULT_INVALID_ARGUMENT for a null wait, an unknown `until`, or a negative
 * time. */
int32_t __cdecl vexa_wait_region(int32_t handle, int32_t display_id, const vexa_region *region,
                                 vexa_wait *wait, int32_t buffer_size, void *pixels, vexa_region_info *info);

/* The display lookup with a result: writes the id of the display that shows
 * app `app_index` of `package_name` (0 or more) to *display_id and returns
 * RESULT_OK. Otherwise *display_id is left as it was, and the result says
 * why: RESULT_REJECTED when the instance answers that no display shows the
 * app (or its answer holds no display id, with a line saying so),
 * RESULT_RPC_FAILED when the shell service cannot be reached,
 * RESULT_TIMED_OUT when the call did not come back within the handle's
 * deadline, RESULT_NO_CONNECTION for an unknown handle, and
 * RESULT_INVALID_ARGUMENT for a null name or display_id or a negative
 * index. */
int32_t __cdecl vexa_find_display(int32_t handle, const char *package_name, int32_t app_index,
                                  int32_t *display_id);
/* The name of a result code: "RESULT_OK" to "RESULT_TIMED_OUT", and "an
 * unknown result" for any other value. The text is the library's own, static,
 * never to be freed; it stays valid while the library is loaded. */
const char *__cdecl vexa_result_name(int32_t code);

/* Why vexa_capture_region, vexa_wait_region or vexa_find_image answered
 * RESULT_INVALID_ARGUMENT: what vexa_region_refusal answers for the last
 * region call made on the calling thread (VEXA_REFUSED_NOTHING after a call
 * that refused nothing, or before any). */
#define VEXA_REFUSED_NOTHING 0
#define VEXA_REFUSED_REGION 1    /* a null region */
#define VEXA_REFUSED_INFO 2      /* a null info */
#define VEXA_REFUSED_PIXELS 3    /* null pixels with a buffer_size above 0 */
#define VEXA_REFUSED_WAIT 4      /* a null wait, an unknown until or a negative time */
#define VEXA_REFUSED_FORMAT 5    /* a format that does not exist */
#define VEXA_REFUSED_SCALE 6     /* a scale outside 1 to 4 */
#define VEXA_REFUSED_STRIDE 7    /* a negative stride, or one shorter than a row */
#define VEXA_REFUSED_RECTANGLE 8 /* negative x, y, width or height, or one of width and height 0 */
#define VEXA_REFUSED_OUTSIDE 9   /* the rectangle leaves the frame as the renderer drew it */
#define VEXA_REFUSED_EMPTY 10    /* the rectangle holds no whole block at its scale (or the frame is 0x0) */
#define VEXA_REFUSED_BUFFER 11   /* buffer_size is below the bytes needed (info holds them) */
/* vexa_find_image's own: */
#define VEXA_REFUSED_SEARCH 12    /* a null search or found, a short size, or report_changes set */
#define VEXA_REFUSED_IMAGE 13     /* the template's pixels, size, format, stride or mask; or none counts */
#define VEXA_REFUSED_THRESHOLD 14 /* a threshold outside -1 to 1 */
#define VEXA_REFUSED_MATCHES 15   /* a negative capacity, or null matches with a capacity above 0 */
#define VEXA_REFUSED_LARGER 16    /* a template wider or higher than the rectangle at its scale */

/* The reason (VEXA_REFUSED_*) of the last region call on the calling thread,
 * with a sentence that names the argument and its numbers ("region 10,10 of
 * 0x0 is empty at scale 1") copied into `text`: at most text_size - 1 bytes
 * and a terminating zero; a null text or a text_size of 0 or less copies
 * nothing. Each call of vexa_capture_region, vexa_wait_region or
 * vexa_find_image on a thread replaces what the one before left; other
 * functions leave it. */
int32_t __cdecl vexa_region_refusal(char *text, int32_t text_size);

/* Why the last call of a function of this library made on the calling
 * thread failed, told apart beyond its result code: what vexa_last_failure
 * answers. Every function but vexa_result_name, vexa_region_refusal and
 * vexa_last_failure replaces it, with VEXA_FAILURE_NONE when it did not fail. */
#define VEXA_FAILURE_NONE 0          /* the last call did not fail, or none was made */
#define VEXA_FAILURE_ARGUMENTS 1     /* its arguments were refused, and nothing was sent */
#define VEXA_FAILURE_NO_CONNECTION 2 /* the handle is not connected, or a connect or open failed */
#define VEXA_FAILURE_GONE 3     /* the remote call failed: the emulator's service is gone (connect again) */
#define VEXA_FAILURE_SILENT 4   /* the service did not answer within the call's deadline */
#define VEXA_FAILURE_NOT_MADE 5 /* not made: earlier calls to that service have not come back */
#define VEXA_FAILURE_TURN 6     /* the capture turn was not given in time; the sentence names its holder */
#define VEXA_FAILURE_SECTION_CHANGED 7 /* the frame section changed during the capture: try again */
#define VEXA_FAILURE_FRAME_TOO_LARGE 8 /* the frame no longer fits the frame section: connect again */
#define VEXA_FAILURE_REFUSED 9    /* the instance refused it (a display it does not have, among others) */
#define VEXA_FAILURE_RESOURCES 10 /* the library found no memory, thread, handle or room for it */

/* The reason (VEXA_FAILURE_*) of the calling thread's last call, with its
 * sentence, the line the library printed for it or one of its own
 * ("vexa_capture_display: the capture turn of ginstance-0 was not given
 * within 10000 ms: process 272 has held it for 40 ms"), copied into `text`:
 * at most text_size - 1 bytes and a terminating zero; a null text or a
 * text_size of 0 or less copies nothing. */
int32_t __cdecl vexa_last_failure(char *text, int32_t text_size);

/* Asks the renderer for display `display_id`'s geometry as it is now: its
 * width and height in pixels and its rotation in degrees (0, 90, 180 or
 * 270), written to *width, *height and *rotation. Every capture of the
 * instance keeps its answer too: handles of vexa_open turn their presses by
 * the latest, and a capture through one of them makes the frame section
 * anew when the frame has grown beyond it. Handles of vexa_connect keep the
 * geometry of their connect for presses. Returns RESULT_OK,
 * RESULT_RPC_FAILED, RESULT_NO_CONNECTION for an unknown handle,
 * RESULT_INVALID_ARGUMENT for a null output, or RESULT_TIMED_OUT. */
int32_t __cdecl vexa_display_geometry(int32_t handle, int32_t display_id, int32_t *width, int32_t *height,
                                      float *rotation);

/* Where the library's own lines go: the connect stamps, the faults it met
 * and what it refused, each one line. Without a call of vexa_route_lines
 * they go to the process's standard output or error, as each line's own
 * stream decides. */
#define VEXA_LINES_STANDARD 0 /* standard output and error, as at load */
#define VEXA_LINES_OFF 1      /* nowhere */
#define VEXA_LINES_CALLBACK 2 /* to the callback */
/* The stream a line would have gone to. */
#define VEXA_STREAM_OUTPUT 1
#define VEXA_STREAM_ERROR 2
/* Gets each line without its line feed, zero-terminated, valid only during
 * the call, on the thread that called the function whose line it is (also
 * for a handle with a call deadline, whose remote calls run on workers); the
 * library holds no lock meanwhile, so the callback may call the library. An
 * exception that leaves the callback ends at the library, which drops it. */
typedef void(__cdecl *vexa_line_callback)(void *context, int32_t stream, const char *line);

/* Sends every later line of the library, in the whole process, where
 * `route` says (VEXA_LINES_*), to callback(context, ...) for
 * VEXA_LINES_CALLBACK. Once it returns, the callback it replaced is neither
 * running nor called again (but on this thread, when it is called from
 * inside that callback, and on threads that wait in vexa_route_lines from
 * inside it too), so its context may be freed. Returns RESULT_OK, or
 * RESULT_INVALID_ARGUMENT for an unknown route or VEXA_LINES_CALLBACK with a
 * null callback (the route then stays as it was). */
int32_t __cdecl vexa_route_lines(int32_t route, vexa_line_callback callback, void *context);

/* Releases everything this handle pressed and has not released: the single
 * touch, fingers and keys, each on its display, in the order they were
 * pressed, each release tried even when one before it failed. The library
 * records a press once it was sent (or timed out, since it may still arrive)
 * and forgets it at a release that the instance answered; another handle's
 * presses, even to the same instance, are that handle's. At most 256 held
 * presses are recorded per handle; a press beyond them is still sent, with a
 * line that says so. Returns RESULT_OK (also when nothing is held),
 * RESULT_NO_CONNECTION for an unknown handle, the result of the first
 * release that failed (a failed release stays recorded unless the instance
 * answered it), or else RESULT_REJECTED, with a line naming them, when
 * presses went unrecorded since the last call. */
int32_t __cdecl vexa_release_all(int32_t handle);

/* Opens instance `instance_index` of the emulator installed at
 * `install_path` as vexa_connect does, but always gives a new handle of the
 * caller's own, with its own call deadline (from vexa_set_call_timeout(0,
 * ...)), change memory of region captures and record of what it pressed,
 * over the one set of bindings and the one frame section that the process
 * holds for that instance (made when no handle holds them yet; then the daily
 * connect step runs). vexa_disconnect of it ends that handle alone; the
 * bindings and section go with the last handle of the instance, opened or
 * connected. Returns the handle (1 or more), or 0 as vexa_connect does. */
int32_t __cdecl vexa_open(const wchar_t *install_path, int32_t instance_index);

/* Room for the texts of vexa_instance and vexa_connect_check, the
 * terminating zero included; a longer text is cut and still terminated. */
#define VEXA_PATH_CHARS 4096
#define VEXA_NAME_CHARS 256

/* The step at which a connect to an instance fails, as vexa_explain_connect
 * finds it. */
#define VEXA_CONNECT_ANSWERS 0       /* nothing fails: both services answer */
#define VEXA_CONNECT_NO_VMS_FOLDER 1 /* path: the vms folder, which cannot be listed */
#define VEXA_CONNECT_NO_FOLDER 2     /* path: the vms folder, with no folder ending in -<index> */
#define VEXA_CONNECT_NO_CONFIG 3     /* path: the configuration file, which cannot be read */
#define VEXA_CONNECT_NO_NAME 4       /* path: the configuration file; reason: VEXA_NAME_* */
#define VEXA_CONNECT_NO_RENDERER 5   /* name: the instance; its renderer does not answer */
#define VEXA_CONNECT_NO_SHELL 6      /* name: the instance; its shell does not answer */
#define VEXA_CONNECT_SECTION_HELD 7  /* name: the section, held at section_bytes, short of needed_bytes */
/* Why a configuration file names no instance (reason of VEXA_CONNECT_NO_NAME). */
#define VEXA_NAME_NO_LINE 1         /* no line holds "instance_name" */
#define VEXA_NAME_UNFINISHED_LINE 2 /* its line has no line feed at its end, so it is not read */
#define VEXA_NAME_NOT_GINSTANCE 3   /* the first such line has no value beginning "ginstance" */

typedef struct vexa_connect_check {
    int32_t step;                          /* VEXA_CONNECT_* */
    int32_t reason;                        /* VEXA_NAME_* for VEXA_CONNECT_NO_NAME; 0 otherwise */
    wchar_t path[VEXA_PATH_CHARS];         /* the folder or file of the step; the instance folder from
                                              VEXA_CONNECT_NO_RENDERER on */
    char name[VEXA_NAME_CHARS];            /* the instance name, once the configuration gave it */
    int32_t display_width, display_height; /* the renderer's display, when it answered */
    uint32_t section_bytes;                /* VEXA_CONNECT_SECTION_HELD: what the section holds */
    uint32_t needed_bytes;                 /* VEXA_CONNECT_SECTION_HELD: what the display needs */
} vexa_connect_check;

/* Follows the steps of vexa_connect for instance `instance_index` of
 * `install_path` without connecting, and tells in *check the first that
 * fails, with the path or name involved: the vms folder, the instance
 * folder, its configuration file and the instance name in it, whether the
 * renderer and then the shell answer (each given at most timeout_ms, 0 for
 * 2000), and whether a frame section of the instance's name is held (by
 * another connection or process) smaller than the display needs now.
 * Connects nothing and changes nothing. Returns RESULT_OK with *check
 * filled, or RESULT_INVALID_ARGUMENT for a null path or check or a negative
 * timeout. */
int32_t __cdecl vexa_explain_connect(const wchar_t *install_path, int32_t instance_index, int32_t timeout_ms,
                                     vexa_connect_check *check);

/* Room for any sentence of vexa_connect_failure_text whose install path fits
 * VEXA_PATH_CHARS, the terminating zero included. */
#define VEXA_CONNECT_TEXT_BYTES 32768

/* Why a connect to instance `instance_index` of `install_path` failed, in
 * one sentence, for the *check that vexa_explain_connect gave for them: the
 * step, its path or name (the paths in UTF-8) and what to do, written in
 * UTF-8 to `text`: at most text_size - 1 bytes, cut before a character that
 * does not fit whole, and a terminating zero. Returns RESULT_OK, or
 * RESULT_INVALID_ARGUMENT (writing nothing) for a null path, check or text,
 * a text_size below 1, or a step or reason vexa_explain_connect never gives. */
int32_t __cdecl vexa_connect_failure_text(const wchar_t *install_path, int32_t instance_index,
                                          const vexa_connect_check *check, char *text, int32_t text_size);

/* One instance folder of an install directory. */
typedef struct vexa_instance {
    int32_t index;                         /* its index: the folder's name ends in -<index> */
    int32_t renderer_answers;              /* 1 when its renderer answered, 0 when not */
    int32_t shell_answers;                 /* 1 when its shell answered, 0 when not */
    int32_t display_width, display_height; /* the renderer's display, when it answered */
    wchar_t folder[VEXA_PATH_CHARS];       /* the folder's path */
    char name[VEXA_NAME_CHARS];            /* the instance name its configuration gives; empty when none */
} vexa_instance;

/* The instances of the emulator installed at `install_path`, one for each
 * index that a folder under vms ends in (the folder a connect to that index
 * uses), in rising order of index, with whether each instance's renderer and
 * shell answer (each given at most timeout_ms, 0 for 2000; instances with no
 * name are not asked; a service that did not answer in time is taken as not
 * answering, unasked, for 3 s after, here and in vexa_explain_connect, or
 * until that late call comes back). Writes the first `capacity` of them to `instances`
 * (capacity 0 and a null `instances` only count them) and their number to
 * *count. Returns RESULT_OK, RESULT_NO_CONNECTION when the vms folder
 * cannot be listed (*count 0), or RESULT_INVALID_ARGUMENT for a null path or
 * count, a negative capacity or timeout, or a null `instances` with a
 * capacity above 0. */
int32_t __cdecl vexa_list_instances(const wchar_t *install_path, int32_t timeout_ms, vexa_instance *instances,
                                    int32_t capacity, int32_t *count);

/* Gestures: a path of input steps that the library plays on the calling
 * thread, each at its time, measured from the gesture's start on the
 * system's high-resolution clock. */
#define VEXA_STEP_TOUCH_DOWN 1  /* press the single touch at (x, y), or move it there when it is down */
#define VEXA_STEP_TOUCH_UP 2    /* lift the single touch */
#define VEXA_STEP_FINGER_DOWN 3 /* press finger `id` (1 to 10) at (x, y), or move it there */
#define VEXA_STEP_FINGER_UP 4   /* lift finger `id` */
#define VEXA_STEP_KEY_DOWN 5    /* press the Android key `id` */
#define VEXA_STEP_KEY_UP 6      /* release the Android key `id` */

/* The most steps of one gesture, and its longest time: no step is due later
 * than this many seconds (24 hours) after the start. */
#define VEXA_GESTURE_MOST_STEPS 1000000
#define VEXA_GESTURE_LONGEST_SECONDS 86400

/* What vexa_play_gesture returns when its stop flag ended it. It is no
 * result of any other function. */
#define VEXA_GESTURE_STOPPED 100

typedef struct vexa_step {
    int64_t at_us; /* when it is due: microseconds from the gesture's start */
    int32_t kind;  /* VEXA_STEP_* */
    int32_t id;    /* the finger (1 to 10) or the key code; 0 for the touch */
    int32_t x, y;  /* where, for VEXA_STEP_TOUCH_DOWN and VEXA_STEP_FINGER_DOWN */
} vexa_step;

/* How a gesture ended (vexa_gesture_info.ended). */
#define VEXA_GESTURE_PLAYED 0  /* every step was sent and answered RESULT_OK */
#define VEXA_GESTURE_REFUSED 1 /* the arguments were refused: nothing was sent */
#define VEXA_GESTURE_FAILED 2  /* a step failed; what the gesture held was released */
#define VEXA_GESTURE_HALTED 3  /* the stop flag was set; what the gesture held was released */

/* What a gesture did. The caller sets `size` to sizeof(vexa_gesture_info);
 * the library writes only the fields that fit in it, so a program built
 * with an older, shorter struct keeps working. */
typedef struct vexa_gesture_info {
    int32_t size;           /* in: the struct's size in bytes */
    int32_t release_ms;     /* in: the deadline of each release after a failure or a stop, in ms;
                               0: the handle's call deadline */
    int32_t ended;          /* out: VEXA_GESTURE_PLAYED, _REFUSED, _FAILED or _HALTED */
    int32_t steps_sent;     /* out: the steps sent, the failed one included */
    int32_t failed_step;    /* out: the index of the step that failed; -1 when none did */
    int32_t releases;       /* out: the releases sent after a failure or a stop */
    int32_t release_result; /* out: the first of them that failed; RESULT_OK when none did */
    int32_t latest_step;    /* out: the step that went out furthest after its time; -1 before any */
    int64_t elapsed_us;     /* out: from the start to the end, releases included */
    int64_t latest_us;      /* out: how far after its time that step went out */
} vexa_gesture_info;

/* Plays `count` steps on display `display_id`, each sent once its at_us has
 * passed, never before: the library waits on a high-resolution timer where
 * the system has one, then yields for the last fraction of a millisecond.
 * Every step is checked before the first is sent: a null steps, a count
 * below 1 or above VEXA_GESTURE_MOST_STEPS, an unknown kind, a finger
 * outside 1 to 10, a time below 0, past VEXA_GESTURE_LONGEST_SECONDS or before
 * the step ahead of it (steps of one time go out in their order), or an info
 * whose size is below 4 or a release_ms below 0, give RESULT_INVALID_ARGUMENT with nothing sent. The
 * steps are copied at the start: the caller may change them meanwhile.
 * Each step is one input call, held to the handle's call deadline and
 * recorded as vexa_input_event_* record it for vexa_release_all.
 * `stop`, when not null, is a flag that any thread may set to nonzero; the
 * library reads it before each step and at least every 2 ms while it waits,
 * and it must stay readable until the call returns. A step that fails, or a
 * stop, ends the gesture: it then releases exactly what it pressed and still
 * holds (a press that timed out counts as pressed, one the instance refused
 * does not), each release tried, and nothing that another call of the handle
 * pressed. A gesture that ends with a press not released leaves it down, as
 * vexa_input_event_touch_down does.
 * Returns RESULT_OK, VEXA_GESTURE_STOPPED, the result of the step that
 * failed, RESULT_NO_CONNECTION for an unknown handle, or
 * RESULT_INVALID_ARGUMENT; *info (may be null) says more. */
int32_t __cdecl vexa_play_gesture(int32_t handle, int32_t display_id, const vexa_step *steps, int32_t count,
                                  const volatile int32_t *stop, vexa_gesture_info *info);
/* The largest template of vexa_find_image. */
#define VEXA_IMAGE_LARGEST_SIDE 16384
#define VEXA_IMAGE_LARGEST_PIXELS (1 << 22)

/* The template that vexa_find_image looks for. */
typedef struct vexa_image {
    int32_t width, height; /* 1 to VEXA_IMAGE_LARGEST_SIDE each, at most VEXA_IMAGE_LARGEST_PIXELS in all */
    int32_t format;        /* VEXA_FORMAT_*: GREY is compared with the frame made grey as a region capture
                              makes it; the others by blue, green and red (alpha is no colour) */
    int32_t stride;        /* bytes from the start of one row to the next; 0: rows follow each other */
    const void *pixels;
    const uint8_t *mask; /* null: every pixel counts; else one byte a pixel, nonzero for one that counts */
    int32_t mask_stride; /* bytes from one row of the mask to the next; 0: width */
    int32_t alpha_mask;  /* nonzero, for BGRA and RGBA alone: only pixels whose alpha is above 0 count
                            (with a mask too: those that both count) */
} vexa_image;

/* A place where the template matches. */
typedef struct vexa_match {
    int32_t x, y;          /* its top left corner, in the frame's pixels */
    int32_t width, height; /* its size in the frame's pixels: the template's times the scale */
    double score;          /* -1 to 1: the zero-mean normalised cross-correlation */
} vexa_match;

/* What vexa_find_image looks for, where, and what it copies. */
typedef struct vexa_search {
    int32_t size;        /* sizeof(vexa_search): the fields the caller knows, for later versions */
    vexa_region region;  /* where: the rectangle and scale as a region capture takes them (the template is
                            compared with the rectangle scaled down); format and stride: of the frame's
                            copy into pixels; report_changes: 0 */
    vexa_image image;    /* the template */
    double threshold;    /* -1 to 1: a match scores this or more */
    vexa_match *matches; /* out: room for `capacity` matches */
    int32_t capacity;    /* 0 or more */
    void *pixels;        /* out: the rectangle as vexa_capture_region copies it; null: no copy */
    int32_t buffer_size; /* the bytes at pixels; 0: no copy */
} vexa_search;

/* What vexa_find_image found. */
typedef struct vexa_found {
    vexa_match best;       /* the place that scores highest, whatever its score */
    int32_t found;         /* 1 when best.score is threshold or more, 0 when not */
    int32_t count;         /* the matches written to search->matches */
    vexa_region_info info; /* the frame's size, and what was copied into search->pixels */
} vexa_found;

/* Captures display `display_id` once, as vexa_capture_region does, and looks
 * in the rectangle search->region names for the template search->image by
 * zero-mean normalised cross-correlation over the pixels that count, summed
 * over blue, green and red (or over grey): writes the place that scores
 * highest to found->best (the first in row-major order among equal scores),
 * and up to search->capacity places that score search->threshold or more
 * to search->matches, best first, each overlapping none before it (a place
 * is left out when its rectangle shares a pixel with one taken), with their
 * number in found->count. The answer is that of scoring every place. A
 * window with no variance scores 0, and every window scores 0 for a template
 * with no variance but those with none either, which score 1. The instance's
 * turn is held only while the frame is copied out; the search runs after.
 * Returns as vexa_capture_region, and RESULT_INVALID_ARGUMENT for what
 * VEXA_REFUSED_* names, with nothing written to matches or pixels. */
int32_t __cdecl vexa_find_image(int32_t handle, int32_t display_id, const vexa_search *search,
                                vexa_found *found);

#ifdef __cplusplus
}
#endif

#endif
