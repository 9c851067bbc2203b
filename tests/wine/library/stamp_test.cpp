// The daily connect stamp in the install directory and the usage report sent
// to the shell service on a new day.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fake_emulator.h"
#include "connection/call_deadline.h"
#include "instance/stamp.h"
#include "ndr_bytes.h"
#include "rpc/endpoint.h"
#include "rpc/interfaces.h"
#include "rpc/transport.h"
#include "child_expect.h"
#include "support.h"
#include "vesperline.h"

using namespace vesperline;
using testing_support::expect_child_ends;
using testing_support::InstallDir;
using testing_support::run_child;

namespace {

// The path is relative to the install directory. InstallDir takes it as it stands, while the tests
// that open the file themselves join it to dir.path() with a backslash.
const wchar_t kStampFile[] = L"shell\\sdk\\connect.txt";

// shell_report_client's stub data: the report with its counts, fill, then
// the empty extra array.
const std::vector<uint8_t> kReportRequest =
    testing_support::NdrBytes().counted_array("Tapwerk|vesperline").fill_to_4().counted_array("");

// Local time, not UTC: is_stamp_between compares the stamp the library wrote with this clock as
// text, so both have to speak of the same zone.
SYSTEMTIME now() {
    SYSTEMTIME time;
    GetLocalTime(&time);
    return time;
}

// All six fields are passed whatever the format asks for. A format with three conversions prints
// the date alone, since printf ignores surplus arguments; the stamp_date_without_time row relies
// on that.
std::string formatted(const char* format, const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof text, format, t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return text;
}

// Zero padding gives each field a fixed width, so comparing two stamps as strings orders them by
// time. Unpadded, "10" would sort before "9".
std::string stamp_of(const SYSTEMTIME& t) { return formatted("%04hu-%02hu-%02hu %02hu:%02hu:%02hu", t); }

// The earliest stamp that still belongs to today. The row using it expects the same-day line, so
// the date alone has to decide, however many hours have passed.
std::string midnight_of(const SYSTEMTIME& today) {
    SYSTEMTIME t = today;
    t.wHour = t.wMinute = t.wSecond = 0;
    return stamp_of(t);
}

// The latest stamp that is no longer today's, one second before midnight_of. Going through file
// time lets the calendar carry over month and year ends: from 1 January 2023 it yields "2022-12-31
// 23:59:59".
std::string last_second_of_yesterday(const SYSTEMTIME& today) {
    FILETIME file_time;
    SystemTimeToFileTime(&today, &file_time);
    // A FILETIME is two 32-bit halves without 64-bit alignment, so the halves are copied, low one
    // first, instead of casting the pointer.
    ULARGE_INTEGER ticks = {{file_time.dwLowDateTime, file_time.dwHighDateTime}};
    // File time counts units of 100 ns, 10,000,000 to the second. A day is 864,000,000,000 of
    // them, more than 32 bits hold, hence the ull.
    ticks.QuadPart -= 24ull * 60 * 60 * 10000000;
    file_time = {ticks.LowPart, ticks.HighPart};
    SYSTEMTIME yesterday;
    FileTimeToSystemTime(&file_time, &yesterday);
    yesterday.wHour = 23;
    yesterday.wMinute = 59;
    yesterday.wSecond = 59;
    return stamp_of(yesterday);
}

// The 19 bytes of a stamp taken between the two times.
bool is_stamp_between(const std::string& bytes, const SYSTEMTIME& before, const SYSTEMTIME& after) {
    SYSTEMTIME t = {};
    int converted = std::sscanf(bytes.c_str(), "%4hu-%2hu-%2hu %2hu:%2hu:%2hu", &t.wYear, &t.wMonth, &t.wDay,
                                &t.wHour, &t.wMinute, &t.wSecond);
    // Formatting the parsed fields again and comparing catches what sscanf tolerates: "2024-3-9
    // 8:05:07" converts six fields but comes back as "2024-03-09 08:05:07", and text after the
    // seconds makes the strings differ too. Both bounds are inclusive because a stamp has no finer
    // unit than a second.
    return converted == 6 && stamp_of(t) == bytes && stamp_of(before) <= bytes && bytes <= stamp_of(after);
}

// What a row expects to find at the stamp's path afterwards: no file, the very bytes the row
// wrote, or a stamp taken while the row ran.
enum class File { absent, unchanged, fresh_stamp };

// One state of the stamp file and what the connects make of it. Each row runs in a child process
// of its own, and child names both that process's case and, after a prefix, its RPC instance.
struct StampRow {
    const char* child;
    // A function of today, not a fixed text, so that the row is built against the clock of the
    // child that runs it.
    std::string (*content)(const SYSTEMTIME& today);  // null: no stamp file
    bool sdk_folder;
    bool shell_up;
    // Two connects show whether the first one left a stamp for the second to find.
    int connects;
    const char* out;
    const char* err;
    size_t reports;
    File file;
};

const char kNewDay[] = "connect not same day\n";
const char kSameDay[] = "connect same day\n";

// The two rows at the end connect twice. Without the sdk folder no stamp can be kept, so both
// connects see a new day and both report. With the shell down the first connect still writes its
// stamp, so the second finds the same day and sends nothing, which leaves a single RPC error.
const StampRow kStampRows[] = {
    {"stamp_no_file", nullptr, true, true, 1, kNewDay, "", 1, File::fresh_stamp},
    {"stamp_empty_file", [](const SYSTEMTIME&) { return std::string(); }, true, true, 1, kNewDay, "", 1,
     File::fresh_stamp},
    {"stamp_today", midnight_of, true, true, 1, kSameDay, "", 0, File::unchanged},
    {"stamp_yesterday", last_second_of_yesterday, true, true, 1, kNewDay, "", 1, File::fresh_stamp},
    {"stamp_later_date",
     [](const SYSTEMTIME& today) {
         // Only the year moves, so the date stays in the future. The row shows that the stamp has
         // to match today; being later than yesterday is not enough.
         SYSTEMTIME later = today;
         ++later.wYear;
         return stamp_of(later);
     },
     true, true, 1, kNewDay, "", 1, File::fresh_stamp},
    {"stamp_date_without_time", [](const SYSTEMTIME& today) { return formatted("%04hu-%02hu-%02hu", today); },
     true, true, 1, kNewDay, "", 1, File::fresh_stamp},
    {"stamp_today_without_leading_zeros",
     [](const SYSTEMTIME& today) { return formatted("%hu-%hu-%hu %hu:%hu:%hu", today); }, true, true, 1,
     kSameDay, "", 0, File::unchanged},
    {"stamp_today_then_text",
     [](const SYSTEMTIME& today) { return stamp_of(today) + "\r\nlast connect of the day\r\n"; }, true, true,
     1, kSameDay, "", 0, File::unchanged},
    {"stamp_today_heading_a_long_file",
     [](const SYSTEMTIME& today) { return stamp_of(today) + std::string(300, 'x'); }, true, true, 1, kSameDay,
     "", 0, File::unchanged},
    {"stamp_today_past_the_read_limit",
     [](const SYSTEMTIME& today) { return std::string(90, ' ') + stamp_of(today); }, true, true, 1, kNewDay,
     "", 1, File::fresh_stamp},
    {"stamp_no_sdk_folder", nullptr, false, true, 2, "connect not same day\nconnect not same day\n", "", 2,
     File::absent},
    {"stamp_shell_down", nullptr, true, false, 2, "connect not same day\nconnect same day\n",
     "send connect info RPC error occur: 1722", 0, File::fresh_stamp},
};

int run_stamp_row(const StampRow& row) {
    SYSTEMTIME before = now();
    InstallDir dir(row.sdk_folder);
    std::string initial = row.content ? row.content(before) : "";
    if (row.content) dir.write_file(kStampFile, initial);
    std::string name = std::string("ginstance-") + row.child;
    if (row.shell_up) fake::FakeEmulator::instance().serve(name, fake::Script(), false, true);
    ConnectionRecord record;
    record.shell_binding = create_binding(kShellUuidText, make_shell_endpoint(name)).binding;
    record.limits = std::make_shared<CallLimits>(name, 0);
    CHILD_CHECK(record.shell_binding != nullptr);
    SharedConnection connection = make_connection(
        std::move(record), [](const ConnectionRecord& held) { free_binding(held.shell_binding); });

    for (int i = 0; i < row.connects; ++i) report_daily_connect(dir.path().c_str(), *connection);
    SYSTEMTIME after = now();
    connection.reset();

    auto requests = fake::FakeEmulator::instance().requests(name);
    CHILD_CHECK(requests.size() == row.reports);
    for (const auto& request : requests)
        CHILD_CHECK(request.opnum == kShellReportClient && request.bytes == kReportRequest);
    std::string file;
    bool exists = dir.read_file(kStampFile, file);
    switch (row.file) {
        case File::absent:
            CHILD_CHECK(!exists);
            break;
        case File::unchanged:
            CHILD_CHECK(exists && file == initial);
            break;
        case File::fresh_stamp:
            CHILD_CHECK(exists && is_stamp_between(file, before, after));
            break;
    }
    return 0;
}

// Initialising this constant registers the rows before main runs, which lets a child process find
// its row by name. It has to stay below kStampRows, since initialisation follows the order in the
// file.
const bool kStampRowsRegistered = testing_support::register_child_rows(kStampRows, run_stamp_row);

}  // namespace

TEST(DailyConnect, EachStateOfTheStampFileGivesItsLineItsReportAndItsFile) {
    for (const StampRow& row : kStampRows) {
        expect_child_ends(row.child, {0u, row.out, row.err});
    }
}

// Windows refuses an open whose share mode leaves out an access another handle already has. The
// holder has write access, so the library can read the stamp only if it shares writing itself.
TEST(ConnectStamp, IsReadWhileAnotherHolderHasTheFileOpenForWriting) {
    InstallDir dir;
    std::string today = stamp_of(now());
    dir.write_file(kStampFile, today);
    HANDLE holder = CreateFileW((dir.path() + L"\\" + kStampFile).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(update_connect_stamp(dir.path().c_str()));
    CloseHandle(holder);
}

TEST(ConnectStamp, AFileThatCannotBeOpenedCountsAsANewDayAndStaysAsItWas) {
    InstallDir dir;
    std::string yesterday = last_second_of_yesterday(now());
    dir.write_file(kStampFile, yesterday);
    // A share mode of 0 makes every other open fail until this handle is closed, in the same
    // process as well. That is why it is closed before read_file looks at the result.
    HANDLE exclusive = CreateFileW((dir.path() + L"\\" + kStampFile).c_str(), GENERIC_READ, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(update_connect_stamp(dir.path().c_str()));
    CloseHandle(exclusive);
    std::string file;
    ASSERT_TRUE(dir.read_file(kStampFile, file));
    EXPECT_EQ(file, yesterday);

    std::wstring long_path = dir.path();
    while (long_path.size() < 5000) long_path += L"\\long-path";
    EXPECT_FALSE(update_connect_stamp(long_path.c_str()));
}

namespace {

// A stamp file as another process may leave it: the parent test holds it so
// while a child process connects.
enum class Holder { directory, open_without_sharing, locked_bytes };

// The parent sets these two variables just before it starts the child, which inherits them with
// the environment.
const wchar_t kInstallVariable[] = L"VESPERLINE_TEST_INSTALL";
const wchar_t kInstanceVariable[] = L"VESPERLINE_TEST_INSTANCE";

// The call returns 0 for a variable that is not set and the size it needs when the buffer is too
// small. Both give an empty string here, never a truncated path.
std::wstring variable(const wchar_t* name) {
    wchar_t value[4096];
    DWORD length = GetEnvironmentVariableW(name, value, 4096);
    return length && length < 4096 ? std::wstring(value, length) : std::wstring();
}

// Connects through the export to the instance the parent named and counts
// the usage reports the shell service received.
CHILD_CASE(stamp_held_connect) {
    std::wstring install = variable(kInstallVariable), instance = variable(kInstanceVariable);
    std::string name(instance.begin(), instance.end());
    fake::FakeEmulator::instance().serve(name, fake::Script());
    int32_t handle = vexa_connect(install.c_str(), 0);
    CHILD_CHECK(handle > 0);
    size_t reports = 0;
    for (const auto& request : fake::FakeEmulator::instance().requests(name))
        reports += request.opnum == kShellReportClient && request.bytes == kReportRequest;
    vexa_disconnect(handle);
    // Exactly one report is required: an unreadable stamp may neither suppress it nor cause a
    // second. Any other count ends the child with 98, which the parent sees as a wrong exit code.
    return reports == 1 ? 0 : 98;
}

}  // namespace

TEST(DailyConnect, AStampFileThatIsAFolderOrHeldByAnotherProcessLeavesTheConnectAsItWas) {
    const Holder holders[] = {Holder::directory, Holder::open_without_sharing, Holder::locked_bytes};
    for (Holder holder : holders) {
        SCOPED_TRACE(static_cast<int>(holder));
        InstallDir dir;
        std::string name = testing_support::unique_instance_name("stamp_held");
        dir.add_instance(0, name);
        const std::wstring stamp = dir.path() + L"\\" + kStampFile;
        std::string yesterday = last_second_of_yesterday(now());
        HANDLE held = INVALID_HANDLE_VALUE;
        if (holder == Holder::directory) {
            ASSERT_TRUE(CreateDirectoryW(stamp.c_str(), nullptr));
        } else {
            dir.write_file(kStampFile, yesterday);
            // Sharing 0 makes the child's open fail. For locked_bytes the open has to succeed, so
            // that the child gets as far as the locked contents.
            DWORD sharing = holder == Holder::locked_bytes ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
            held = CreateFileW(stamp.c_str(), GENERIC_READ | GENERIC_WRITE, sharing, nullptr, OPEN_EXISTING,
                               0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            if (holder == Holder::locked_bytes) {
                // The range starts at byte 0 and is 4 GB less one byte long, so it covers the
                // whole 19-byte stamp.
                ASSERT_TRUE(LockFile(held, 0, 0, MAXDWORD, 0));
            }
        }
        SetEnvironmentVariableW(kInstallVariable, dir.path().c_str());
        SetEnvironmentVariableW(kInstanceVariable, testing_support::widen(name).c_str());

        SYSTEMTIME before = now();
        expect_child_ends("stamp_held_connect",
                          {0u, "vexa_connect instance_name: " + name + "\n" + kNewDay, ""});

        // Closing also drops the byte lock. With the handle still open, read_file below would be
        // refused just as the child was.
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        if (holder == Holder::directory) {
            DWORD attributes = GetFileAttributesW(stamp.c_str());
            EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
            RemoveDirectoryW(stamp.c_str());
        } else {
            std::string file;
            ASSERT_TRUE(dir.read_file(kStampFile, file));
            // Wine lets the rewrite through a byte-range lock; Windows does not.
            if (holder == Holder::locked_bytes && file != yesterday)
                EXPECT_TRUE(is_stamp_between(file, before, now())) << file;
            else
                EXPECT_EQ(file, yesterday);
        }
    }
}
