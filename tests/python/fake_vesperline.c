/* A stand-in for the DLL, built as a Linux shared library for the Python
 * package's tests and benchmark: the eleven functions, vexa_open,
 * vexa_set_call_timeout and the region functions (those left out when built
 * with -DFAKE_NO_CALL_TIMEOUT, as a DLL of before them), with the DLL's
 * documented results. Every call is recorded as one line of
 * text: the time it came in nanoseconds of CLOCK_MONOTONIC (the clock of
 * Python's time.monotonic_ns), the function's name and its arguments.
 *
 * The fake_* functions steer it: the display's size, a result, a delay, a
 * SIGINT or a wait for another call at the nth call of a function.
 *
 * Its display: width x height pixels of blue x, green y, red (x + y), alpha
 * 255, except that the red of pixel (0, 0) counts the captures since the last
 * fake_reset (1 for the first). Displays other than 0 refuse a capture.
 * Region captures copy from the same frame (drawn anew, so counted, at each
 * one) in their format, scale and stride. What a change report says, and how
 * a wait ends, are not worked out here but answered as fake_change and
 * fake_wait set them: the package's tests check what the package makes of
 * the DLL's answers, and the DLL's comparison and wait loop are tested
 * natively against its own code.
 * Instances: any install path and an index 0 or more, a new handle at every
 * vexa_open; vexa_connect gives the same path and index the same handle
 * while connected. getDisplayId knows
 * com.example.app (display 0) and com.example.second (display 1). */
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "vesperline.h"

enum { kConnections = 64, kScripts = 32, kPathBytes = 1024, kTextShown = 64 };
enum { kWaitSeconds = 5, kWaitGaveUp = 77 };
/* What a script gives back for a call that goes on as usual. */
static const int32_t kGoOn = INT32_MIN;
static const uint64_t kLargestDrawn = 256u << 20;

/* What a script does at its call. */
enum Action { kFail = 1, kDelay, kInterrupt, kWaitForAnotherCall };

struct Script {
    char function[64];
    int32_t countdown; /* the call it acts at: 1 is the next one */
    enum Action action;
    int32_t value; /* the result of kFail, the milliseconds of kDelay */
};

struct Instance {
    int32_t handle; /* 0: a free entry */
    char path[kPathBytes];
    int32_t index;
    int32_t timeout_ms;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t recorded = PTHREAD_COND_INITIALIZER;
static struct Instance instances[kConnections];
static struct Script scripts[kScripts];
static int32_t last_handle;     /* handles are never given twice */
static int32_t default_timeout; /* for connections made afterwards */
static int32_t width = 4, height = 3;
static float rotation;                    /* what vexa_display_geometry answers */
static unsigned char *section;            /* the display's pixels, width x height x 4 */
static int32_t drawn_width, drawn_height; /* the size drawn in `section` */
/* What change reports say (vexa_region_info.changed and its box), and how
 * waits end: fake_change and fake_wait. */
static int32_t change_answer[5] = {VEXA_CHANGE_UNKNOWN, 0, 0, 0, 0};
static int32_t wait_answer[3]; /* outcome (0: the one its `until` asks for), elapsed ms, captures */
static uint32_t captures;
/* What vexa_find_image answers: fake_find. */
static vexa_match find_best;
static int32_t find_found, find_count;
/* What vexa_explain_connect answers: the check fake_explain set (after
 * fake_reset: both services answer), as a canned answer; the DLL's steps are
 * tested against its own code. */
static vexa_connect_check explained;
static char *log_text;
static size_t log_length, log_capacity;
static uint64_t calls;
static int recording = 1;

static uint64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

/* Called with the lock held. */
static void append(const char *text) {
    size_t length = strlen(text);
    if (log_length + length + 1 > log_capacity) {
        size_t capacity = (log_capacity ? log_capacity * 2 : 65536) + length;
        char *grown = realloc(log_text, capacity);
        if (!grown) abort();
        log_text = grown;
        log_capacity = capacity;
    }
    memcpy(log_text + log_length, text, length + 1);
    log_length += length;
}

/* Records one call: its name and arguments; returns the action of the script
 * for this call, or 0, with its value in `value`. A wait for another call
 * is done here, with its outcome in `value`. */
static enum Action record(const char *function, int32_t *value, const char *format, va_list args) {
    char line[512];
    int at = snprintf(line, sizeof line, "%llu %s", (unsigned long long)now_ns(), function);
    vsnprintf(line + at, sizeof line - (size_t)at, format, args);
    pthread_mutex_lock(&lock);
    if (recording) {
        append(line);
        append("\n");
    }
    ++calls;
    pthread_cond_broadcast(&recorded);
    enum Action action = 0;
    for (int i = 0; i < kScripts; ++i) {
        struct Script *s = &scripts[i];
        if (s->countdown > 0 && strcmp(s->function, function) == 0 && --s->countdown == 0 && !action) {
            action = s->action;
            *value = s->value;
        }
    }
    uint64_t seen = calls;
    if (action == kWaitForAnotherCall) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += kWaitSeconds;
        while (calls == seen && pthread_cond_timedwait(&recorded, &lock, &until) == 0) {
        }
        *value = calls == seen ? kWaitGaveUp : 0;
    }
    pthread_mutex_unlock(&lock);
    return action;
}

/* The deadline of a call on `handle`; a connect (handle 0) has the default. */
static int32_t timeout_of(int32_t handle) {
    pthread_mutex_lock(&lock);
    int32_t timeout = handle ? 0 : default_timeout;
    for (int i = 0; i < kConnections; ++i)
        if (instances[i].handle == handle && handle) timeout = instances[i].timeout_ms;
    pthread_mutex_unlock(&lock);
    return timeout;
}

/* Carries out a call's script: its result when it has one (a failure, a
 * delay past the connection's deadline, or a wait that gave up), else kGoOn. */
/* What vexa_last_failure tells of this thread's last scripted failure: the
 * reason VEXA_FAILURE_REFUSED and a sentence that names the function. */
static __thread int32_t failure_reason;
static __thread char failure_text[160];

static int32_t act(const char *function, enum Action action, int32_t value, int32_t handle) {
    switch (action) {
        case kFail:
            failure_reason = VEXA_FAILURE_REFUSED;
            snprintf(failure_text, sizeof failure_text, "%s: the test library failed it as scripted",
                     function);
            return value;
        case kDelay: {
            int32_t timeout = timeout_of(handle);
            int32_t ms = timeout && timeout < value ? timeout : value;
            struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
            nanosleep(&pause, NULL);
            return timeout && timeout < value ? 5 : kGoOn;
        }
        case kInterrupt:
            raise(SIGINT);
            return kGoOn;
        case kWaitForAnotherCall:
            return value ? value : kGoOn;
    }
    return kGoOn;
}

/* Records a call of `function` on `handle` with its arguments and carries out
 * its script: the script's result, or kGoOn when the call goes on as usual. */
__attribute__((format(printf, 3, 4))) static int32_t call(const char *function, int32_t handle,
                                                          const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t value = 0;
    enum Action action = record(function, &value, format, args);
    va_end(args);
    return act(function, action, value, handle);
}

static int known(int32_t handle) {
    int found = 0;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < kConnections; ++i)
        if (instances[i].handle == handle && handle) found = 1;
    pthread_mutex_unlock(&lock);
    return found;
}

/* The bytes as "x" and hexadecimal digits, at most kTextShown bytes of them. */
static void hex(char *out, const unsigned char *bytes, size_t size) {
    *out++ = 'x';
    *out = 0;
    for (size_t i = 0; i < size && i < kTextShown; ++i) sprintf(out + 2 * i, "%02x", bytes[i]);
}

/* A wide path as UTF-8, cut to fit kPathBytes. */
static void utf8(char *out, const wchar_t *text) {
    size_t at = 0;
    for (; *text && at + 5 < kPathBytes; ++text) {
        uint32_t c = (uint32_t)*text;
        if (c < 0x80) {
            out[at++] = (char)c;
        } else if (c < 0x800) {
            out[at++] = (char)(0xC0 | c >> 6);
            out[at++] = (char)(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[at++] = (char)(0xE0 | c >> 12);
            out[at++] = (char)(0x80 | (c >> 6 & 0x3F));
            out[at++] = (char)(0x80 | (c & 0x3F));
        } else {
            out[at++] = (char)(0xF0 | c >> 18);
            out[at++] = (char)(0x80 | (c >> 12 & 0x3F));
            out[at++] = (char)(0x80 | (c >> 6 & 0x3F));
            out[at++] = (char)(0x80 | (c & 0x3F));
        }
    }
    out[at] = 0;
}

/* --- Steering ------------------------------------------------------------ */

/* Forgets the calls, the scripts and the connections (handles go on rising),
 * and gives the display 4 x 3 pixels, with no deadline. */
void fake_reset(void) {
    pthread_mutex_lock(&lock);
    memset(instances, 0, sizeof instances);
    change_answer[0] = VEXA_CHANGE_UNKNOWN;
    memset(change_answer + 1, 0, sizeof change_answer - sizeof change_answer[0]);
    memset(wait_answer, 0, sizeof wait_answer);
    memset(&explained, 0, sizeof explained);
    memset(scripts, 0, sizeof scripts);
    log_length = 0;
    if (log_text) log_text[0] = 0;
    captures = 0;
    memset(&find_best, 0, sizeof find_best);
    find_found = find_count = 0;
    default_timeout = 0;
    recording = 1;
    width = 4;
    height = 3;
    rotation = 0.0f;
    pthread_mutex_unlock(&lock);
}

/* The display's rotation from now on. */
void fake_set_rotation(float degrees) {
    pthread_mutex_lock(&lock);
    rotation = degrees;
    pthread_mutex_unlock(&lock);
}

/* The display's size from the next capture on. */
void fake_set_display(int32_t new_width, int32_t new_height) {
    pthread_mutex_lock(&lock);
    width = new_width;
    height = new_height;
    pthread_mutex_unlock(&lock);
}

/* What region captures with a change report say from now on: `changed`
 * (1, 0 or VEXA_CHANGE_UNKNOWN) and the box. */
void fake_change(int32_t changed, int32_t x, int32_t y, int32_t box_width, int32_t box_height) {
    pthread_mutex_lock(&lock);
    change_answer[0] = changed;
    change_answer[1] = x;
    change_answer[2] = y;
    change_answer[3] = box_width;
    change_answer[4] = box_height;
    pthread_mutex_unlock(&lock);
}

/* How waits end from now on: `outcome` (VEXA_WAITED_*, 0: the one the wait's
 * `until` asks for), its elapsed ms and captures. A wait makes one region
 * capture (refused as a capture would be), and its change report is
 * fake_change's when the outcome is VEXA_WAITED_CHANGED, else 0 with no box. */
void fake_wait(int32_t outcome, int32_t elapsed_ms, int32_t wait_captures) {
    pthread_mutex_lock(&lock);
    wait_answer[0] = outcome;
    wait_answer[1] = elapsed_ms;
    wait_answer[2] = wait_captures;
    pthread_mutex_unlock(&lock);
}

/* At call `nth` from now (1: the next) of `function`: kFail returns `value`,
 * kDelay waits `value` ms (or the connection's deadline, then answers
 * RESULT_TIMED_OUT), kInterrupt raises SIGINT and goes on, kWaitForAnotherCall
 * waits until another call comes (at most 5 s; then it answers 77). */
void fake_script(const char *function, int32_t nth, int32_t action, int32_t value) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < kScripts; ++i) {
        if (scripts[i].countdown == 0) {
            snprintf(scripts[i].function, sizeof scripts[i].function, "%s", function);
            scripts[i].countdown = nth;
            scripts[i].action = (enum Action)action;
            scripts[i].value = value;
            break;
        }
    }
    pthread_mutex_unlock(&lock);
}

/* 0 stops the recording of calls (for the benchmark), 1 starts it again. */
void fake_record(int32_t on) {
    pthread_mutex_lock(&lock);
    recording = on;
    pthread_mutex_unlock(&lock);
}

/* Copies the recorded lines, cut to `size` - 1 bytes, into `out` with a
 * terminating zero; returns their length in full. */
int32_t fake_log(char *out, int32_t size) {
    pthread_mutex_lock(&lock);
    int32_t length = (int32_t)log_length;
    if (out && size > 0) {
        size_t n = log_length < (size_t)size - 1 ? log_length : (size_t)size - 1;
        if (n) memcpy(out, log_text, n);
        out[n] = 0;
    }
    pthread_mutex_unlock(&lock);
    return length;
}

/* --- The DLL's functions ------------------------------------------------- */

/* A handle of a free slot, with the lock held; 0 when none is free. */
static int32_t new_handle(const char *path, int32_t instance_index) {
    for (int i = 0; i < kConnections; ++i) {
        if (!instances[i].handle) {
            snprintf(instances[i].path, sizeof instances[i].path, "%s", path);
            instances[i].index = instance_index;
            instances[i].timeout_ms = default_timeout;
            return instances[i].handle = ++last_handle;
        }
    }
    return 0;
}

int32_t vexa_connect(const wchar_t *install_path, int32_t instance_index) {
    char path[kPathBytes] = "";
    if (install_path) utf8(path, install_path);
    char shown[2 * kTextShown + 2];
    hex(shown, (const unsigned char *)path, strlen(path));
    int32_t scripted = call("vexa_connect", 0, " %s %d", shown, instance_index);
    if (scripted != kGoOn) return scripted == 5 ? 0 : scripted;
    if (!install_path || instance_index < 0) return 0;
    pthread_mutex_lock(&lock);
    int32_t handle = 0;
    for (int i = 0; i < kConnections && !handle; ++i)
        if (instances[i].handle && instances[i].index == instance_index &&
            strcmp(instances[i].path, path) == 0)
            handle = instances[i].handle;
    if (!handle) handle = new_handle(path, instance_index);
    pthread_mutex_unlock(&lock);
    return handle;
}

/* A handle of its own for every open, as the DLL gives. */
int32_t vexa_open(const wchar_t *install_path, int32_t instance_index) {
    char path[kPathBytes] = "";
    if (install_path) utf8(path, install_path);
    char shown[2 * kTextShown + 2];
    hex(shown, (const unsigned char *)path, strlen(path));
    int32_t scripted = call("vexa_open", 0, " %s %d", shown, instance_index);
    if (scripted != kGoOn) return scripted == 5 ? 0 : scripted;
    if (!install_path || instance_index < 0) return 0;
    pthread_mutex_lock(&lock);
    int32_t handle = new_handle(path, instance_index);
    pthread_mutex_unlock(&lock);
    return handle;
}

/* How many handles are open: every test closes what it opened. */
int32_t fake_connected(void) {
    int32_t open = 0;
    pthread_mutex_lock(&lock);
    for (int i = 0; i < kConnections; ++i) open += instances[i].handle != 0;
    pthread_mutex_unlock(&lock);
    return open;
}

void vexa_disconnect(int32_t handle) {
    call("vexa_disconnect", handle, " %d", handle);
    pthread_mutex_lock(&lock);
    for (int i = 0; i < kConnections; ++i) {
        if (instances[i].handle == handle && handle) memset(&instances[i], 0, sizeof instances[i]);
    }
    pthread_mutex_unlock(&lock);
}

#ifndef FAKE_NO_CALL_TIMEOUT
int32_t vexa_set_call_timeout(int32_t handle, int32_t milliseconds) {
    int32_t scripted = call("vexa_set_call_timeout", handle, " %d %d", handle, milliseconds);
    if (scripted != kGoOn) return scripted;
    if (milliseconds < 0) return 3;
    int32_t result = 2;
    pthread_mutex_lock(&lock);
    if (handle == 0) {
        default_timeout = milliseconds;
        result = 0;
    }
    for (int i = 0; i < kConnections; ++i) {
        if (instances[i].handle == handle && handle) {
            instances[i].timeout_ms = milliseconds;
            result = 0;
        }
    }
    pthread_mutex_unlock(&lock);
    return result;
}
#endif

int32_t vexa_get_display_id(int32_t handle, const char *package_name, int32_t app_index) {
    char shown[2 * kTextShown + 2] = "null";
    if (package_name) hex(shown, (const unsigned char *)package_name, strlen(package_name));
    int32_t scripted = call("vexa_get_display_id", handle, " %d %s %d", handle, shown, app_index);
    if (scripted != kGoOn) return scripted == 5 ? -1 : scripted;
    if (!package_name || app_index < 0) return 0;
    if (!known(handle)) return -1;
    if (strcmp(package_name, "com.example.app") == 0) return 0;
    if (strcmp(package_name, "com.example.second") == 0) return 1;
    return -1;
}

int32_t vexa_find_display(int32_t handle, const char *package_name, int32_t app_index, int32_t *display_id) {
    char shown[2 * kTextShown + 2] = "null";
    if (package_name) hex(shown, (const unsigned char *)package_name, strlen(package_name));
    int32_t scripted = call("vexa_find_display", handle, " %d %s %d", handle, shown, app_index);
    if (scripted != kGoOn) return scripted;
    if (!package_name || app_index < 0 || !display_id) return 3;
    if (!known(handle)) return 2;
    if (strcmp(package_name, "com.example.app") == 0) {
        *display_id = 0;
    } else if (strcmp(package_name, "com.example.second") == 0) {
        *display_id = 1;
    } else {
        return 4;
    }
    return 0;
}

/* Draws the display's frame into `section` for one more capture; returns
 * its bytes (0 for a display of no pixels, or one too large to draw here).
 * Called with the lock held. */
static size_t draw_frame(void) {
    size_t size = 0;
    if (width > 0 && height > 0 && (uint64_t)width * (uint64_t)height * 4 <= kLargestDrawn)
        size = (size_t)width * (size_t)height * 4;
    if (width != drawn_width || height != drawn_height) {
        unsigned char *drawn = realloc(section, size ? size : 1);
        if (!drawn) abort();
        section = drawn;
        drawn_width = width;
        drawn_height = height;
        for (int32_t y = 0; size && y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                unsigned char *p = section + ((size_t)y * (size_t)width + (size_t)x) * 4;
                p[0] = (unsigned char)x;
                p[1] = (unsigned char)y;
                p[2] = (unsigned char)(x + y);
                p[3] = 255;
            }
        }
    }
    if (size) section[2] = (unsigned char)++captures;
    return size;
}

int32_t vexa_capture_display(int32_t handle, int32_t display_id, int32_t buffer_size, int32_t *out_width,
                             int32_t *out_height, void *pixels) {
    int32_t scripted =
        call("vexa_capture_display", handle, " %d %d %d %p", handle, display_id, buffer_size, pixels);
    if (scripted != kGoOn) return scripted;
    if (!known(handle)) return 2;
    if (!out_width || !out_height || (buffer_size > 0 && !pixels)) return 3;
    pthread_mutex_lock(&lock);
    size_t size = draw_frame();
    *out_width = width;
    *out_height = height;
    int32_t result = 4;
    if (display_id == 0) {
        size_t copied = buffer_size > 0 ? (size_t)buffer_size : 0;
        if (copied > size) copied = size;
        if (copied) memcpy(pixels, section, copied);
        result = 0;
    }
    pthread_mutex_unlock(&lock);
    return result;
}

/* The gesture's own line: its handle, display and number of steps. */
static void record_gesture(int32_t handle, int32_t display_id, int32_t count) {
    (void)call("vexa_play_gesture", handle, " %d %d %d", handle, display_id, count);
}

/* The input functions: the DLL's argument tests, then the handle's. */
static int32_t input(int32_t scripted, int32_t handle, int32_t not_registered) {
    if (scripted != kGoOn) return scripted;
    return known(handle) ? 0 : not_registered;
}

int32_t vexa_input_event_touch_down(int32_t handle, int32_t display_id, int32_t x, int32_t y) {
    int32_t scripted = call("vexa_input_event_touch_down", handle, " %d %d %d %d", handle, display_id, x, y);
    return input(scripted, handle, 2);
}

int32_t vexa_input_event_touch_up(int32_t handle, int32_t display_id) {
    int32_t scripted = call("vexa_input_event_touch_up", handle, " %d %d", handle, display_id);
    return input(scripted, handle, 2);
}

int32_t vexa_input_event_finger_touch_down(int32_t handle, int32_t display_id, int32_t finger_id, int32_t x,
                                           int32_t y) {
    int32_t scripted = call("vexa_input_event_finger_touch_down", handle, " %d %d %d %d %d", handle,
                            display_id, finger_id, x, y);
    if (finger_id < 1 || finger_id > 10) return 3;
    return input(scripted, handle, 3);
}

int32_t vexa_input_event_finger_touch_up(int32_t handle, int32_t display_id, int32_t finger_id) {
    int32_t scripted =
        call("vexa_input_event_finger_touch_up", handle, " %d %d %d", handle, display_id, finger_id);
    if (finger_id < 1 || finger_id > 10) return 3;
    return input(scripted, handle, 2);
}

int32_t vexa_input_event_key_down(int32_t handle, int32_t display_id, int32_t key_code) {
    int32_t scripted = call("vexa_input_event_key_down", handle, " %d %d %d", handle, display_id, key_code);
    return input(scripted, handle, 2);
}

int32_t vexa_input_event_key_up(int32_t handle, int32_t display_id, int32_t key_code) {
    int32_t scripted = call("vexa_input_event_key_up", handle, " %d %d %d", handle, display_id, key_code);
    return input(scripted, handle, 2);
}

int32_t vexa_input_text(int32_t handle, int32_t size, const char *text) {
    char shown[2 * kTextShown + 2] = "null";
    if (text) hex(shown, (const unsigned char *)text, size > 0 ? (size_t)size : 0);
    int32_t scripted = call("vexa_input_text", handle, " %d %d %s", handle, size, shown);
    if (size < 0 || (size > 0 && !text)) return 3;
    return input(scripted, handle, 2);
}

#ifndef FAKE_NO_CALL_TIMEOUT
/* --- Region captures and waits ------------------------------------------- */

static int32_t pixel_bytes(int32_t format) {
    switch (format) {
        case VEXA_FORMAT_BGRA:
        case VEXA_FORMAT_RGBA:
            return 4;
        case VEXA_FORMAT_BGR:
        case VEXA_FORMAT_RGB:
            return 3;
        case VEXA_FORMAT_GREY:
            return 1;
    }
    return 0;
}

/* A region capture as the DLL plans it: the rectangle (all zero: the whole
 * frame), what is written, and where. */
struct Plan {
    int32_t x, y, width, height, format, scale, out_width, out_height;
    int64_t stride, bytes;
};

/* 1 when `r` can be copied out of a frame of frame_width x frame_height. */
static int plan_region(const vexa_region *r, int32_t frame_width, int32_t frame_height, struct Plan *plan) {
    int32_t size = pixel_bytes(r->format);
    if (!size || r->scale < 1 || r->scale > 4 || r->stride < 0) return 0;
    if (r->x < 0 || r->y < 0 || r->width < 0 || r->height < 0) return 0;
    plan->x = r->x;
    plan->y = r->y;
    plan->width = r->width;
    plan->height = r->height;
    if (!r->width && !r->height) {
        if (r->x || r->y) return 0;
        plan->width = frame_width;
        plan->height = frame_height;
    } else if (!r->width || !r->height) {
        return 0;
    }
    if ((int64_t)plan->x + plan->width > frame_width || (int64_t)plan->y + plan->height > frame_height)
        return 0;
    plan->format = r->format;
    plan->scale = r->scale;
    plan->out_width = plan->width / r->scale;
    plan->out_height = plan->height / r->scale;
    if (!plan->out_width || !plan->out_height) return 0;
    int64_t row = (int64_t)plan->out_width * size;
    plan->stride = r->stride ? r->stride : row;
    if (plan->stride < row) return 0;
    plan->bytes = plan->stride * (plan->out_height - 1) + row;
    return 1;
}

/* Copies the planned rectangle of `section` to `out`: each pixel the rounded
 * mean of its block, in the format. Called with the lock held. */
static void copy_region(const struct Plan *p, unsigned char *out) {
    uint32_t count = (uint32_t)(p->scale * p->scale);
    for (int32_t oy = 0; oy < p->out_height; ++oy) {
        unsigned char *to = out + p->stride * oy;
        for (int32_t ox = 0; ox < p->out_width; ++ox) {
            uint32_t sum[4] = {0, 0, 0, 0};
            for (int32_t dy = 0; dy < p->scale; ++dy) {
                for (int32_t dx = 0; dx < p->scale; ++dx) {
                    int32_t x = p->x + ox * p->scale + dx, y = p->y + oy * p->scale + dy;
                    size_t at = ((size_t)y * (size_t)width + (size_t)x) * 4;
                    for (int c = 0; c < 4; ++c) sum[c] += section[at + c];
                }
            }
            unsigned char b = (unsigned char)((sum[0] + count / 2) / count);
            unsigned char g = (unsigned char)((sum[1] + count / 2) / count);
            unsigned char r = (unsigned char)((sum[2] + count / 2) / count);
            unsigned char a = (unsigned char)((sum[3] + count / 2) / count);
            unsigned char bgra[4] = {b, g, r, a}, rgba[4] = {r, g, b, a};
            unsigned char grey = (unsigned char)((77u * r + 150u * g + 29u * b + 128u) >> 8);
            switch (p->format) {
                case VEXA_FORMAT_BGRA:
                    memcpy(to, bgra, 4);
                    break;
                case VEXA_FORMAT_RGBA:
                    memcpy(to, rgba, 4);
                    break;
                case VEXA_FORMAT_BGR:
                    memcpy(to, bgra, 3);
                    break;
                case VEXA_FORMAT_RGB:
                    memcpy(to, rgba, 3);
                    break;
                case VEXA_FORMAT_GREY:
                    *to = grey;
                    break;
            }
            to += pixel_bytes(p->format);
        }
    }
}

static int32_t capture_region(int32_t handle, int32_t display_id, const vexa_region *region,
                              int32_t buffer_size, void *pixels, vexa_region_info *info) {
    if (!known(handle)) return 2;
    if (!region || !info || (buffer_size > 0 && !pixels)) return 3;
    pthread_mutex_lock(&lock);
    size_t size = draw_frame();
    memset(info, 0, sizeof *info);
    info->frame_width = width;
    info->frame_height = height;
    info->changed = -1;
    int32_t result = 4;
    struct Plan plan;
    if (display_id != 0) {
        result = 4;
    } else if (!size || !plan_region(region, width, height, &plan)) {
        result = 3;
    } else if (plan.bytes > buffer_size) {
        info->width = plan.out_width;
        info->height = plan.out_height;
        info->bytes = (int32_t)plan.bytes;
        result = 3;
    } else {
        copy_region(&plan, pixels);
        if (region->report_changes) {
            info->changed = change_answer[0];
            info->change_x = change_answer[1];
            info->change_y = change_answer[2];
            info->change_width = change_answer[3];
            info->change_height = change_answer[4];
        }
        info->width = plan.out_width;
        info->height = plan.out_height;
        info->bytes = (int32_t)plan.bytes;
        result = 0;
    }
    pthread_mutex_unlock(&lock);
    return result;
}

/* The route of vexa_route_lines; fake_print_line prints through it as the DLL prints its lines. */
static vexa_line_callback line_callback;
static void *line_context;
static int32_t line_route;

int32_t vexa_route_lines(int32_t route, vexa_line_callback callback, void *context) {
    if (route < VEXA_LINES_STANDARD || route > VEXA_LINES_CALLBACK ||
        (route == VEXA_LINES_CALLBACK && !callback))
        return 3;
    line_route = route;
    line_callback = callback;
    line_context = context;
    return 0;
}

void fake_print_line(int32_t stream, const char *line) {
    if (line_route == VEXA_LINES_CALLBACK)
        line_callback(line_context, stream, line);
    else if (line_route == VEXA_LINES_STANDARD)
        fprintf(stream == VEXA_STREAM_ERROR ? stderr : stdout, "%s\n", line);
}

/* Two instances under C:\Emulator, the first answering, as canned answers. */
int32_t vexa_list_instances(const wchar_t *install_path, int32_t timeout_ms, vexa_instance *out,
                            int32_t capacity, int32_t *count) {
    char path[kPathBytes] = "";
    if (install_path) utf8(path, install_path);
    call("vexa_list_instances", 0, " %d %d", timeout_ms, capacity);
    if (!install_path || !count || timeout_ms < 0 || capacity < 0 || (capacity > 0 && !out)) return 3;
    *count = 0;
    if (strcmp(path, "C:\\Emulator") != 0) return 2;
    static const wchar_t *const folders[] = {L"C:\\Emulator\\vms\\box-0", L"C:\\Emulator\\vms\\box-3"};
    for (int32_t i = 0; i < 2; ++i) {
        if (i < capacity) {
            memset(&out[i], 0, sizeof out[i]);
            out[i].index = i * 3;
            out[i].renderer_answers = out[i].shell_answers = i == 0;
            out[i].display_width = i == 0 ? 540 : 0;
            out[i].display_height = i == 0 ? 960 : 0;
            wcscpy(out[i].folder, folders[i]);
            snprintf(out[i].name, sizeof out[i].name, "ginstance-%d", i * 3);
        }
        ++*count;
    }
    return 0;
}

void fake_explain(int32_t step, int32_t reason, const wchar_t *path, const char *name, uint32_t section_bytes,
                  uint32_t needed_bytes) {
    pthread_mutex_lock(&lock);
    memset(&explained, 0, sizeof explained);
    explained.step = step;
    explained.reason = reason;
    wcsncpy(explained.path, path, VEXA_PATH_CHARS - 1);
    snprintf(explained.name, sizeof explained.name, "%s", name);
    explained.display_width = 540;
    explained.display_height = 960;
    explained.section_bytes = section_bytes;
    explained.needed_bytes = needed_bytes;
    pthread_mutex_unlock(&lock);
}

int32_t vexa_explain_connect(const wchar_t *install_path, int32_t instance_index, int32_t timeout_ms,
                             vexa_connect_check *check) {
    int32_t scripted = call("vexa_explain_connect", 0, " %d %d", instance_index, timeout_ms);
    if (scripted != kGoOn) return scripted;
    if (!install_path || !check || timeout_ms < 0) return 3;
    pthread_mutex_lock(&lock);
    *check = explained;
    pthread_mutex_unlock(&lock);
    return 0;
}

/* A canned sentence that shows what it was given (the DLL's sentences are
 * tested against its own code), cut to text_size as the DLL cuts. */
int32_t vexa_connect_failure_text(const wchar_t *install_path, int32_t instance_index,
                                  const vexa_connect_check *check, char *text, int32_t text_size) {
    int32_t scripted = call("vexa_connect_failure_text", 0, " %d %d", instance_index, text_size);
    if (scripted != kGoOn) return scripted;
    if (!install_path || !check || !text || text_size < 1) return 3;
    snprintf(text, (size_t)text_size,
             "the DLL's sentence for step %d, reason %d, of instance %d of %ls (%ls, %s)", check->step,
             check->reason, instance_index, install_path, check->path, check->name);
    return 0;
}

/* The DLL keeps what a handle pressed; the fake only records the call. */
int32_t vexa_release_all(int32_t handle) {
    int32_t scripted = call("vexa_release_all", handle, " %d", handle);
    return input(scripted, handle, 2);
}

/* What vexa_region_refusal tells of the last region call: a fixed sentence
 * after a refusal, which the package's errors carry as they get it. */
static __thread int32_t region_refused;

int32_t vexa_region_refusal(char *text, int32_t text_size) {
    const char *said = region_refused ? "the fake refused the region" : "";
    if (text && text_size > 0) snprintf(text, (size_t)text_size, "%s", said);
    return region_refused;
}

const char *vexa_result_name(int32_t code) {
    static const char *const names[] = {
        "RESULT_OK",       "RESULT_RPC_FAILED", "RESULT_NO_CONNECTION", "RESULT_INVALID_ARGUMENT",
        "RESULT_REJECTED", "RESULT_TIMED_OUT"};
    return code >= 0 && code <= 5 ? names[code] : "an unknown result";
}

int32_t vexa_capture_region(int32_t handle, int32_t display_id, const vexa_region *region,
                            int32_t buffer_size, void *pixels, vexa_region_info *info) {
    const vexa_region none = {0, 0, 0, 0, -1, -1, -1, -1};
    const vexa_region *r = region ? region : &none;
    int32_t scripted = call("vexa_capture_region", handle, " %d %d %d %d %d %d %d %d %d %d %d %p", handle,
                            display_id, r->x, r->y, r->width, r->height, r->format, r->scale, r->stride,
                            r->report_changes, buffer_size, pixels);
    if (scripted != kGoOn) return scripted;
    int32_t result = capture_region(handle, display_id, region, buffer_size, pixels, info);
    region_refused = result == 3;
    return result;
}

int32_t vexa_wait_region(int32_t handle, int32_t display_id, const vexa_region *region, vexa_wait *wait,
                         int32_t buffer_size, void *pixels, vexa_region_info *info) {
    const vexa_region none = {0, 0, 0, 0, -1, -1, -1, -1};
    const vexa_region *r = region ? region : &none;
    const vexa_wait no_wait = {-1, -1, -1, -1, 0, 0, 0};
    const vexa_wait *w = wait ? wait : &no_wait;
    int32_t scripted =
        call("vexa_wait_region", handle, " %d %d %d %d %d %d %d %d %d %d %d %p %d %d %d %d", handle,
             display_id, r->x, r->y, r->width, r->height, r->format, r->scale, r->stride, r->report_changes,
             buffer_size, pixels, w->until, w->settle_ms, w->interval_ms, w->timeout_ms);
    if (scripted != kGoOn) return scripted;
    if (!region || !wait || (wait->until != VEXA_WAIT_CHANGE && wait->until != VEXA_WAIT_SETTLE) ||
        wait->settle_ms < 0 || wait->interval_ms < 0 || wait->timeout_ms < 0)
        return 3;
    vexa_region captured = *region;
    captured.report_changes = 0;
    int32_t result = capture_region(handle, display_id, &captured, buffer_size, pixels, info);
    if (result) return result;
    pthread_mutex_lock(&lock);
    wait->outcome = wait_answer[0]                    ? wait_answer[0]
                    : wait->until == VEXA_WAIT_CHANGE ? VEXA_WAITED_CHANGED
                                                      : VEXA_WAITED_SETTLED;
    wait->elapsed_ms = wait_answer[1];
    wait->captures = wait_answer[2] ? wait_answer[2] : 1;
    int changed = wait->outcome == VEXA_WAITED_CHANGED;
    info->changed = changed;
    info->change_x = changed ? change_answer[1] : 0;
    info->change_y = changed ? change_answer[2] : 0;
    info->change_width = changed ? change_answer[3] : 0;
    info->change_height = changed ? change_answer[4] : 0;
    pthread_mutex_unlock(&lock);
    return 0;
}

int32_t vexa_display_geometry(int32_t handle, int32_t display_id, int32_t *out_width, int32_t *out_height,
                              float *out_rotation) {
    int32_t scripted = call("vexa_display_geometry", handle, " %d %d", handle, display_id);
    if (scripted != kGoOn) return scripted;
    if (!out_width || !out_height || !out_rotation) return 3;
    if (!known(handle)) return 2;
    pthread_mutex_lock(&lock);
    *out_width = width;
    *out_height = height;
    *out_rotation = rotation;
    pthread_mutex_unlock(&lock);
    return 0;
}
#endif

int32_t vexa_last_failure(char *text, int32_t text_size) {
    if (text && text_size > 0) snprintf(text, (size_t)text_size, "%s", failure_text);
    return failure_reason;
}

/* --- Gestures ------------------------------------------------------------- */

/* Records each step as the call of the input function it stands for, at its
 * time from the start (a plain sleep until then, looking at the stop flag
 * every millisecond), and answers as that call's script says: the first
 * scripted result ends the gesture with it, told as the failed step. The
 * DLL's checks and its release of what a gesture pressed are its own, tested
 * against its code; this plays neither. A set flag answers
 * VEXA_GESTURE_STOPPED. */
int32_t vexa_play_gesture(int32_t handle, int32_t display_id, const vexa_step *steps, int32_t count,
                          const volatile int32_t *stop, vexa_gesture_info *info) {
    record_gesture(handle, display_id, count);
    const uint64_t start = now_ns();
    info->failed_step = -1;
    info->ended = VEXA_GESTURE_PLAYED;
    for (int32_t i = 0; i < count; ++i) {
        const vexa_step *s = &steps[i];
        for (;;) {
            if (stop && *stop) {
                info->ended = VEXA_GESTURE_HALTED;
                return VEXA_GESTURE_STOPPED;
            }
            if (now_ns() >= start + (uint64_t)s->at_us * 1000u) break;
            struct timespec pause = {0, 1000000L};
            nanosleep(&pause, NULL);
        }
        int32_t result = 0;
        switch (s->kind) {
            case VEXA_STEP_TOUCH_DOWN:
                result = vexa_input_event_touch_down(handle, display_id, s->x, s->y);
                break;
            case VEXA_STEP_TOUCH_UP:
                result = vexa_input_event_touch_up(handle, display_id);
                break;
            case VEXA_STEP_FINGER_DOWN:
                result = vexa_input_event_finger_touch_down(handle, display_id, s->id, s->x, s->y);
                break;
            case VEXA_STEP_FINGER_UP:
                result = vexa_input_event_finger_touch_up(handle, display_id, s->id);
                break;
            case VEXA_STEP_KEY_DOWN:
                result = vexa_input_event_key_down(handle, display_id, s->id);
                break;
            default:
                result = vexa_input_event_key_up(handle, display_id, s->id);
        }
        info->steps_sent = i + 1;
        if (stop && *stop) {
            info->ended = VEXA_GESTURE_HALTED;
            return VEXA_GESTURE_STOPPED;
        }
        if (result) {
            info->ended = VEXA_GESTURE_FAILED;
            info->failed_step = i;
            return result;
        }
    }
    return 0;
}

#ifndef FAKE_NO_CALL_TIMEOUT
/* What vexa_find_image answers from now on: fake_find's scripted best match,
 * `found` and the number of matches (written up to the search's capacity,
 * each the best moved right by its width times its place); the search
 * algorithm is tested against the DLL's own code. */

void fake_find(int32_t found, int32_t count, int32_t x, int32_t y, int32_t match_width, int32_t match_height,
               double score) {
    pthread_mutex_lock(&lock);
    find_found = found;
    find_count = count;
    find_best.x = x;
    find_best.y = y;
    find_best.width = match_width;
    find_best.height = match_height;
    find_best.score = score;
    pthread_mutex_unlock(&lock);
}

/* Records the search's fields, the template's bytes and its mask's in
 * hexadecimal (rows packed, at most 64 bytes each), and answers as fake_find
 * scripted. */
int32_t vexa_find_image(int32_t handle, int32_t display_id, const vexa_search *search, vexa_found *found) {
    static const vexa_search none = {0};
    const vexa_search *s = search ? search : &none;
    const vexa_image *im = &s->image;
    char pixels[2 * 64 + 2] = "x", mask[2 * 64 + 2] = "x";
    int32_t bpp = pixel_bytes(im->format);
    if (im->pixels && bpp > 0 && im->width > 0 && im->height > 0) {
        unsigned char packed[64];
        size_t n = 0, row = (size_t)im->width * (size_t)bpp;
        size_t stride = im->stride ? (size_t)im->stride : row;
        for (int32_t y = 0; y < im->height && n < sizeof packed; ++y)
            for (size_t i = 0; i < row && n < sizeof packed; ++i)
                packed[n++] = ((const unsigned char *)im->pixels)[y * stride + i];
        hex(pixels, packed, n);
    }
    if (im->mask && im->width > 0 && im->height > 0) {
        unsigned char packed[64];
        size_t n = 0, stride = im->mask_stride ? (size_t)im->mask_stride : (size_t)im->width;
        for (int32_t y = 0; y < im->height && n < sizeof packed; ++y)
            for (int32_t i = 0; i < im->width && n < sizeof packed; ++i)
                packed[n++] = im->mask[y * stride + i];
        hex(mask, packed, n);
    }
    int32_t scripted =
        call("vexa_find_image", handle, " %d %d %d %d %d %d %d %d %d %d %d %d %d %d %s %s %d %d %d %d",
             handle, display_id, s->size, s->region.x, s->region.y, s->region.width, s->region.height,
             s->region.scale, im->width, im->height, im->format, im->stride, (int)(s->threshold * 1000),
             s->capacity, pixels, mask, im->mask_stride, im->alpha_mask, s->pixels != NULL, s->buffer_size);
    if (scripted != kGoOn) return scripted;
    if (!search || !found || search->size != (int32_t)sizeof *search ||
        (search->capacity > 0 && !search->matches))
        return 3;
    if (!known(handle)) return 2;
    if (display_id != 0) return 4;
    pthread_mutex_lock(&lock);
    memset(found, 0, sizeof *found);
    found->best = find_best;
    found->found = find_found;
    found->count = find_count < search->capacity ? find_count : search->capacity;
    for (int32_t i = 0; i < found->count; ++i) {
        search->matches[i] = find_best;
        search->matches[i].x += i * find_best.width;
    }
    found->info.frame_width = width;
    found->info.frame_height = height;
    found->info.changed = -1;
    pthread_mutex_unlock(&lock);
    return 0;
}
#endif
