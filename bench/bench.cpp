// make bench: capture, input and connect through the library's exports
// (linked in statically) against the floor measured in the same process, the
// same captures on 1 to 8 threads, and the process's memory and handles over
// a long run. Library and floor samples alternate call by call, so that drift
// in the machine's speed falls on both alike.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "fake_emulator.h"
#include "connection/capture_turn_section.h"
#include "floor.h"
#include "process_usage.h"
#include "instance/resolve.h"
#include "platform/os.h"
#include "rpc/interfaces.h"
#include "rpc/wire.h"
#include "support.h"
#include "vesperline.h"

// Heap allocations through operator new, counted on one thread only: the
// fake services allocate freely on the RPC runtime's threads.
namespace {
// A value of 0 means that nothing is counted, since no running thread of a program has the id 0.
std::atomic<DWORD> counted_thread{0};
std::atomic<long> counted_allocations{0};

// Counts operator new on the constructing thread while it lives.
class CountAllocations {
public:
    // The count goes to zero before the thread id is set, so the first allocation counted belongs
    // to this object. Both variables are shared by the whole program, so two of these objects must
    // not live at once: the second would wipe the count of the first, and whichever ended first
    // would stop the counting for both.
    CountAllocations() {
        counted_allocations = 0;
        counted_thread = GetCurrentThreadId();
    }
    // Ends the counting but leaves the number in place; the next object's constructor is what
    // zeroes it.
    ~CountAllocations() { counted_thread = 0; }
    long count() const { return counted_allocations.load(); }
};
}  // namespace

// Replaces the global operator new for the whole program, the statically linked library included.
// A relaxed load is enough, because the one thread that must see its id here is the thread that
// stored it. A request for 0 bytes asks malloc for 1, since malloc(0) may return null while
// operator new has to return a real address.
void* operator new(size_t size) {
    if (counted_thread.load(std::memory_order_relaxed) == GetCurrentThreadId()) ++counted_allocations;
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
// Blocks from the operator new above come from malloc, so both forms of delete must hand them to
// free; replace or remove the three together.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace {

using testing_support::InstallDir;
using vesperline::fake::FakeEmulator;

constexpr int kCaptureSamples = 1000;
constexpr int kInputSamples = 2000;
constexpr int kConnectSamples = 300;
constexpr DWORD kSliceMilliseconds = 50;
// With four ways of capturing, 8 rounds of 50 ms slices give each way 0.4 s for every thread
// count. A multiple of four also lets each way stand equally often in each place of a round.
constexpr int kScalingRounds = 8;
// The label printed by measure_memory spells this number out, so change both together.
constexpr int kMemoryInputCalls = 100000;
// Also spelled out in a label of measure_memory.
constexpr int kMemoryCaptures = 10000;
// Calls before the memory is first read, so that the runtime's and the fake's
// heaps have settled.
constexpr int kMemoryWarmUp = 4096;
// The fake keeps every request it receives; the bench drops them this often.
constexpr int kClearEvery = 256;

// Set once at the start of main. It has to be set before anything is timed: at 0 every duration
// would come out as 0, and take_turns_for divides by it.
double microseconds_per_tick = 0;

int64_t ticks() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// Takes the callable by reference, so that no copy of a lambda and what it captured is made for a
// sample. On a counter of 10 MHz a tick is 0.1 us, and a difference of 523 ticks gives 52.3 us.
template <class Call>
double timed(Call& call) {
    int64_t start = ticks();
    call();
    return static_cast<double>(ticks() - start) * microseconds_per_tick;
}

// The message goes to stderr, which QuietStdout leaves alone, so it shows even while standard
// output is redirected. std::exit does not unwind the stack: destructors of local objects do not
// run on this path.
void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "bench: %s\n", what);
    std::fflush(stderr);
    std::exit(1);
}

// Both values are in microseconds.
struct Figure {
    double median;
    double p99;
};

// Takes its own copy of the samples, so that sorting does not disturb the caller's order. An even
// count has no middle sample, and the median is then the mean of the two around the middle: 10,
// 20, 30, 50 gives 25.
Figure summarize(std::vector<double> samples) {
    require(!samples.empty(), "no samples");
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    double median = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    // The nearest-rank percentile, counted from 1: for 1000 samples the rank is 990, index 989,
    // which leaves ten samples above it. For small counts it becomes the largest sample, as with
    // 10 samples, where 9.9 rounds up to 10. With at least one sample the rank is at least 1, so
    // the subtraction below cannot go under zero.
    size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
    return {median, samples[rank - 1]};
}

// The attribute makes the compiler check the arguments against the format string. It stands on a
// separate declaration because GCC does not take it in this place on a definition.
void print_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_line(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    // Flushed line by line, so that progress shows during the run even when the output goes to a
    // pipe or a file, where it would otherwise be held in a buffer.
    std::fflush(stdout);
}

// Figures of a microsecond or less want two decimals.
void print_figure(const std::string& what, const Figure& figure, int decimals = 1) {
    print_line("%-34s median %9.*f us   p99 %9.*f us\n", what.c_str(), decimals, figure.median, decimals,
               figure.p99);
}

// Prints both sides and their ratio; returns the median ratio.
double print_against_floor(const std::string& what, const Figure& library, const Figure& floor) {
    print_figure(what + " library", library);
    print_figure(what + " floor", floor);
    // The ratio of the two medians, not the median of per-round ratios: 100 us against 80 us gives
    // 1.25.
    double ratio = library.median / floor.median;
    print_line("%-34s median %9.2f      p99 %9.2f\n", (what + " library/floor").c_str(), ratio,
               library.p99 / floor.p99);
    return ratio;
}

// The two members name the sides of a comparison. Some callers put something else in floor, such
// as a plain library capture or a bare copy, so read them together with the lambdas given to
// interleaved.
struct Pair {
    Figure library;
    Figure floor;
};

// One library call and one floor call per round, their order swapped every
// round.
template <class Library, class Floor>
Pair interleaved(int samples, const std::string& instance, Library library, Floor floor) {
    // These 32 rounds are thrown away, so that caches and first-use work on either side do not
    // show up in the samples.
    for (int i = 0; i < 32; ++i) {
        library();
        floor();
    }
    // Room for every sample is reserved up front, so that no vector has to grow and copy itself
    // between two timed calls.
    std::vector<double> library_us, floor_us;
    library_us.reserve(samples);
    floor_us.reserve(samples);
    for (int i = 0; i < samples; ++i) {
        // Even rounds time the library first and odd rounds the floor, so neither side always runs
        // on the caches the other has just left behind.
        if (i % 2) {
            floor_us.push_back(timed(floor));
            library_us.push_back(timed(library));
        } else {
            library_us.push_back(timed(library));
            floor_us.push_back(timed(floor));
        }
        // Runs between timed calls, so its cost is in no sample. Round 0 also matches, which drops
        // the requests left by the warm-up.
        if (i % kClearEvery == 0) FakeEmulator::instance().clear_requests(instance);
    }
    FakeEmulator::instance().clear_requests(instance);
    return {summarize(library_us), summarize(floor_us)};
}

// The buffer is given exactly the size that encoded_size reports, so the returned bytes are the
// whole message with nothing to trim. An encoding that fails ends the run instead of giving a
// floor built on a broken request.
template <class Request>
std::vector<uint8_t> encoded(const Request& request) {
    std::vector<uint8_t> bytes(vesperline::wire::encoded_size(request));
    vesperline::wire::Writer out(bytes.data(), bytes.size());
    require(vesperline::wire::encode(out, request), "a floor request did not encode");
    return bytes;
}

// The library prints a line on every connect; those go to NUL meanwhile.
class QuietStdout {
public:
    QuietStdout()
        : saved_(GetStdHandle(STD_OUTPUT_HANDLE)),
          nul_(CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           0, nullptr)) {
        // This changes the handle that GetStdHandle returns for the whole process. The C runtime's
        // stdout keeps the handle it took at startup, so print_line still prints while one of
        // these objects lives; measure_connect depends on that.
        SetStdHandle(STD_OUTPUT_HANDLE, nul_);
    }
    // The saved handle goes back first, so the process's standard output does not refer to a
    // closed handle in between.
    ~QuietStdout() {
        SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        CloseHandle(nul_);
    }

private:
    HANDLE saved_;
    HANDLE nul_;
};

// An instance served by the fake with a renderer that draws nothing, so that
// both sides wait for the same minimal service; connected through the library.
struct Instance {
    std::string name;
    int32_t width;
    int32_t height;
    // Zero means that no connection was made; the code here checks every connect and open against
    // it.
    int32_t handle;
    // The cast applies to width before the multiplication, so the whole product is worked out as
    // size_t. A 1920x1080 frame is 8294400 bytes.
    size_t frame_bytes() const { return static_cast<size_t>(width) * height * 4; }
};

// The fake must be serving the name, and the directory must list it under the index, before
// vexa_connect is called, because the connect finds the instance through that directory and index.
// The index must not be in use yet in the same directory. The instance comes back connected, and
// disconnecting it is left to the caller.
Instance serve_and_connect(InstallDir& dir, int32_t index, int32_t width, int32_t height) {
    Instance instance{testing_support::unique_instance_name("bench"), width, height, 0};
    vesperline::fake::Script script;
    script.width = width;
    script.height = height;
    script.renderer = [](uint8_t*, size_t, int32_t, int32_t, int32_t) {};
    FakeEmulator::instance().serve(instance.name, script);
    dir.add_instance(index, instance.name);
    QuietStdout quiet;
    instance.handle = vexa_connect(dir.path().c_str(), index);
    require(instance.handle != 0, "cannot connect to the fake instance");
    return instance;
}

// What a capture costs the library, and its floor, on one instance.
class CaptureCase {
public:
    explicit CaptureCase(const Instance& instance)
        : instance_(instance),
          bytes_(static_cast<int32_t>(instance.frame_bytes())),
          exchange_(instance.name, bench::Interface::renderer, vesperline::kRendererCapture, request_bytes()),
          view_(instance.name, instance.frame_bytes()),
          pixels_(instance.frame_bytes(), 0) {}

    // The size check is part of the timed call, but it is two comparisons against a copy of a
    // whole frame. The buffer passed in holds exactly one frame.
    void library() {
        int32_t width = 0, height = 0;
        int32_t result = vexa_capture_display(instance_.handle, 0, bytes_, &width, &height, pixels_.data());
        require(result == RESULT_OK && width == instance_.width && height == instance_.height,
                "a library capture failed");
    }
    // Writes into the same pixels_ as the library side, so both sides pay for the same destination
    // memory.
    void floor() {
        exchange();
        copy();
    }
    // Kept apart from copy so that measure_threads can time the two halves on their own and show
    // which of them stops scaling.
    void exchange() { require(exchange_.run(), "a floor exchange failed"); }
    void copy() { std::memcpy(pixels_.data(), view_.data(), static_cast<size_t>(bytes_)); }
    // A plain copy of a rectangle's rows, 4 bytes a pixel.
    void copy_rows(int32_t x, int32_t y, int32_t width, int32_t height) {
        // Rows are read at the frame's stride and written packed. For 320x180 at (480, 270) in a
        // frame 1280 wide, the first row starts at byte (270 * 1280 + 480) * 4 = 1384320 and is
        // 1280 bytes long. Nothing is checked here: the caller keeps the rectangle inside the
        // frame.
        const size_t row = static_cast<size_t>(width) * 4;
        for (int32_t r = 0; r < height; ++r)
            std::memcpy(pixels_.data() + row * static_cast<size_t>(r),
                        view_.data() + (static_cast<size_t>(y + r) * instance_.width + x) * 4, row);
    }
    const std::vector<uint8_t>& pixels() const { return pixels_; }

private:
    // Called from the constructor's initializer list, once per object, so the cost of encoding is
    // not part of a floor sample.
    std::vector<uint8_t> request_bytes() const {
        vesperline::wire::RendererCaptureRequest request;
        request.buffer_size = bytes_;
        request.buffer_size_again = bytes_;
        request.section_name = instance_.name;
        return encoded(request);
    }

    // The order of these members matters. They are initialized as declared, and the initializer of
    // exchange_ calls request_bytes, which reads instance_ and bytes_; moving either below
    // exchange_ would encode a request from unset values.
    Instance instance_;
    int32_t bytes_;
    bench::BareExchange exchange_;
    bench::SectionView view_;
    // Filled with zeros on construction, so its pages have been touched before the first sample
    // writes to them.
    std::vector<uint8_t> pixels_;
};

// The request the floor sends for a touch press. Its 100 and 200 are the coordinates that
// touch_down passes to the library; change them together so that both sides go on asking for the
// same press.
constexpr const char* kTouchDownLine = "0:SLOTPRESS:1:1:1:1:100:200\n";
// Its length is written as a literal 5 in text and any_input, so a different text needs both
// changed.
constexpr const char* kText = "hello";

std::vector<uint8_t> touch_down_request() {
    vesperline::wire::ShellSendInputRequest request;
    request.command = kTouchDownLine;
    return encoded(request);
}

std::vector<uint8_t> text_request() {
    vesperline::wire::RendererCommandRequest request;
    request.channel = "ime";
    request.payload_head = "TEXT:";
    request.payload_tail = kText;
    return encoded(request);
}

void touch_down(const Instance& instance) {
    require(vexa_input_event_touch_down(instance.handle, 0, 100, 200) == RESULT_OK, "a touch press failed");
}

void text(const Instance& instance) {
    require(vexa_input_text(instance.handle, 5, kText) == RESULT_OK, "a text input failed");
}

// Every input export in turn.
void any_input(const Instance& instance, int i) {
    int32_t h = instance.handle, result = RESULT_OK;
    // Remainder 6 falls to the default, the text input. Each press is directly followed by its
    // release on the next value of i. Another export needs a case of its own and a larger divisor.
    switch (i % 7) {
        case 0:
            result = vexa_input_event_touch_down(h, 0, 100, 200);
            break;
        case 1:
            result = vexa_input_event_touch_up(h, 0);
            break;
        case 2:
            result = vexa_input_event_key_down(h, 0, 66);
            break;
        case 3:
            result = vexa_input_event_key_up(h, 0, 66);
            break;
        case 4:
            result = vexa_input_event_finger_touch_down(h, 0, 1, 5, 7);
            break;
        case 5:
            result = vexa_input_event_finger_touch_up(h, 0, 1);
            break;
        default:
            result = vexa_input_text(h, 5, kText);
            break;
    }
    require(result == RESULT_OK, "an input call failed");
}

void measure_capture(const std::vector<Instance>& sizes, double& ratio_1280x720) {
    for (const Instance& instance : sizes) {
        CaptureCase capture(instance);
        Pair pair = interleaved(
            kCaptureSamples, instance.name, [&] { capture.library(); }, [&] { capture.floor(); });
        std::string what =
            "capture " + std::to_string(instance.width) + "x" + std::to_string(instance.height);
        double ratio = print_against_floor(what, pair.library, pair.floor);
        // Written only when this size is among those measured; otherwise the caller's starting
        // value stays.
        if (instance.width == 1280 && instance.height == 720) ratio_1280x720 = ratio;
    }
}

// The same capture with a call deadline set: the call goes to a worker and
// the caller waits for it.
double measure_capture_with_deadline(const Instance& instance) {
    // The deadline touches the library side only; the floor still does its exchange on the calling
    // thread. The ratio therefore includes the hand-over to the worker and back.
    require(vexa_set_call_timeout(instance.handle, 5000) == RESULT_OK, "the deadline was refused");
    CaptureCase capture(instance);
    Pair pair = interleaved(
        kCaptureSamples, instance.name, [&] { capture.library(); }, [&] { capture.floor(); });
    double ratio = print_against_floor(
        "capture " + std::to_string(instance.width) + "x" + std::to_string(instance.height) + " deadline",
        pair.library, pair.floor);
    // Set back to 0 because the region, input and seam measurements run later on this same handle.
    require(vexa_set_call_timeout(instance.handle, 0) == RESULT_OK, "the deadline was refused");
    return ratio;
}

// The same capture through a handle of vexa_open, over the bindings and the
// section of the connected one: what sharing them costs a capture.
double measure_capture_opened(const InstallDir& dir, const Instance& connected, int32_t index) {
    // Only the handle is replaced. The name and size stay those of the connected instance, so the
    // floor speaks to the same service and reads the same section.
    Instance opened = connected;
    {
        // The inner block ends the redirection as soon as the open has returned, before anything
        // is measured.
        QuietStdout quiet;
        opened.handle = vexa_open(dir.path().c_str(), index);
    }
    // If the open returned the connected handle itself, this would measure the plain capture again
    // and the disconnect at the end would take away a handle that is still needed.
    require(opened.handle != 0 && opened.handle != connected.handle, "the open gave no handle of its own");
    CaptureCase capture(opened);
    Pair pair = interleaved(
        kCaptureSamples, opened.name, [&] { capture.library(); }, [&] { capture.floor(); });
    double ratio = print_against_floor(
        "capture " + std::to_string(opened.width) + "x" + std::to_string(opened.height) + " opened handle",
        pair.library, pair.floor);
    // Closes the handle opened here; later measurements go on using the connected one.
    vexa_disconnect(opened.handle);
    return ratio;
}

// Region captures: a rectangle, and the whole frame converted in the copy,
// against the floor and against a full capture followed by a conversion pass
// of the caller's own; and what the change report adds.
void measure_regions(const Instance& instance) {
    CaptureCase plain(instance);
    std::vector<uint8_t> out(instance.frame_bytes());
    const int32_t room = static_cast<int32_t>(out.size());
    auto region_capture = [&](vexa_region region) {
        vexa_region_info info{};
        require(vexa_capture_region(instance.handle, 0, &region, room, out.data(), &info) == RESULT_OK,
                "a region capture failed");
    };
    const std::string size = std::to_string(instance.width) + "x" + std::to_string(instance.height);
    Pair rect = interleaved(
        kCaptureSamples, instance.name,
        [&] {
            region_capture({480, 270, 320, 180, VEXA_FORMAT_BGRA, 1, 0, 0});
        },
        [&] {
            plain.exchange();
            plain.copy_rows(480, 270, 320, 180);
        });
    print_against_floor("region 320x180 of " + size, rect.library, rect.floor);

    // The caller's own pass: BGRA to RGB, a byte at a time.
    auto to_rgb = [&] {
        const std::vector<uint8_t>& in = plain.pixels();
        for (size_t i = 0, o = 0; i + 4 <= in.size(); i += 4, o += 3) {
            out[o] = in[i + 2];
            out[o + 1] = in[i + 1];
            out[o + 2] = in[i];
        }
    };
    auto to_grey = [&] {
        const std::vector<uint8_t>& in = plain.pixels();
        for (size_t i = 0, o = 0; i + 4 <= in.size(); i += 4, ++o)
            out[o] = static_cast<uint8_t>((77 * in[i + 2] + 150 * in[i + 1] + 29 * in[i] + 128) >> 8);
    };
    struct Conversion {
        const char* name;
        int32_t format;
        std::function<void()> own_pass;
    };
    for (const Conversion& c :
         {Conversion{"rgb", VEXA_FORMAT_RGB, to_rgb}, Conversion{"grey", VEXA_FORMAT_GREY, to_grey}}) {
        const vexa_region whole{0, 0, 0, 0, c.format, 1, 0, 0};
        Pair against_plain = interleaved(
            kCaptureSamples, instance.name, [&] { region_capture(whole); }, [&] { plain.library(); });
        std::string what = "region " + size + " " + c.name;
        print_line("%-34s median %9.2f\n", (what + "/plain capture").c_str(),
                   against_plain.library.median / against_plain.floor.median);
        Pair against_own = interleaved(
            kCaptureSamples, instance.name, [&] { region_capture(whole); },
            [&] {
                plain.library();
                c.own_pass();
            });
        print_line("%-34s median %9.2f\n", (what + "/capture then convert").c_str(),
                   against_own.library.median / against_own.floor.median);
    }

    const vexa_region whole{0, 0, 0, 0, VEXA_FORMAT_BGRA, 1, 0, 0};
    // A scaled copy against the plain copy of the same whole frame: the
    // blocks' means cost about what the copy does.
    for (int32_t scale = 2; scale <= 4; ++scale) {
        vexa_region scaled = whole;
        scaled.scale = scale;
        Pair against_one = interleaved(
            kCaptureSamples, instance.name, [&] { region_capture(scaled); }, [&] { region_capture(whole); });
        print_line("%-34s median %9.2f\n",
                   ("region " + size + " scale " + std::to_string(scale) + "/scale 1").c_str(),
                   against_one.library.median / against_one.floor.median);
    }
    vexa_region reported = whole;
    reported.report_changes = 1;
    Pair change = interleaved(
        kCaptureSamples, instance.name, [&] { region_capture(reported); }, [&] { region_capture(whole); });
    print_line("%-34s median %9.2f\n", ("region " + size + " change report/none").c_str(),
               change.library.median / change.floor.median);
}

void measure_input(const Instance& instance) {
    // The touch press goes to the shell interface and the text to the renderer interface, so each
    // has a floor of its own with a matching request instead of one shared by both.
    bench::BareExchange touch_floor(instance.name, bench::Interface::shell, vesperline::kShellSendInput,
                                    touch_down_request());
    Pair touch = interleaved(
        kInputSamples, instance.name, [&] { touch_down(instance); },
        [&] { require(touch_floor.run(), "a floor exchange failed"); });
    print_against_floor("input touch_down", touch.library, touch.floor);

    bench::BareExchange text_floor(instance.name, bench::Interface::renderer, vesperline::kRendererCommand,
                                   text_request());
    Pair typed = interleaved(
        kInputSamples, instance.name, [&] { text(instance); },
        [&] { require(text_floor.run(), "a floor exchange failed"); });
    print_against_floor("input text", typed.library, typed.floor);
}

// A 0.3 s swipe through vexa_play_gesture (a press, a move every 20 ms, the
// release at 0.3 s), timed from outside: how far its length is from 0.3 s,
// and how late the library says its latest step went out.
void measure_gesture(const Instance& instance) {
    constexpr int kSwipes = 10;
    constexpr int64_t kLengthUs = 300000;
    std::vector<vexa_step> steps;
    for (int32_t i = 0; i <= 15; ++i)
        steps.push_back({i * int64_t{20000}, VEXA_STEP_TOUCH_DOWN, 0, 100, 800 - 40 * i});
    steps.push_back({kLengthUs, VEXA_STEP_TOUCH_UP, 0, 0, 0});
    std::vector<double> error_us, latest_us;
    for (int i = 0; i < kSwipes; ++i) {
        vexa_gesture_info info{};
        info.size = sizeof info;
        int32_t result = RESULT_OK;
        auto swipe = [&] {
            result = vexa_play_gesture(instance.handle, 0, steps.data(), static_cast<int32_t>(steps.size()),
                                       nullptr, &info);
        };
        error_us.push_back(timed(swipe) - static_cast<double>(kLengthUs));
        require(result == RESULT_OK, "a swipe failed");
        latest_us.push_back(static_cast<double>(info.latest_us));
    }
    print_figure("gesture timing error (0.3 s swipe)", summarize(error_us));
    print_figure("gesture latest step after its time", summarize(latest_us));
}

// The transport answered in the process through the platform seam: the
// request goes nowhere and a canned response comes back at once, so what is
// left of a call is the library's own work (preamble, snapshot, encoding,
// decoding and, for a capture, the copy of the frame).
class InProcessTransport {
public:
    // The capture response is four values of 4 bytes: width at 0, height at 4, rotation at 8 and
    // the accepted flag at 12. The responses are filled in before the pointers are swapped, so no
    // call is answered from a half-written one. The table is changed for the whole process, so no
    // other thread should be calling through it while this object is built or destroyed.
    InProcessTransport(int32_t width, int32_t height) : saved_(vesperline::os) {
        const float rotation = 0;
        const int32_t accepted = 1;
        std::memcpy(capture_response_, &width, 4);
        std::memcpy(capture_response_ + 4, &height, 4);
        std::memcpy(capture_response_ + 8, &rotation, 4);
        std::memcpy(capture_response_ + 12, &accepted, 4);
        std::memcpy(result_response_, &accepted, 4);
        vesperline::os.rpc_get_buffer = get_buffer;
        vesperline::os.rpc_send_receive = send_receive;
        vesperline::os.rpc_free_buffer = free_buffer;
    }
    // Puts the whole table back from the copy taken before the swap, so the later measurements
    // speak to the fake again.
    ~InProcessTransport() { vesperline::os = saved_; }
    InProcessTransport(const InProcessTransport&) = delete;
    InProcessTransport& operator=(const InProcessTransport&) = delete;

private:
    // Every request is written into the same static space, so calls through this transport must
    // come one at a time. A request larger than the space is refused with a status instead of
    // being written past its end.
    static RPC_STATUS RPC_ENTRY get_buffer(RPC_MESSAGE* message) {
        if (message->BufferLength > sizeof request_space_) return RPC_S_OUT_OF_MEMORY;
        message->Buffer = request_space_;
        return RPC_S_OK;
    }
    // The answer is picked by the procedure number alone: a capture gets the 16 bytes, anything
    // else the 4 bytes holding 1. Nothing in the request is looked at.
    static RPC_STATUS RPC_ENTRY send_receive(RPC_MESSAGE* message) {
        bool capture = message->ProcNum == vesperline::kRendererCapture;
        message->Buffer = capture ? capture_response_ : result_response_;
        message->BufferLength = capture ? sizeof capture_response_ : sizeof result_response_;
        return RPC_S_OK;
    }
    // There is nothing to release, because all the buffers handed out are static.
    static RPC_STATUS RPC_ENTRY free_buffer(RPC_MESSAGE*) { return RPC_S_OK; }

    // Static, because the table holds plain function pointers and the replacements have no object
    // to reach their data through. For the same reason just one of these transports can be in
    // place at a time.
    static inline uint8_t request_space_[4096];
    static inline uint8_t capture_response_[16];
    static inline uint8_t result_response_[4];
    vesperline::OsCalls saved_;
};

constexpr int kInProcessBatch = 100;

// Microseconds per call, each sample the mean of a batch of calls: one call
// is shorter than the counter's tick.
template <class Call>
Figure per_call_in_batches(int samples, Call call) {
    // One batch that is not timed, to warm up the path.
    for (int i = 0; i < kInProcessBatch; ++i) call();
    std::vector<double> us;
    us.reserve(samples);
    auto batch = [&] {
        for (int i = 0; i < kInProcessBatch; ++i) call();
    };
    // Each sample is already a mean of 100 calls, so the p99 is that of batches, not of single
    // calls: one stall of 50 us raises its sample by 0.5 us.
    for (int i = 0; i < samples; ++i) us.push_back(timed(batch) / kInProcessBatch);
    return summarize(us);
}

void measure_in_process(const Instance& instance) {
    CaptureCase capture(instance);
    InProcessTransport transport(instance.width, instance.height);
    print_line("seam: the transport answered in the process through the platform seam, no exchange\n");
    Pair pair = interleaved(
        kCaptureSamples, instance.name, [&] { capture.library(); }, [&] { capture.copy(); });
    std::string size = std::to_string(instance.width) + "x" + std::to_string(instance.height);
    print_figure("seam capture " + size + " library", pair.library, 2);
    print_figure("seam capture " + size + " bare copy", pair.floor, 2);
    print_line("%-34s median %9.2f us\n", ("seam capture " + size + " own cost").c_str(),
               pair.library.median - pair.floor.median);
    // What the capture turn adds to each capture when no other capture waits.
    std::shared_ptr<vesperline::CaptureTurn> turn = vesperline::open_capture_turn(instance.name).turn;
    require(turn != nullptr, "the capture turn could not be opened");
    print_figure("seam capture turn, uncontended",
                 per_call_in_batches(kInputSamples,
                                     [&] {
                                         turn->acquire(vesperline::CaptureTurn::Clock::now() +
                                                       std::chrono::seconds(10));
                                         turn->release();
                                     }),
                 2);
    print_figure("seam input touch_down library",
                 per_call_in_batches(kInputSamples, [&] { touch_down(instance); }), 2);
    print_figure("seam input text library", per_call_in_batches(kInputSamples, [&] { text(instance); }), 2);
}

// The capture turn passed back and forth: two threads of this process, then
// this process and a partner (this program again, --turn-partner), each
// taking it again as soon as it let go, for a second. Prints the time of one
// hand-over and what each side got.
constexpr char kPartnerStop[] = ".bench-partner-stop";
// Set by the partner once it holds the lock object, so that starting a process stays out of the
// timed second. Both processes build the event names from the instance name and these suffixes.
constexpr char kPartnerReady[] = ".bench-partner-ready";

int turn_partner(const std::string& instance_name) {
    std::shared_ptr<vesperline::CaptureTurn> turn = vesperline::open_capture_turn(instance_name).turn;
    if (!turn) return 0;
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, (instance_name + kPartnerStop).c_str());
    SetEvent(CreateEventA(nullptr, TRUE, FALSE, (instance_name + kPartnerReady).c_str()));
    int turns = 0;
    // The stop is looked at only now and then: a look is a call to the system.
    while (turns % 256 != 0 || WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
        if (!turn->acquire(vesperline::CaptureTurn::Clock::now() + std::chrono::seconds(10)).taken) continue;
        ++turns;
        turn->release();
    }
    return 1000 + turns;
}

void measure_turn_hand_over(const Instance& instance) {
    std::shared_ptr<vesperline::CaptureTurn> turn = vesperline::open_capture_turn(instance.name).turn;
    require(turn != nullptr, "the capture turn could not be opened");
    auto take_turns_for = [&](double ms, std::atomic<int>& turns) {
        const int64_t end = ticks() + static_cast<int64_t>(ms * 1000 / microseconds_per_tick);
        while (ticks() < end) {
            if (!turn->acquire(vesperline::CaptureTurn::Clock::now() + std::chrono::seconds(10)).taken)
                continue;
            ++turns;
            turn->release();
        }
    };
    std::atomic<int> first{0}, second{0};
    std::thread other([&] { take_turns_for(1000, second); });
    take_turns_for(1000, first);
    other.join();
    print_line("%-34s median %9.2f us  (%d and %d turns in 1 s)\n", "turn hand-over, two threads",
               1e6 / (first + second), first.load(), second.load());

    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" --turn-partner " +
                        std::wstring(instance.name.begin(), instance.name.end());
    HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, (instance.name + kPartnerStop).c_str());
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (instance.name + kPartnerReady).c_str());
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION partner = {};
    require(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                           &partner),
            "the turn partner could not be started");
    require(WaitForSingleObject(ready, 30000) == WAIT_OBJECT_0, "the turn partner did not start");
    std::atomic<int> mine{0};
    const int64_t start = ticks();
    take_turns_for(1000, mine);
    SetEvent(stop);
    const double elapsed_us = static_cast<double>(ticks() - start) * microseconds_per_tick;
    WaitForSingleObject(partner.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(partner.hProcess, &code);
    const int theirs = static_cast<int>(code) - 1000;
    print_line("%-34s median %9.2f us  (%d and %d turns in 1 s)\n", "turn hand-over, two processes",
               elapsed_us / (mine + theirs), mine.load(), theirs);
    CloseHandle(partner.hProcess);
    CloseHandle(partner.hThread);
    CloseHandle(stop);
    CloseHandle(ready);
}

// A first connect (the instance not connected: bindings, geometry query,
// section, stamp file), then in alternating order a connect to the connected
// instance and the resolution of its name alone, which is that connect's floor.
void measure_connect() {
    // A directory of its own, so index 0 does not clash with the instances that main keeps
    // connected.
    InstallDir dir;
    Instance instance = serve_and_connect(dir, 0, 1280, 720);
    FakeEmulator& fake = FakeEmulator::instance();
    // Lives to the end of the function, so that no console output of the many connects falls into
    // the samples.
    QuietStdout quiet;
    std::vector<double> first_us, repeated_us, resolution_us;
    size_t first_calls = 0, repeated_calls = 0;
    long repeated_allocations = 0, resolution_allocations = 0;
    CountAllocations allocations;
    auto counted = [&](auto& call, std::vector<double>& samples, long& allocated) {
        long before = allocations.count();
        samples.push_back(timed(call));
        allocated += allocations.count() - before;
    };
    for (int i = 0; i < kConnectSamples; ++i) {
        // Disconnecting at the start of each round makes the next connect a first one again.
        vexa_disconnect(instance.handle);
        fake.clear_requests(instance.name);
        auto first = [&] { instance.handle = vexa_connect(dir.path().c_str(), 0); };
        first_us.push_back(timed(first));
        require(instance.handle != 0, "a first connect failed");
        // The requests were cleared just before, so the number the fake holds now is what this
        // first connect sent.
        first_calls += fake.requests(instance.name).size();

        // Cleared again, so that the count taken at the end of the round leaves out the calls of
        // the first connect.
        fake.clear_requests(instance.name);
        int32_t again = 0;
        std::string name;
        auto repeated = [&] { again = vexa_connect(dir.path().c_str(), 0); };
        auto resolution = [&] { name = vesperline::resolve_instance_name(dir.path().c_str(), 0); };
        // The order is swapped every round, as in interleaved, so neither side always profits from
        // what the other has just read.
        if (i % 2) {
            counted(resolution, resolution_us, resolution_allocations);
            counted(repeated, repeated_us, repeated_allocations);
        } else {
            counted(repeated, repeated_us, repeated_allocations);
            counted(resolution, resolution_us, resolution_allocations);
        }
        // The same handle shows that the connect found the existing connection; another one would
        // mean that a different path had been timed.
        require(again == instance.handle, "a repeated connect gave another handle");
        require(name == instance.name, "the resolution gave another name");
        repeated_calls += fake.requests(instance.name).size();
    }
    vexa_disconnect(instance.handle);
    print_figure("connect first", summarize(first_us));
    Figure repeated = summarize(repeated_us), resolution = summarize(resolution_us);
    print_figure("connect repeated", repeated);
    print_figure("connect resolution alone", resolution);
    print_line("%-34s median %9.2f      p99 %9.2f\n", "connect repeated/resolution",
               repeated.median / resolution.median, repeated.p99 / resolution.p99);
    // The repeated connects are shown as a total and not a mean, so that even a single remote call
    // in 300 connects is visible.
    print_line("%-34s first %.2f per connect, repeated %lu in %d connects\n", "connect remote calls",
               static_cast<double>(first_calls) / kConnectSamples, static_cast<unsigned long>(repeated_calls),
               kConnectSamples);
    print_line("%-34s repeated connect %.2f, resolution alone %.2f\n", "connect operator new per call",
               static_cast<double>(repeated_allocations) / kConnectSamples,
               static_cast<double>(resolution_allocations) / kConnectSamples);
}

// Captures on `threads` instances at once, one thread each. The threads run
// throughout; every slice of time they switch together to the next way of
// capturing, so the library, the floor and the floor's two parts alternate.
enum Way { kLibrary, kFloor, kExchange, kCopy, kWays };
// Indexed by the enum above, so the names must stay in its order.
constexpr const char* kWayNames[kWays] = {"library", "floor", "floor exchange alone", "floor copy alone"};
// Negative, so that they cannot be mistaken for a way of capturing, whose values also index the
// samples.
constexpr int kWait = -1, kStop = -2;

void measure_threads(std::vector<std::unique_ptr<CaptureCase>>& cases, const std::vector<Instance>& instances,
                     size_t threads) {
    std::atomic<int> way{kWait};
    // One vector for each way and thread, at way * threads + thread: with 2 threads, the exchange
    // (2) on thread 1 is at index 5. A thread appends to its own vectors only, so recording a
    // sample needs no lock.
    std::vector<std::vector<double>> samples(kWays * threads);
    for (auto& own : samples) own.reserve(1 << 14);
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
        // The thread's number is captured by value, since the loop variable moves on while the
        // thread starts. Everything else is shared by reference and outlives the threads, which
        // are joined below.
        workers.emplace_back([&, t] {
            // A case has one destination buffer, so each thread must have a case of its own; there
            // must be at least as many cases as threads.
            CaptureCase& capture = *cases[t];
            auto library = [&] { capture.library(); };
            auto floor = [&] { capture.floor(); };
            auto exchange = [&] { capture.exchange(); };
            auto copy = [&] { capture.copy(); };
            // The way is read once per turn of the loop and that value is used to the end, so a
            // call still running when the way changes is recorded under the one it began with.
            for (int w; (w = way.load()) != kStop;) {
                double us = 0;
                switch (w) {
                    case kWait:
                        // The continue skips the recording below, which would otherwise use -1 as
                        // an index.
                        std::this_thread::yield();
                        continue;
                    case kLibrary:
                        us = timed(library);
                        break;
                    case kFloor:
                        us = timed(floor);
                        break;
                    case kExchange:
                        us = timed(exchange);
                        break;
                    default:
                        us = timed(copy);
                        break;
                }
                samples[w * threads + t].push_back(us);
            }
        });
    }
    auto clear = [&] {
        for (size_t t = 0; t < threads; ++t) FakeEmulator::instance().clear_requests(instances[t].name);
    };
    // A first slice of each way warms the threads up and is not counted.
    for (int w = 0; w < kWays; ++w) {
        way = w;
        Sleep(kSliceMilliseconds);
    }
    way = kWait;
    for (auto& own : samples) own.clear();
    clear();
    double seconds[kWays] = {};
    for (int round = 0; round < kScalingRounds; ++round) {
        for (int i = 0; i < kWays; ++i) {
            // Each round starts one way later: round 0 runs 0, 1, 2, 3 and round 1 runs 1, 2, 3,
            // 0. No way is always measured right after the same point of a round.
            int w = (round + i) % kWays;
            int64_t start = ticks();
            way = w;
            Sleep(kSliceMilliseconds);
            // The slice is measured, not taken as 50 ms, because Sleep may return later than asked
            // and the rate is worked out from this time.
            seconds[w] += static_cast<double>(ticks() - start) * microseconds_per_tick / 1e6;
            clear();
        }
    }
    // The samples are read after every worker has seen the stop and been joined, so no vector
    // changes during the summary.
    way = kStop;
    for (std::thread& worker : workers) worker.join();
    clear();
    for (int w = 0; w < kWays; ++w) {
        std::vector<double> all;
        for (size_t t = 0; t < threads; ++t) {
            const std::vector<double>& own = samples[w * threads + t];
            all.insert(all.end(), own.begin(), own.end());
        }
        Figure per_call = summarize(all);
        // The rate is that of all threads together: 4000 samples in 0.4 s make 10000 per second.
        // The median and p99 are over single calls from all the threads.
        print_line("scaling %lu thread%s %-21s %7.0f per second in all   median %7.1f us   p99 %7.1f us\n",
                   static_cast<unsigned long>(threads), threads == 1 ? " " : "s", kWayNames[w],
                   static_cast<double>(all.size()) / seconds[w], per_call.median, per_call.p99);
    }
}

// Uses eight indexes from first_index on, which must be free in the directory. All eight instances
// are set up before the first measurement, so the runs with fewer threads take place with the same
// instances present.
void measure_scaling(InstallDir& dir, int32_t first_index) {
    std::vector<Instance> instances;
    std::vector<std::unique_ptr<CaptureCase>> cases;
    for (int32_t i = 0; i < 8; ++i) {
        instances.push_back(serve_and_connect(dir, first_index + i, 1280, 720));
        // The case keeps its own copy of the instance, so it does not matter that the vector moves
        // its elements as it grows.
        cases.push_back(std::make_unique<CaptureCase>(instances.back()));
    }
    print_line("scaling: captures at 1280x720, each thread on its own instance\n");
    for (size_t threads : {1u, 2u, 4u, 8u}) measure_threads(cases, instances, threads);
}

struct Usage {
    SIZE_T private_bytes;
    DWORD handles;
    DWORD threads;
    SIZE_T heap_bytes;
};

// Zero cannot be a real figure for a running process, so it is taken as a failed query.
SIZE_T private_bytes() {
    SIZE_T bytes = testing_support::private_bytes();
    require(bytes != 0, "GetProcessMemoryInfo failed");
    return bytes;
}

// The RPC runtime adds server threads as it sees fit, each with its stack in
// the private bytes; the thread count tells such a step from a leak.
DWORD thread_count() {
    // A thread snapshot covers the whole system whatever process id is given, which is why the
    // loop below compares the owner of every entry.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    require(snapshot != INVALID_HANDLE_VALUE, "CreateToolhelp32Snapshot failed");
    THREADENTRY32 entry;
    // Thread32First fails unless the size has been filled in.
    entry.dwSize = sizeof entry;
    DWORD threads = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    }
    CloseHandle(snapshot);
    return threads;
}

// Bytes in use in every heap of the process, whichever thread allocated them.
SIZE_T heap_bytes() {
    HANDLE heaps[64];
    DWORD count = std::min<DWORD>(GetProcessHeaps(64, heaps), 64);
    SIZE_T total = 0;
    for (DWORD i = 0; i < count; ++i) {
        PROCESS_HEAP_ENTRY entry;
        // A null lpData tells HeapWalk to start at the first entry of the heap.
        entry.lpData = nullptr;
        // Held for the whole walk, so that the RPC runtime's threads cannot change the heap
        // between two entries.
        HeapLock(heaps[i]);
        while (HeapWalk(heaps[i], &entry)) {
            // Counts blocks that are allocated at this moment; free ranges and the bookkeeping
            // around blocks are left out, so heap memory kept for reuse does not look like growth.
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) total += entry.cbData;
        }
        HeapUnlock(heaps[i]);
    }
    return total;
}

// The values are in the order of the fields of Usage, and a braced list is evaluated from left to
// right, so the private bytes are read before the heaps are walked.
Usage usage() { return {private_bytes(), testing_support::handle_count(), thread_count(), heap_bytes()}; }

void print_usage(const char* what, const Usage& before, const Usage& after, long allocations) {
    // Sizes are 64-bit in a 64-bit process.
    using Count = unsigned long long;
    // The subtraction is unsigned and wraps around when a figure falls; converting the result to a
    // signed type gives the negative change, so 100 to 90 prints -10.
    auto change = [](Count from, Count to) { return static_cast<long long>(to - from); };
    // Every value is widened to Count because print_line is variadic: %llu takes 64 bits, while a
    // DWORD, and SIZE_T in a 32-bit process, has 32.
    print_line("%-34s private bytes %llu -> %llu (%+lld)   handles %llu -> %llu (%+lld)\n", what,
               Count{before.private_bytes}, Count{after.private_bytes},
               change(before.private_bytes, after.private_bytes), Count{before.handles}, Count{after.handles},
               change(before.handles, after.handles));
    print_line(
        "%-34s threads %llu -> %llu   heap in use %llu -> %llu (%+lld)   "
        "operator new on the calling thread %ld\n",
        what, Count{before.threads}, Count{after.threads}, Count{before.heap_bytes}, Count{after.heap_bytes},
        change(before.heap_bytes, after.heap_bytes), allocations);
}

void measure_memory(const Instance& instance) {
    // Built before the first reading, so its frame buffer is in all the readings and does not show
    // as growth.
    CaptureCase capture(instance);
    FakeEmulator& fake = FakeEmulator::instance();
    // Warms up inputs and captures alike, so that neither of the two measured loops is the first
    // to use its path.
    for (int i = 0; i < kMemoryWarmUp; ++i) {
        any_input(instance, i);
        capture.library();
        if (i % kClearEvery == 0) fake.clear_requests(instance.name);
    }
    // The fake's stored requests are dropped before every reading of the memory, here and after
    // both loops, as they would otherwise count as growth.
    fake.clear_requests(instance.name);

    Usage before = usage();
    long input_allocations = 0;
    {
        // The block limits the counting to the loop; the number is read before the block ends, and
        // the reading of the memory comes after it.
        CountAllocations allocations;
        for (int i = 0; i < kMemoryInputCalls; ++i) {
            any_input(instance, i);
            if (i % kClearEvery == 0) fake.clear_requests(instance.name);
        }
        fake.clear_requests(instance.name);
        input_allocations = allocations.count();
    }
    // Serves both as the end of the input calls and as the start of the captures, so nothing
    // between the two goes unseen.
    Usage after_input = usage();
    print_usage("memory 100000 input calls", before, after_input, input_allocations);

    long capture_allocations = 0;
    {
        CountAllocations allocations;
        for (int i = 0; i < kMemoryCaptures; ++i) {
            capture.library();
            if (i % kClearEvery == 0) fake.clear_requests(instance.name);
        }
        fake.clear_requests(instance.name);
        capture_allocations = allocations.count();
    }
    // The size in the label is fixed text and matches the 540x960 instance that main passes in.
    print_usage("memory 10000 captures 540x960", after_input, usage(), capture_allocations);
}

}  // namespace

int main(int argc, char** argv) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    microseconds_per_tick = 1e6 / static_cast<double>(frequency.QuadPart);
    if (argc == 3 && std::string(argv[1]) == "--turn-partner") return turn_partner(argv[2]);
    int64_t started = ticks();
    DWORD_PTR process_mask = 0, system_mask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask);
    print_line("vesperline bench: exports linked statically, %d processors, fake renderer draws nothing\n",
               __builtin_popcount(process_mask));

    InstallDir dir;
    std::vector<Instance> sizes = {serve_and_connect(dir, 0, 540, 960), serve_and_connect(dir, 1, 1280, 720),
                                   serve_and_connect(dir, 2, 1920, 1080)};
    double ratio_1280x720 = 0;
    measure_capture(sizes, ratio_1280x720);
    double deadline_ratio = measure_capture_with_deadline(sizes[1]);
    double opened_ratio = measure_capture_opened(dir, sizes[1], 1);
    measure_regions(sizes[1]);
    measure_input(sizes[1]);
    measure_gesture(sizes[1]);
    measure_in_process(sizes[1]);
    measure_turn_hand_over(sizes[1]);
    measure_connect();
    measure_scaling(dir, 3);
    measure_memory(sizes[0]);
    print_line("run time %.0f s\n", static_cast<double>(ticks() - started) * microseconds_per_tick / 1e6);
    print_line("capture/floor 1280x720 with a deadline median ratio (%d-bit): %.2f\n",
               static_cast<int>(sizeof(void*) * 8), deadline_ratio);
    print_line("capture/floor 1280x720 through an opened handle median ratio (%d-bit): %.2f\n",
               static_cast<int>(sizeof(void*) * 8), opened_ratio);
    print_line("capture/floor 1280x720 median ratio (%d-bit): %.2f\n", static_cast<int>(sizeof(void*) * 8),
               ratio_1280x720);
    return 0;
}
