// Running out of memory inside a call. The calling thread's allocations fail
// from the Nth on (or the Nth alone), for every N over a connect and a
// display lookup: each time the export gives its usual answer or its failure
// value (connect 0, display lookup -1), never an exception; a connect that
// gives 0 leaves no record in the registry; and the ledger of what the
// library opens through the system (files, folder listings, sections, views,
// bindings, binding strings, call buffers) holds exactly what a registered
// connection keeps, nothing more. Capture and input allocate nothing, so
// they answer as usual.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "connected_instance.h"
#include "connection/registry.h"
#include "platform/os.h"

using namespace device_testing;
using vesperline::kSystemOsCalls;
using vesperline::os;

namespace {

// --- allocations ---------------------------------------------------------

thread_local int allocations_made = 0;
thread_local int fail_at = 0;  // 0: none fails
// With fail_at 3, the third allocation fails; the fourth succeeds if this is false and fails too
// if it is true.
thread_local bool fail_after = false;
// Keeps its count after the run, so a test can tell a run in which an allocation was refused from
// one that ended before reaching the Nth.
thread_local int allocations_refused = 0;

// Runs `call` with allocation `n` of this thread failing, and every one after
// it too when `persistent`.
template <class Call>
auto with_allocation_failing(int n, bool persistent, Call call) {
    // fail_at is set last because it arms operator new; the counters must start from zero before
    // that.
    allocations_made = 0;
    allocations_refused = 0;
    fail_after = persistent;
    fail_at = n;
    auto result = call();
    // Disarmed before returning, so the test's own strings and assertions can allocate again.
    fail_at = 0;
    return result;
}

// Allocation 1 fails by equality and every later one by being above 1, so the call gets no memory
// from operator new at all.
template <class Call>
auto with_allocations_failing(Call call) {
    return with_allocation_failing(1, true, call);
}

}  // namespace

// Replaces the program's global operator new; the standard array and nothrow forms end up here too
// unless they are replaced themselves. The counters are thread-local, so allocations on other
// threads neither fail nor shift the numbering. Nothing is counted while fail_at is 0.
void* operator new(std::size_t size) {
    if (fail_at > 0) {
        ++allocations_made;
        if (allocations_made == fail_at || (fail_after && allocations_made > fail_at)) {
            ++allocations_refused;
            throw std::bad_alloc();
        }
    }
    // malloc(0) may return null without having failed, so an empty request asks for one byte and
    // null can only mean that memory ran out.
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so it must go back through free. The sized
// form is replaced as well, since the compiler may call either.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

// --- the ledger ----------------------------------------------------------

// What the library holds open, by kind. It allocates nothing, as its calls
// are made while allocations fail.
struct Held {
    // The counts are signed, so a release with no matching open goes below zero and shows up as a
    // difference from the expected state.
    int files = 0, listings = 0, sections = 0, views = 0, bindings = 0, binding_strings = 0, buffers = 0;
    bool operator==(const Held& o) const {
        return files == o.files && listings == o.listings && sections == o.sections && views == o.views &&
               bindings == o.bindings && binding_strings == o.binding_strings && buffers == o.buffers;
    }
};

// Lets a failed EXPECT_EQ print the counts by kind, which tells which sort of resource was left
// over.
std::ostream& operator<<(std::ostream& out, const Held& h) {
    return out << "files " << h.files << ", listings " << h.listings << ", sections " << h.sections
               << ", views " << h.views << ", bindings " << h.bindings << ", binding strings "
               << h.binding_strings << ", call buffers " << h.buffers;
}

// Guards both held and open_sections, which have to change together.
std::mutex ledger_lock;
Held held;
// Files and sections are both closed by CloseHandle: the open sections are
// told apart by their handles.
HANDLE open_sections[16];

// The change is a template parameter, not a std::function, which might allocate. It runs with the
// lock held, so it must not call note or ledger itself: the mutex is not recursive.
template <class Change>
void note(Change change) {
    std::lock_guard<std::mutex> hold(ledger_lock);
    change(held);
}

Held ledger() {
    std::lock_guard<std::mutex> hold(ledger_lock);
    return held;
}

HANDLE WINAPI ledger_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD attributes, HANDLE template_file) {
    HANDLE file =
        kSystemOsCalls.create_file(path, access, share, security, disposition, attributes, template_file);
    // Only a successful open is counted, since a failed one leaves nothing to close. CreateFile
    // reports failure with INVALID_HANDLE_VALUE, while the section and view calls below report it
    // with null.
    if (file != INVALID_HANDLE_VALUE) note([](Held& h) { ++h.files; });
    return file;
}

HANDLE WINAPI ledger_create_file_mapping(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protection,
                                         DWORD size_high, DWORD size_low, LPCSTR name) {
    HANDLE section =
        kSystemOsCalls.create_file_mapping(file, security, protection, size_high, size_low, name);
    if (section)
        note([section](Held& h) {
            // Takes the first empty slot. A slot must be free, because a section that is not
            // listed here would be taken for a file when it is closed.
            for (HANDLE& slot : open_sections) {
                if (!slot) {
                    slot = section;
                    break;
                }
            }
            ++h.sections;
        });
    return section;
}

BOOL WINAPI ledger_close_handle(HANDLE handle) {
    note([handle](Held& h) {
        for (HANDLE& slot : open_sections) {
            if (slot == handle) {
                // The slot is emptied because the system may give the same handle value to a file
                // later, and closing that file must not count as closing a section.
                slot = nullptr;
                --h.sections;
                return;
            }
        }
        // A handle that matches no slot is counted as a file.
        --h.files;
    });
    return kSystemOsCalls.close_handle(handle);
}

HANDLE WINAPI ledger_find_first_file(LPCWSTR pattern, LPWIN32_FIND_DATAW entry) {
    HANDLE listing = kSystemOsCalls.find_first_file(pattern, entry);
    if (listing != INVALID_HANDLE_VALUE) note([](Held& h) { ++h.listings; });
    return listing;
}

BOOL WINAPI ledger_find_close(HANDLE listing) {
    // The release is counted whatever the real call returns, so closing the same listing twice
    // takes the count below zero.
    note([](Held& h) { --h.listings; });
    return kSystemOsCalls.find_close(listing);
}

LPVOID WINAPI ledger_map_view(HANDLE section, DWORD access, DWORD offset_high, DWORD offset_low,
                              SIZE_T size) {
    LPVOID view = kSystemOsCalls.map_view_of_file(section, access, offset_high, offset_low, size);
    if (view) note([](Held& h) { ++h.views; });
    return view;
}

BOOL WINAPI ledger_unmap_view(LPCVOID view) {
    note([](Held& h) { --h.views; });
    return kSystemOsCalls.unmap_view_of_file(view);
}

RPC_STATUS RPC_ENTRY ledger_compose(RPC_CSTR uuid, RPC_CSTR protocol, RPC_CSTR address, RPC_CSTR endpoint,
                                    RPC_CSTR options, RPC_CSTR* string_binding) {
    RPC_STATUS status =
        kSystemOsCalls.rpc_string_binding_compose(uuid, protocol, address, endpoint, options, string_binding);
    // The runtime allocates the composed string, and the caller owes it one RpcStringFree,
    // separate from freeing the binding made from it.
    if (status == RPC_S_OK) note([](Held& h) { ++h.binding_strings; });
    return status;
}

RPC_STATUS RPC_ENTRY ledger_string_free(RPC_CSTR* string) {
    note([](Held& h) { --h.binding_strings; });
    return kSystemOsCalls.rpc_string_free(string);
}

RPC_STATUS RPC_ENTRY ledger_binding(RPC_CSTR string_binding, RPC_BINDING_HANDLE* binding) {
    RPC_STATUS status = kSystemOsCalls.rpc_binding_from_string_binding(string_binding, binding);
    if (status == RPC_S_OK) note([](Held& h) { ++h.bindings; });
    return status;
}

RPC_STATUS RPC_ENTRY ledger_binding_free(RPC_BINDING_HANDLE* binding) {
    note([](Held& h) { --h.bindings; });
    return kSystemOsCalls.rpc_binding_free(binding);
}

RPC_STATUS RPC_ENTRY ledger_get_buffer(PRPC_MESSAGE message) {
    RPC_STATUS status = kSystemOsCalls.rpc_get_buffer(message);
    // The send is not intercepted, so a remote call balances only if it reaches the free call
    // exactly once, also when the send fails.
    if (status == RPC_S_OK) note([](Held& h) { ++h.buffers; });
    return status;
}

RPC_STATUS RPC_ENTRY ledger_free_buffer(PRPC_MESSAGE message) {
    note([](Held& h) { --h.buffers; });
    return kSystemOsCalls.rpc_free_buffer(message);
}

// The ledger's entries in the library's table for the life of the object.
class Ledger {
public:
    // Must be constructed before the first connect that is to be counted. A resource opened
    // earlier would be missing from the counts, and its release would take them below zero.
    Ledger() {
        held = Held();
        for (HANDLE& slot : open_sections) slot = nullptr;
        os.create_file = ledger_create_file;
        os.create_file_mapping = ledger_create_file_mapping;
        os.close_handle = ledger_close_handle;
        os.find_first_file = ledger_find_first_file;
        os.find_close = ledger_find_close;
        os.map_view_of_file = ledger_map_view;
        os.unmap_view_of_file = ledger_unmap_view;
        os.rpc_string_binding_compose = ledger_compose;
        os.rpc_string_free = ledger_string_free;
        os.rpc_binding_from_string_binding = ledger_binding;
        os.rpc_binding_free = ledger_binding_free;
        os.rpc_get_buffer = ledger_get_buffer;
        os.rpc_free_buffer = ledger_free_buffer;
    }
    // Puts the whole table back, not just the entries set above.
    ~Ledger() { os = kSystemOsCalls; }
    // A copy's destructor would restore the system's table while the other object was still
    // counting.
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;
};

// What a registered connection keeps: its two bindings, its frame section and
// its view, and the section and view of its instance's capture turn.
Held kept_by_a_connection() {
    // The kinds not set here stay 0: files, listings, binding strings and call buffers must all be
    // released by the time the connect returns.
    Held h;
    h.bindings = 2;
    h.sections = 2;
    h.views = 2;
    return h;
}

vesperline::ConnectionRegistry& registry() { return vesperline::process_registry(); }

}  // namespace

TEST(OutOfMemory, ConnectGivesZeroAndRegistersNothing) {
    std::string name = testing_support::unique_instance_name("oom_connect");
    testing_support::InstallDir install;
    install.add_instance(0, name);
    FakeEmulator::instance().serve(name, Script());
    EXPECT_EQ(with_allocations_failing([&] { return vexa_connect(install.path().c_str(), 0); }), 0);
    // Shows that the 0 came from a refused allocation and not from some other failure.
    EXPECT_GT(allocations_refused, 0);
    // The same instance then connects normally, so the failed attempt left nothing behind that
    // blocks it.
    int32_t handle = with_streams_silenced([&] { return vexa_connect(install.path().c_str(), 0); });
    EXPECT_GT(handle, 0);
    vexa_disconnect(handle);
}

TEST(OutOfMemory, EveryFailedAllocationOfAConnectLeavesARegisteredConnectionOrNothing) {
    std::string name = testing_support::unique_instance_name("oom_nth");
    testing_support::InstallDir install;
    install.add_instance(0, name);
    FakeEmulator::instance().serve(name, Script());
    Ledger ledger_entries;
    int runs = 0;
    for (bool persistent : {false, true}) {
        // n rises until a run meets no refusal, which means that n has passed the last allocation.
        // A connect making 5 allocations would take 6 runs in each mode, the sixth with nothing
        // failing.
        for (int n = 1;; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + (persistent ? " and after" : " alone"));
            ASSERT_EQ(ledger(), Held());
            // The silencing is the outer call, so its own allocations are neither counted nor
            // refused.
            int32_t handle = with_streams_silenced([&] {
                return with_allocation_failing(n, persistent,
                                               [&] { return vexa_connect(install.path().c_str(), 0); });
            });
            bool refused = allocations_refused > 0;
            ++runs;
            // A refused allocation does not have to fail the connect, but a failed connect must
            // have had one refused. Either outcome is accepted as long as the registry and the
            // ledger agree with it.
            if (handle == 0) {
                EXPECT_TRUE(refused) << "a connect that met no failure gave 0";
                EXPECT_EQ(registry().find_by_name(name), 0) << "a failed connect left its record";
                EXPECT_EQ(ledger(), Held());
            } else {
                EXPECT_EQ(registry().find_by_name(name), handle);
                EXPECT_EQ(ledger(), kept_by_a_connection());
                // The comma gives the lambda a value for with_streams_silenced to return.
                with_streams_silenced([&] { return vexa_disconnect(handle), 0; });
                EXPECT_EQ(registry().find_by_name(name), 0);
                EXPECT_EQ(ledger(), Held());
            }
            if (!refused) break;
            ASSERT_LT(n, 10000) << "the connect never ran out of allocations to fail";
        }
    }
    std::printf("connects with one failing allocation: %d\n", runs);
}

TEST(OutOfMemory, EveryFailedAllocationOfADisplayLookupGivesMinusOneOrTheAnswer) {
    // Declared before the device, so that its connect is counted; the device is then destroyed
    // first, while the ledger's entries are still in place.
    Ledger ledger_entries;
    ConnectedInstance device("oom_lookup");
    // The baseline for every run below: a lookup may open things, but must have released them by
    // its return.
    const Held connected = ledger();
    ASSERT_EQ(connected, kept_by_a_connection());
    for (bool persistent : {false, true}) {
        for (int n = 1;; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n) + (persistent ? " and after" : " alone"));
            int32_t display = with_streams_silenced([&] {
                return with_allocation_failing(
                    n, persistent, [&] { return vexa_get_display_id(device.handle, "com.example.app", 0); });
            });
            bool refused = allocations_refused > 0;
            // Stricter than the connect test: here any refusal, even of a single allocation, must
            // give -1.
            EXPECT_EQ(display, refused ? -1 : 0);
            EXPECT_EQ(ledger(), connected);
            EXPECT_EQ(registry().find_by_name(device.name), device.handle);
            if (!refused) break;
            ASSERT_LT(n, 10000) << "the lookup never ran out of allocations to fail";
        }
    }
    // The same handle still answers after all the failed lookups.
    EXPECT_EQ(vexa_get_display_id(device.handle, "com.example.app", 0), 0);
}

TEST(OutOfMemory, DisplayLookupGivesMinusOneAndTheConnectionStays) {
    ConnectedInstance device("oom_display");
    EXPECT_EQ(
        with_allocations_failing([&] { return vexa_get_display_id(device.handle, "com.example.app", 0); }),
        -1);
    EXPECT_GT(allocations_refused, 0);
    EXPECT_EQ(vexa_get_display_id(device.handle, "com.example.app", 0), 0);
}

// The search allocates on the calling thread and on the threads it starts:
// an allocation that fails on the calling thread while the others still
// search ends the call with its failure value once they have ended, and one
// that keeps a thread from starting leaves the answer as it was.
TEST(OutOfMemory, EveryFailedAllocationOfAFindGivesItsFailureOrTheAnswer) {
    // A texture that stays the same from one capture to the next, and a
    // template cut from it at 100, 200.
    const auto texel = [](int32_t x, int32_t y, int32_t c) {
        return static_cast<uint8_t>((x * 7 + c * 31) ^ (y * 13) ^ ((x * y) >> 3));
    };
    Script script;
    script.renderer = [texel](uint8_t* section, size_t size, int32_t width, int32_t height, int32_t) {
        for (size_t i = 0; i + 4 <= size && i / 4 < static_cast<size_t>(width) * height; i += 4)
            for (int32_t c = 0; c < 4; ++c)
                section[i + c] =
                    texel(static_cast<int32_t>(i / 4 % width), static_cast<int32_t>(i / 4 / width), c);
    };
    ConnectedInstance device("oom_find", script);
    static uint8_t pattern[64 * 64 * 4];
    for (size_t i = 0; i < sizeof pattern; ++i)
        pattern[i] = texel(100 + static_cast<int32_t>(i / 4 % 64), 200 + static_cast<int32_t>(i / 4 / 64),
                           static_cast<int32_t>(i % 4));
    vexa_search search{};
    search.size = sizeof search;
    search.region = vexa_region{0, 0, 0, 0, VEXA_FORMAT_BGRA, 1, 0, 0};
    search.image.width = search.image.height = 64;
    search.image.format = VEXA_FORMAT_BGRA;
    search.image.pixels = pattern;
    search.threshold = 0.5;
    vexa_found answer{};
    ASSERT_EQ(vexa_find_image(device.handle, 0, &search, &answer), RESULT_OK);
    ASSERT_EQ(answer.best.x, 100);
    ASSERT_EQ(answer.best.y, 200);
    for (int n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        vexa_found found{};
        const int32_t result = with_streams_silenced([&] {
            return with_allocation_failing(
                n, false, [&] { return vexa_find_image(device.handle, 0, &search, &found); });
        });
        // A thread that could not start leaves its share to the others: the answer stands.
        EXPECT_TRUE(result == RESULT_RPC_FAILED || result == RESULT_OK) << result;
        if (result == RESULT_OK) {
            EXPECT_EQ(found.best.x, 100);
            EXPECT_EQ(found.best.y, 200);
        }
        if (allocations_refused == 0) break;
        ASSERT_LT(n, 10000) << "the search never ran out of allocations to fail";
    }
}

TEST(OutOfMemory, CaptureAndInputAllocateNothing) {
    ConnectedInstance device("oom_input");
    static uint8_t pixels[16];
    int32_t width = 0, height = 0;
    // The results are joined with | and not ||, so every call is made whatever the earlier ones
    // return.
    auto calls = [&] {
        return vexa_capture_display(device.handle, 0, sizeof pixels, &width, &height, pixels) |
               vexa_input_event_touch_down(device.handle, 0, 1, 2) |
               vexa_input_event_touch_up(device.handle, 0) |
               vexa_input_event_finger_touch_down(device.handle, 0, 2, 1, 2) |
               vexa_input_event_finger_touch_up(device.handle, 0, 2) |
               vexa_input_event_key_down(device.handle, 0, 66) |
               vexa_input_event_key_up(device.handle, 0, 66) | vexa_input_text(device.handle, 2, "hi");
    };
    EXPECT_EQ(with_allocations_failing(calls), RESULT_OK);
    // The result alone would not show an allocation that was refused and then tolerated; a count
    // of zero shows that none was attempted on this thread.
    EXPECT_EQ(allocations_refused, 0);
}
