// Connecting to and disconnecting from instances served by the fake emulator,
// through the exports as a client calls them. Scenarios whose handles or
// streams are checked run in a fresh child process.
#include <gtest/gtest.h>

#include <windows.h>
#include <rpc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_emulator.h"
#include "platform/os.h"
#include "rpc/interfaces.h"
#include "child_expect.h"
#include "support.h"
#include "vesperline.h"

using namespace vesperline;
using fake::FakeEmulator;
using testing_support::expect_child_ends;
using testing_support::InstallDir;
using testing_support::run_child;
using testing_support::unique_instance_name;

namespace {

// --- What connect makes and releases, watched through the os table ---

enum class Fails { nothing, renderer_compose, renderer_create, shell_compose, shell_create, section, view };

// The fault rows expect these four codes in decimal in the printed lines: 14, 1706, 1455 and 8.
// Changing a constant means changing its row too.
constexpr RPC_STATUS kComposeStatus = RPC_S_OUT_OF_MEMORY;
constexpr RPC_STATUS kCreateStatus = RPC_S_INVALID_ENDPOINT_FORMAT;
constexpr DWORD kSectionError = ERROR_COMMITMENT_LIMIT;
constexpr DWORD kViewError = ERROR_NOT_ENOUGH_MEMORY;

struct Ledger {
    std::vector<std::pair<RPC_BINDING_HANDLE, bool>> bindings;  // live ones, true for the shell
    std::vector<HANDLE> sections;                               // live ones
    std::vector<void*> views;                                   // live ones
    // The capture turn's section and view, which every connection of the
    // process to one instance shares.
    std::vector<HANDLE> turn_sections;
    std::vector<void*> turn_views;
    // Tests compare this with an exact list, so both the order of releases and an extra or missing
    // one show up.
    std::vector<std::string> events;  // releases and reports, in order
    int strings_composed = 0;
    int strings_freed = 0;
    // Atomic because watched_send_receive counts and polls it without taking ledger_lock.
    std::atomic<int> geometry_queries_waiting{0};
};

// Guards the lists and counts while hooks run on several threads. The release hooks let go of it
// before they forward, so it is not held during the real release. The tests read the ledger
// without it, once the threads they started are joined.
std::mutex ledger_lock;
Ledger ledger;
// The one step that is made to fail; WatchedOs sets it on construction and clears it on
// destruction.
Fails injected = Fails::nothing;
bool meet_at_geometry_query = false;

// Searches for a substring, so it works both on a bare endpoint (watched_compose) and on a whole
// string binding (watched_binding_create).
bool for_shell(const unsigned char* text) {
    return std::strstr(reinterpret_cast<const char*>(text), "!!client");
}

// Removes one matching entry and tells whether there was one. Equal entries are taken one per
// call, and an item that is not held gives false, which is how the hooks notice a release of
// something unknown.
template <class List, class Item>
bool take(List& list, const Item& item) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        // Returns straight after the erase, because `it` is invalid from then on.
        if (*it == item) return list.erase(it), true;
    }
    return false;
}

RPC_STATUS RPC_ENTRY watched_compose(RPC_CSTR uuid, RPC_CSTR protocol, RPC_CSTR address, RPC_CSTR endpoint,
                                     RPC_CSTR options, RPC_CSTR* string_binding) {
    // An injected failure returns before the real call, so no string exists and none is counted as
    // composed.
    if (injected == (for_shell(endpoint) ? Fails::shell_compose : Fails::renderer_compose))
        return kComposeStatus;
    RPC_STATUS status =
        kSystemOsCalls.rpc_string_binding_compose(uuid, protocol, address, endpoint, options, string_binding);
    std::lock_guard<std::mutex> hold(ledger_lock);
    if (status == RPC_S_OK) ++ledger.strings_composed;
    return status;
}

RPC_STATUS RPC_ENTRY watched_string_free(RPC_CSTR* string) {
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        // Counted whatever the real call returns; nothing_held compares this number with
        // strings_composed.
        ++ledger.strings_freed;
    }
    return kSystemOsCalls.rpc_string_free(string);
}

RPC_STATUS RPC_ENTRY watched_binding_create(RPC_CSTR string_binding, RPC_BINDING_HANDLE* binding) {
    bool shell = for_shell(string_binding);
    // The same injected value is checked against the kind of binding, so a shell fault lets the
    // renderer binding be created first and gives the connect something to release.
    if (injected == (shell ? Fails::shell_create : Fails::renderer_create)) return kCreateStatus;
    RPC_STATUS status = kSystemOsCalls.rpc_binding_from_string_binding(string_binding, binding);
    std::lock_guard<std::mutex> hold(ledger_lock);
    // The flag is stored with the handle so that the release can be named in the events as shell
    // or renderer.
    if (status == RPC_S_OK) ledger.bindings.push_back({*binding, shell});
    return status;
}

// The entry is taken out before the real free. Afterwards the runtime may hand the same value to
// another thread's new binding, and the two could no longer be told apart.
RPC_STATUS RPC_ENTRY watched_binding_free(RPC_BINDING_HANDLE* binding) {
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        // A handle that is in the list with neither flag, such as one released twice, leaves no
        // event.
        if (take(ledger.bindings, std::make_pair(*binding, true)))
            ledger.events.push_back("shell binding");
        else if (take(ledger.bindings, std::make_pair(*binding, false)))
            ledger.events.push_back("renderer binding");
    }
    return kSystemOsCalls.rpc_binding_free(binding);
}

HANDLE WINAPI watched_create_section(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protection,
                                     DWORD size_high, DWORD size_low, LPCSTR name) {
    if (injected == Fails::section) return SetLastError(kSectionError), nullptr;
    HANDLE section =
        kSystemOsCalls.create_file_mapping(file, security, protection, size_high, size_low, name);
    std::lock_guard<std::mutex> hold(ledger_lock);
    bool turn = std::string(name).find(".vesperline-capture-turn") != std::string::npos;
    if (section) (turn ? ledger.turn_sections : ledger.sections).push_back(section);
    return section;
}

LPVOID WINAPI watched_map_view(HANDLE section, DWORD access, DWORD offset_high, DWORD offset_low,
                               SIZE_T size) {
    if (injected == Fails::view) return SetLastError(kViewError), nullptr;
    void* view = kSystemOsCalls.map_view_of_file(section, access, offset_high, offset_low, size);
    std::lock_guard<std::mutex> hold(ledger_lock);
    bool turn = std::find(ledger.turn_sections.begin(), ledger.turn_sections.end(), section) !=
                ledger.turn_sections.end();
    if (view) (turn ? ledger.turn_views : ledger.views).push_back(view);
    return view;
}

BOOL WINAPI watched_unmap_view(LPCVOID view) {
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        if (take(ledger.views, const_cast<void*>(view))) ledger.events.push_back("view");
        if (take(ledger.turn_views, const_cast<void*>(view))) ledger.events.push_back("turn view");
    }
    return kSystemOsCalls.unmap_view_of_file(view);
}

BOOL WINAPI watched_close_handle(HANDLE handle) {
    {
        std::lock_guard<std::mutex> hold(ledger_lock);
        if (take(ledger.sections, handle)) ledger.events.push_back("section");
        if (take(ledger.turn_sections, handle)) ledger.events.push_back("turn section");
    }
    return kSystemOsCalls.close_handle(handle);
}

// The usage report is noted; made over a binding already released, it is
// refused before the runtime can touch the freed binding.
RPC_STATUS RPC_ENTRY watched_get_buffer(RPC_MESSAGE* message) {
    if (message->ProcNum == kShellReportClient) {
        std::lock_guard<std::mutex> hold(ledger_lock);
        // Take followed by push_back below serves as a membership test. The entry moves to the end
        // of the list, which does no harm as the order of live bindings is not compared.
        if (!take(ledger.bindings, std::make_pair(message->Handle, true))) {
            // No expected list holds this text, so a comparison of the events fails and shows what
            // went wrong.
            ledger.events.push_back("report over a released binding");
            return RPC_S_INVALID_BINDING;
        }
        ledger.bindings.push_back({message->Handle, true});
        ledger.events.push_back("report");
    }
    return kSystemOsCalls.rpc_get_buffer(message);
}

// With meet_at_geometry_query set, two geometry queries wait for each other,
// so that both connects have passed their search of the registry.
RPC_STATUS RPC_ENTRY watched_send_receive(RPC_MESSAGE* message) {
    // The geometry query of a connect uses the same procedure number as a capture, so the flag may
    // be set only while connects are the sole senders.
    if (meet_at_geometry_query && message->ProcNum == kRendererCapture) {
        ++ledger.geometry_queries_waiting;
        // Gives up after 10000 sleeps and sends the call anyway, so a partner that never comes
        // ends in a failed check and not in a hang.
        for (int waited = 0; ledger.geometry_queries_waiting < 2 && waited < 10000; ++waited) Sleep(1);
    }
    return kSystemOsCalls.rpc_send_receive(message);
}

struct WatchedOs {
    explicit WatchedOs(Fails fails = Fails::nothing) {
        ledger.bindings.clear();
        ledger.sections.clear();
        ledger.views.clear();
        ledger.turn_sections.clear();
        ledger.turn_views.clear();
        ledger.events.clear();
        ledger.strings_composed = ledger.strings_freed = 0;
        ledger.geometry_queries_waiting = 0;
        injected = fails;
        os.rpc_string_binding_compose = watched_compose;
        os.rpc_string_free = watched_string_free;
        os.rpc_binding_from_string_binding = watched_binding_create;
        os.rpc_binding_free = watched_binding_free;
        os.create_file_mapping = watched_create_section;
        os.map_view_of_file = watched_map_view;
        os.unmap_view_of_file = watched_unmap_view;
        os.close_handle = watched_close_handle;
        os.rpc_get_buffer = watched_get_buffer;
        os.rpc_send_receive = watched_send_receive;
    }
    ~WatchedOs() {
        os = kSystemOsCalls;
        injected = Fails::nothing;
        meet_at_geometry_query = false;
    }
    static bool nothing_held() {
        return ledger.bindings.empty() && ledger.sections.empty() && ledger.views.empty() &&
               ledger.turn_sections.empty() && ledger.turn_views.empty() &&
               ledger.strings_freed == ledger.strings_composed;
    }
};

using Events = std::vector<std::string>;
const Events kAllFour = {"view", "section", "renderer binding", "shell binding"};
// The last connection of the process to an instance lets go of its capture turn too.
const Events kAllFourAndTheTurn = {"view",          "section",   "renderer binding",
                                   "shell binding", "turn view", "turn section"};
// For a connect that fails after both bindings exist and before it has a section.
const Events kBothBindings = {"renderer binding", "shell binding"};

// --- Instances and what their services received ---

const wchar_t kStampFile[] = L"shell\\sdk\\connect.txt";

// A child's instance names are fixed, so that the parent knows its lines.
std::string child_instance(const std::string& tag) { return "ginstance-" + tag; }

// Printed by each vexa_connect that has found its instance, also by one that then fails or returns
// an existing handle, so the expected output has one such line per call.
std::string name_line(const std::string& name) { return "vexa_connect instance_name: " + name + "\n"; }

// The procedure numbers tell which steps a connect ran: kRendererCapture for the geometry query,
// kShellReportClient for the daily report.
std::vector<uint32_t> opnums(const std::string& name) {
    std::vector<uint32_t> numbers;
    for (const auto& request : FakeEmulator::instance().requests(name)) numbers.push_back(request.opnum);
    return numbers;
}

// For tests with overlapping connects, where the order in which the requests arrive is not fixed.
size_t count_of(const std::vector<uint32_t>& numbers, uint32_t opnum) {
    size_t count = 0;
    for (uint32_t number : numbers) count += number == opnum;
    return count;
}

// An install directory with instances at index 0 and 1, served as asked.
struct TwoInstances {
    // Both instances share one install directory and so one stamp file: after a connect to the
    // first, a connect to the second counts as the same day. With `renderer` or `shell` false that
    // service does not run for either instance.
    explicit TwoInstances(const std::string& tag, bool renderer = true, bool shell = true)
        : first(child_instance(tag + "-a")), second(child_instance(tag + "-b")) {
        dir.add_instance(0, first);
        dir.add_instance(1, second);
        FakeEmulator::instance().serve(first, fake::Script(), renderer, shell);
        FakeEmulator::instance().serve(second, fake::Script(), renderer, shell);
    }
    int32_t connect(int32_t index) const { return vexa_connect(dir.path().c_str(), index); }

    InstallDir dir;
    std::string first, second;
};

// This line goes with a daily step that sends a report; kSameDay goes with one that sends none.
const char kNewDay[] = "connect not same day\n";
const char kSameDay[] = "connect same day\n";
const char kDisconnectMiss[] = "vexa_disconnect cannot find rpc connection, check input param again...\n";

}  // namespace

// --- Handles, the existing-connection shortcut, disconnect ---

CHILD_CASE(connect_handles) {
    TwoInstances instances("connect_handles");
    WatchedOs watched;
    // The exact handle can be checked because the child is a fresh process, where numbering begins
    // at 1.
    CHILD_CHECK(instances.connect(0) == 1);
    CHILD_CHECK(instances.connect(1) == 2);
    // Two connections with two bindings each make 4, and one section and one view each make 2. The
    // capture locks are booked in their own lists.
    CHILD_CHECK(ledger.bindings.size() == 4 && ledger.sections.size() == 2 && ledger.views.size() == 2);
    CHILD_CHECK(instances.connect(0) == 1);
    // Still 4 strings and 4 bindings: the third connect took the existing entry and built nothing
    // that it then threw away.
    CHILD_CHECK(ledger.bindings.size() == 4 && ledger.sections.size() == 2 && ledger.strings_composed == 4);
    // One geometry query and one report in spite of two connects. The second instance got no
    // report, since the day was already stamped.
    CHILD_CHECK(opnums(instances.first) == std::vector<uint32_t>({kRendererCapture, kShellReportClient}));
    CHILD_CHECK(opnums(instances.second) == std::vector<uint32_t>({kRendererCapture}));
    return 0;
}

TEST(Connect, GivesHandle1Then2AndTheSameHandleAgainForAConnectedInstance) {
    std::string first = child_instance("connect_handles-a"), second = child_instance("connect_handles-b");
    expect_child_ends("connect_handles",
                      {0u, name_line(first) + kNewDay + name_line(second) + kSameDay + name_line(first), ""});
}

CHILD_CASE(connect_after_disconnect) {
    TwoInstances instances("connect_after_disconnect");
    WatchedOs watched;
    CHILD_CHECK(instances.connect(0) == 1);
    ledger.events.clear();
    vexa_disconnect(1);
    CHILD_CHECK(ledger.events == kAllFourAndTheTurn && WatchedOs::nothing_held());
    CHILD_CHECK(instances.connect(0) == 2);
    CHILD_CHECK(opnums(instances.first) ==
                std::vector<uint32_t>({kRendererCapture, kShellReportClient, kRendererCapture}));
    CHILD_CHECK(instances.connect(1) == 3);
    vexa_disconnect(2);
    ledger.events.clear();
    vexa_disconnect(2);
    vexa_disconnect(4);
    CHILD_CHECK(ledger.events.empty());
    CHILD_CHECK(instances.connect(1) == 3);
    return 0;
}

TEST(Connect, DisconnectReleasesInOrderAndAReconnectGetsTheNextHandleAndRunsTheDailyStep) {
    auto result = run_child("connect_after_disconnect");
    std::string first = child_instance("connect_after_disconnect-a");
    std::string second = child_instance("connect_after_disconnect-b");
    EXPECT_EQ(result.exit_code, 0u);
    // Four connects: first instance on a new day, first again on the same day, second on the same
    // day, then second through its existing entry with no day line.
    EXPECT_EQ(result.out, name_line(first) + kNewDay + name_line(first) + kSameDay + name_line(second) +
                              kSameDay + name_line(second));
    EXPECT_EQ(result.err, std::string(kDisconnectMiss) + kDisconnectMiss);
}

// --- Services that are not running ---

CHILD_CASE(connect_without_renderer) {
    TwoInstances instances("connect_without_renderer", false, true);
    WatchedOs watched;
    CHILD_CHECK(instances.connect(0) == 0);
    // Tried twice to show that the first failure left no entry behind: the second goes through the
    // same steps and releases the same bindings.
    CHILD_CHECK(instances.connect(0) == 0);
    // Both bindings exist although no renderer runs, because creating an RPC binding does not
    // contact the server; the geometry query is the first call to do so.
    CHILD_CHECK(ledger.events ==
                Events({"renderer binding", "shell binding", "renderer binding", "shell binding"}));
    CHILD_CHECK(WatchedOs::nothing_held());
    // The shell is running but received nothing, so the connect stopped before its daily step. The
    // absent stamp file below shows the same.
    CHILD_CHECK(FakeEmulator::instance().requests(instances.first).empty());
    std::string stamp;
    CHILD_CHECK(!instances.dir.read_file(kStampFile, stamp));
    return 0;
}

TEST(Connect, WithoutARendererPrintsTheGeometryFailureAndRegistersNothing) {
    auto result = run_child("connect_without_renderer");
    std::string name = child_instance("connect_without_renderer-a");
    // 1722 is RPC_S_SERVER_UNAVAILABLE.
    const std::string failure = "vexa_connect rpc error: 1722 when get width&height on connect\n";
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, name_line(name) + name_line(name));
    EXPECT_EQ(result.err, failure + failure);
}

CHILD_CASE(connect_without_shell) {
    TwoInstances instances("connect_without_shell", true, false);
    // The report is the only thing a connect needs the shell for, and its failure does not fail
    // the connect.
    CHILD_CHECK(instances.connect(0) == 1);
    CHILD_CHECK(instances.connect(1) == 2);
    return 0;
}

TEST(Connect, WithoutAShellReturnsTheHandleAfterTheReportFailureMessage) {
    std::string first = child_instance("connect_without_shell-a"),
                second = child_instance("connect_without_shell-b");
    // One failure message for two connects: the second finds the day already stamped and sends no
    // report, so the stamp does not depend on the report having arrived.
    expect_child_ends("connect_without_shell", {0u, name_line(first) + kNewDay + name_line(second) + kSameDay,
                                                "send connect info RPC error occur: 1722"});
}

// --- Each way a connect can fail, and what it releases ---

namespace {

// One failing connect: what is injected or reported by the renderer, what is printed, and what is
// released in which order. A new row needs a child name of its own, which also becomes part of the
// instance name.
struct FaultRow {
    const char* child;
    Fails fails;
    int32_t width, height;  // what the renderer reports
    long renderer_fault;
    const char* out;  // after the instance-name line
    const char* err;
    Events released;
};

// The released list shows how far the connect came: nothing, the renderer binding, both bindings,
// or also the section. Zero geometry injects nothing; the system itself refuses an empty section
// with 87. Sizes are width x height x 4: 32768 x 16384 gives 2147483648, one byte over the limit,
// and 32768 x 32768 gives 4294967296, which would wrap to 0 in 32 bits.
const FaultRow kFaultRows[] = {
    {"connect_renderer_compose_fails",
     Fails::renderer_compose,
     540,
     960,
     0,
     "",
     "Can not compose renderer binding string, error code: 14\n",
     {}},
    {"connect_renderer_create_fails",
     Fails::renderer_create,
     540,
     960,
     0,
     "",
     "Can not create renderer binding handle, error code: 1706\n",
     {}},
    {"connect_shell_compose_fails",
     Fails::shell_compose,
     540,
     960,
     0,
     "",
     "Can not compose shell binding string, error code: 14\n",
     {"renderer binding"}},
    {"connect_shell_create_fails",
     Fails::shell_create,
     540,
     960,
     0,
     "",
     "Can not create shell binding handle, error code: 1706\n",
     {"renderer binding"}},
    {"connect_geometry_query_faults", Fails::nothing, 540, 960, 5005, "",
     "vexa_connect rpc error: 5005 when get width&height on connect\n", kBothBindings},
    {"connect_section_fails", Fails::section, 540, 960, 0, "CreateFileMappingA error, err: 1455\n", "",
     kBothBindings},
    {"connect_zero_geometry", Fails::nothing, 0, 0, 0, "CreateFileMappingA error, err: 87\n", "",
     kBothBindings},
    {"connect_view_fails",
     Fails::view,
     540,
     960,
     0,
     "MapViewOfFile error, err: 8\n",
     "",
     {"section", "renderer binding", "shell binding"}},
    {"connect_negative_width", Fails::nothing, -1, 720, 0, "",
     "vexa_connect display size -1 x 720 does not fit a frame section\n", kBothBindings},
    {"connect_negative_height", Fails::nothing, 1280, -720, 0, "",
     "vexa_connect display size 1280 x -720 does not fit a frame section\n", kBothBindings},
    {"connect_geometry_beyond_32_bits", Fails::nothing, 32768, 32768, 0, "",
     "vexa_connect display size 32768 x 32768 needs a frame section larger than 2147483647 bytes\n",
     kBothBindings},
    // 2 GiB fits 32 bits unsigned, not signed: every size a capture computes stays signed 32-bit.
    {"connect_section_of_2_gib", Fails::nothing, 32768, 16384, 0, "",
     "vexa_connect display size 32768 x 16384 needs a frame section larger than 2147483647 bytes\n",
     kBothBindings},
};

int run_fault_row(const FaultRow& row) {
    InstallDir dir;
    std::string name = child_instance(row.child);
    dir.add_instance(0, name);
    fake::Script script;
    script.width = row.width;
    script.height = row.height;
    script.renderer_fault = row.renderer_fault;
    FakeEmulator::instance().serve(name, script);
    {
        // The block ends the watch before the last connect, as its destructor clears the injected
        // fault. A fault that comes from the renderer's script is undone separately by the update
        // below.
        WatchedOs watched(row.fails);
        CHILD_CHECK(vexa_connect(dir.path().c_str(), 0) == 0);
        CHILD_CHECK(ledger.events == row.released);
        CHILD_CHECK(WatchedOs::nothing_held());
    }
    // Nothing was registered and no handle used up: with the fault gone the
    // next connect goes all the way, daily step included, and gets handle 1.
    FakeEmulator::instance().update(name, [](fake::Script& s) { s = fake::Script(); });
    CHILD_CHECK(vexa_connect(dir.path().c_str(), 0) == 1);
    return 0;
}

// The constant exists for its initialiser, which registers the rows at start-up, before a child is
// run by name.
const bool kFaultRowsRegistered = testing_support::register_child_rows(kFaultRows, run_fault_row);

}  // namespace

TEST(Connect, EachFailurePrintsItsLineOnItsStreamAndReleasesWhatItHeld) {
    for (const FaultRow& row : kFaultRows) {
        std::string line = name_line(child_instance(row.child));
        // The name line comes twice, once for the failed connect and once for the retry, which
        // also prints the new-day line. The retry adds nothing to stderr.
        expect_child_ends(row.child, {0u, line + row.out + line + kNewDay, row.err});
    }
}

// --- In this process ---

TEST(Connect, A1280By720DisplayGetsASectionOf3686400BytesThatTheRendererOpensByName) {
    InstallDir dir;
    // This test shares its process with others, so the name must be unique, and the handle is only
    // checked to be above 0.
    std::string name = unique_instance_name("section");
    dir.add_instance(0, name);
    fake::Script script;
    script.width = 1280;
    script.height = 720;
    FakeEmulator::instance().serve(name, script);
    int32_t handle = vexa_connect(dir.path().c_str(), 0);
    ASSERT_GT(handle, 0);

    // Opened by the instance name alone, the way the renderer finds it, and not through anything
    // the library hands out.
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    ASSERT_NE(section, nullptr);
    auto* view = static_cast<const uint8_t*>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    MEMORY_BASIC_INFORMATION region;
    ASSERT_EQ(VirtualQuery(view, &region, sizeof region), sizeof region);
    // 1280 x 720 x 4 = 3686400. The region size is counted in whole pages, and this is exactly 900
    // pages of 4096 bytes, so the comparison can be exact; most other sizes would be rounded up.
    EXPECT_EQ(region.RegionSize, 3686400u);

    std::vector<uint8_t> pixels(3686400);
    int32_t width = 0, height = 0;
    EXPECT_EQ(vexa_capture_display(handle, 0, 3686400, &width, &height, pixels.data()), RESULT_OK);
    // One frame for the one capture: the geometry query made during the connect drew none.
    EXPECT_EQ(FakeEmulator::instance().frames_drawn(name), 1u);
    // The first byte, the first byte of the second page and the last byte of the frame.
    for (size_t i : {size_t{0}, size_t{4096}, size_t{3686399}})
        EXPECT_EQ(view[i], fake::pattern_byte(i, 1)) << i;

    UnmapViewOfFile(view);
    CloseHandle(section);
    vexa_disconnect(handle);
}

// --- Connects that overlap ---

namespace {
constexpr int kRaceRounds = 8;
// A name per round keeps the requests of one round out of the counts of the next.
std::string race_instance(int round) { return child_instance("connect_race-" + std::to_string(round)); }
}  // namespace

CHILD_CASE(connect_race) {
    for (int round = 0; round < kRaceRounds; ++round) {
        // Without the shell\sdk folder every daily step that runs sends a report.
        InstallDir dir(false);
        std::string name = race_instance(round);
        dir.add_instance(0, name);
        FakeEmulator::instance().serve(name, fake::Script());
        WatchedOs watched;
        // Without the meeting one connect could finish before the other searched the registry, and
        // the second would take the existing entry without any race.
        meet_at_geometry_query = true;
        int32_t handles[2] = {0, 0};
        std::thread a([&] { handles[0] = vexa_connect(dir.path().c_str(), 0); });
        std::thread b([&] { handles[1] = vexa_connect(dir.path().c_str(), 0); });
        a.join();
        b.join();
        meet_at_geometry_query = false;

        // The loser returns the winner's handle. Handles go on rising from round to round, so only
        // their equality is checked.
        CHILD_CHECK(handles[0] > 0 && handles[0] == handles[1]);
        std::vector<uint32_t> received = opnums(name);
        // Two geometry queries prove that both connects passed the search; a single report proves
        // that only the winner ran the daily step.
        CHILD_CHECK(count_of(received, kRendererCapture) == 2 && count_of(received, kShellReportClient) == 1);
        // The loser's four resources, released while the winner may be reporting.
        take(ledger.events, std::string("report"));
        // The lock is not among the loser's releases, because the winner's connection still uses
        // it.
        CHILD_CHECK(ledger.events == kAllFour);

        // One entry: once it is gone, a connect goes all the way again.
        vexa_disconnect(handles[0]);
        int32_t again = vexa_connect(dir.path().c_str(), 0);
        // Just one above: the race used up a single handle, not one for each thread.
        CHILD_CHECK(again == handles[0] + 1);
        CHILD_CHECK(count_of(opnums(name), kRendererCapture) == 3);
        vexa_disconnect(again);
        CHILD_CHECK(WatchedOs::nothing_held());
    }
    return 0;
}

TEST(Connect, TwoThreadsConnectingToOneNewInstanceGetOneEntryOneHandleAndOneReport) {
    auto result = run_child("connect_race");
    std::string out;
    for (int round = 0; round < kRaceRounds; ++round) {
        std::string line = name_line(race_instance(round));
        // Both racing connects print their name before they meet, so the two lines come first in
        // either order of threads. The reconnect is a new day again because no stamp could be
        // written.
        out += line + line + kNewDay + line + kNewDay;
    }
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
}

namespace {
// Set for one use; while it is null the hook below only passes the call on.
const wchar_t* install_in_daily_step = nullptr;

// Another thread's connect to the same instance gets the new handle at once
// and disconnects it while the first connect is still in its daily step.
void WINAPI disconnecting_local_time(LPSYSTEMTIME time) {
    if (const wchar_t* install = install_in_daily_step) {
        // Cleared before the other thread starts, so that a further call of the hook does not
        // start another one.
        install_in_daily_step = nullptr;
        // The entry is already registered when the daily step asks for the time, so this connect
        // gets the same handle and the disconnect removes that entry.
        std::thread other([install] { vexa_disconnect(vexa_connect(install, 0)); });
        // The join makes sure the disconnect has returned before the first connect goes on to its
        // report.
        other.join();
    }
    kSystemOsCalls.get_local_time(time);
}
}  // namespace

CHILD_CASE(connect_disconnected_in_daily_step) {
    InstallDir dir;
    dir.add_instance(0, child_instance("connect_disconnected_in_daily_step"));
    FakeEmulator::instance().serve(child_instance("connect_disconnected_in_daily_step"), fake::Script());
    WatchedOs watched;
    install_in_daily_step = dir.path().c_str();
    os.get_local_time = disconnecting_local_time;
    CHILD_CHECK(vexa_connect(dir.path().c_str(), 0) == 1);
    CHILD_CHECK(ledger.events == Events({"report", "view", "section", "renderer binding", "shell binding",
                                         "turn view", "turn section"}));
    CHILD_CHECK(WatchedOs::nothing_held());
    return 0;
}

TEST(Connect, ADisconnectDuringTheDailyStepLeavesTheReportALiveBinding) {
    std::string line = name_line(child_instance("connect_disconnected_in_daily_step"));
    // The second name line is the other thread's connect, which runs while the first reads the
    // time, so it lands before the new-day line.
    expect_child_ends("connect_disconnected_in_daily_step", {0u, line + line + kNewDay, ""});
}
