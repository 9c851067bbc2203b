// Resolving an install directory and an index to the instance name, on real
// folders and files.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake_emulator.h"
#include "instance/resolve.h"
#include "platform/os.h"
#include "child_expect.h"
#include "support.h"
#include "vesperline.h"

using namespace vesperline;
using testing_support::expect_child_ends;
using testing_support::InstallDir;
using testing_support::now_ms;
using testing_support::run_child;
using testing_support::widen;

namespace {

// A configuration whose instance name tells which folder it came from.
std::string config_naming(const std::string& folder) {
    // The line feed after the key line matters: without it the line does not count as complete and
    // the name would come out empty. For box-1 the name is ginstance-box-1.
    return "{\n  \"instance_name\": \"ginstance-" + folder + "\",\n}\n";
}

// Lines without the key, `bytes` long in all.
std::string filler_lines(size_t bytes) {
    // Each line is 37 bytes and is added only while 40 or more are left, so at least 3 bytes
    // remain for the last line. The lines carry the marker but not the key, so they also check
    // that the marker alone decides nothing.
    std::string text;
    while (text.size() + 40 <= bytes) text += "    \"other_setting\": \"ginstance-no\",\n";
    // Pads to the exact length, line feed included: for 1000 bytes, 26 lines make 962, then come
    // 37 spaces and the line feed. Exact lengths let a test place a key line at a chosen offset.
    text += std::string(bytes - text.size() - 1, ' ') + "\n";
    return text;
}

// Which of `names` a listing of the folder delivers first.
std::string first_listed(const std::wstring& folder, const std::vector<std::string>& names) {
    // FindFirstFileW already delivers an entry with the handle, so the loop looks at that one
    // before it asks for the next. The entries . and .. match none of the names.
    WIN32_FIND_DATAW entry;
    HANDLE listing = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    std::string first;
    if (listing == INVALID_HANDLE_VALUE) return first;
    do {
        for (const std::string& name : names) {
            if (widen(name) == entry.cFileName) first = name;
        }
    } while (first.empty() && FindNextFileW(listing, &entry));
    // Reached on a match and at the end of the listing alike, so the search handle is closed
    // either way.
    FindClose(listing);
    return first;
}

// Every file that resolution opens and every read it asks for.
std::vector<std::wstring> opened;
// Globals, because the replaced calls are plain functions with no room for state. Sizes are those
// asked for, not the bytes delivered.
std::vector<DWORD> reads_asked;

// Notes the path and passes the call on unchanged, so resolution still works on the real files.
HANDLE WINAPI recording_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD attributes, HANDLE template_file) {
    opened.push_back(path);
    return kSystemOsCalls.create_file(path, access, share, security, disposition, attributes, template_file);
}

BOOL WINAPI recording_read_file(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read,
                                LPOVERLAPPED overlapped) {
    reads_asked.push_back(size);
    return kSystemOsCalls.read_file(file, buffer, size, read, overlapped);
}

// How many entries of a folder listing resolution asked for.
size_t listing_steps = 0;

BOOL WINAPI counting_find_next_file(HANDLE listing, LPWIN32_FIND_DATAW entry) {
    ++listing_steps;
    return kSystemOsCalls.find_next_file(listing, entry);
}

struct RecordedCalls {
    RecordedCalls() {
        opened.clear();
        reads_asked.clear();
        listing_steps = 0;
        os.create_file = recording_create_file;
        os.read_file = recording_read_file;
        os.find_next_file = counting_find_next_file;
    }
    ~RecordedCalls() { os = kSystemOsCalls; }
};

std::string resolve(const InstallDir& dir, int32_t index) {
    return resolve_instance_name(dir.path().c_str(), index);
}

// About 6000 characters, far beyond what a path buffer of 4096 would hold.
std::wstring long_install_path() {
    // Ten characters and 600 times ten more: 6010.
    std::wstring path = L"C:\\install";
    for (int i = 0; i < 600; ++i) path += L"\\long-path";
    return path;
}

}  // namespace

// A folder qualifies when its name ends in a hyphen and the index and has something before that.
// Each configuration names its own folder, so the name returned tells which folder was chosen.
TEST(Resolution, TakesTheFirstDirectoryWhoseNameEndsInTheIndexSuffix) {
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        std::vector<std::string> files;  // regular files in the vms folder
        int32_t index;
        std::string chosen;  // empty: no folder qualifies
    };
    // A negative index brings its own sign: for -4 the suffix is --4, so box--4 qualifies and
    // box-4 does not, and likewise at INT_MIN. For index 1, box-11 ends in 11 and not in -1.
    const Case cases[] = {
        {"main-0 against -0, which is no longer than the suffix", {"-0", "main-0"}, {}, 0, "main-0"},
        {"-0 alone", {"-0"}, {}, 0, ""},
        {"box-1 against box-11, which ends in 11", {"box-11", "box-1"}, {}, 1, "box-1"},
        {"box-11 alone", {"box-11"}, {}, 1, ""},
        {"a regular file named like the folder", {}, {"box-1"}, 1, ""},
        {"index -4 against box-4", {"box-4"}, {}, -4, ""},
        {"index -4 against box--4 and box-4", {"box-4", "box--4"}, {}, -4, "box--4"},
        {"the smallest index", {"box-2147483648", "box--2147483648"}, {}, INT_MIN, "box--2147483648"},
        {"the suffix inside the name", {"box-1.old", "box-1-2"}, {}, 1, ""},
        {"an empty vms folder", {}, {}, 0, ""},
    };
    for (const Case& c : cases) {
        InstallDir dir;
        for (const std::string& folder : c.folders) dir.add_folder(folder, config_naming(folder));
        for (const std::string& file : c.files) dir.write_file(L"vms\\" + widen(file), config_naming(file));
        // Made after the folder is written, so only the resolution below is recorded.
        RecordedCalls calls;
        EXPECT_EQ(resolve(dir, c.index), c.chosen.empty() ? "" : "ginstance-" + c.chosen) << c.what;
        // Exactly one open is allowed, of the .vexa file named like its folder, and none if no
        // folder qualifies: candidates are judged by name before a file is touched.
        std::vector<std::wstring> expected_opened;
        if (!c.chosen.empty()) {
            std::wstring folder = widen(c.chosen);
            expected_opened.push_back(dir.path() + L"\\vms\\" + folder + L"\\" + folder + L".vexa");
        }
        EXPECT_EQ(opened, expected_opened) << c.what;
    }
}

TEST(Resolution, OfTwoQualifyingFoldersTheOneListedFirstWins) {
    InstallDir dir;
    for (const char* folder : {"alpha-3", "beta-3", "gamma-3"}) dir.add_folder(folder, config_naming(folder));
    // The order of a listing is up to the file system, so the test asks for it instead of assuming
    // the alphabet.
    std::string first = first_listed(dir.path() + L"\\vms", {"alpha-3", "beta-3", "gamma-3"});
    ASSERT_FALSE(first.empty());
    RecordedCalls calls;
    EXPECT_EQ(resolve(dir, 3), "ginstance-" + first);
    // The other two configurations are not even opened.
    EXPECT_EQ(opened.size(), 1u);
}

TEST(Resolution, TheFirstCompleteKeyLineOfTheConfigurationDecides) {
    struct Case {
        const char* what;
        std::string config;
        std::string name;
    };
    // The name runs from the marker to the next quote or else to the line feed, which is why the
    // CRLF case keeps its \r. In the straddling case the key line starts at 1000 and the marker at
    // 1022, so the chunk boundary at 1024 cuts the marker after two letters. The 2500 spaces of
    // the wide line exceed two chunks, 2048 bytes, so a line has to be gathered over several
    // reads.
    const Case cases[] = {
        {"key, colon and quoted value", "{\n  \"index\": 2,\n  \"instance_name\": \"ginstance-2\",\n}\n",
         "ginstance-2"},
        {"no closing quote in a CRLF file", "{\r\n  \"instance_name\": \"ginstance-2\r\n}\r\n",
         "ginstance-2\r"},
        {"the key in another case",
         "\"Instance_name\": \"ginstance-2\"\n\"INSTANCE_NAME\": \"ginstance-3\"\n", ""},
        {"a key line with no final line feed", "{\n  \"instance_name\": \"ginstance-2\"", ""},
        {"two key lines", "\"instance_name\": \"ginstance-2\"\n\"instance_name\": \"ginstance-3\"\n",
         "ginstance-2"},
        {"a key line without the marker stops the scan",
         "\"instance_name\": \"box-2\"\n\"instance_name\": \"ginstance-3\"\n", ""},
        {"the marker is looked for from the key on", "\"ginstance-1\": \"instance_name\" = ginstance-2\n",
         "ginstance-2"},
        {"a key line beyond the first chunk", filler_lines(3000) + "\"instance_name\": \"ginstance-far\"\n",
         "ginstance-far"},
        {"a key line straddling the first chunk boundary",
         filler_lines(1000) + "    \"instance_name\": \"ginstance-straddle\",\n", "ginstance-straddle"},
        {"a key line longer than two chunks",
         "\"instance_name\":" + std::string(2500, ' ') + "\"ginstance-wide\"\n", "ginstance-wide"},
        {"no key line at all", filler_lines(2000), ""},
        {"an empty file", "", ""},
    };
    for (const Case& c : cases) {
        InstallDir dir;
        dir.add_folder("box-2", c.config);
        EXPECT_EQ(resolve(dir, 2), c.name) << c.what;
    }
}

TEST(Resolution, ReadsTheConfigurationInChunksOf1024BytesUpToTheDecidingLine) {
    InstallDir dir;
    // The key line starts at byte 1500 and is 31 long, so it ends within the second chunk.
    dir.add_folder("box-2",
                   filler_lines(1500) + "\"instance_name\": \"ginstance-2\"\n" + filler_lines(20000));
    RecordedCalls calls;
    EXPECT_EQ(resolve(dir, 2), "ginstance-2");
    // Two reads for a file of more than 21,000 bytes: nothing is read past the chunk that holds
    // the deciding line.
    EXPECT_EQ(reads_asked, std::vector<DWORD>({1024, 1024}));
}

// Of a configuration only its first 64 KiB are read, however long it is:
// a key line that the limit cuts is not examined, one inside it decides.
TEST(Resolution, ReadsNoMoreThan64KiBOfTheConfiguration) {
    InstallDir dir;
    // 64 MiB with no line feed, of which all but the first line is a hole.
    dir.add_folder("box-2", "{\n  \"instance_name\": \"ginstance-2\"");
    HANDLE file = CreateFileW((dir.path() + L"\\vms\\box-2\\box-2.vexa").c_str(), GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LONG high = 0;
    SetFilePointer(file, 64 << 20, &high, FILE_BEGIN);
    ASSERT_TRUE(SetEndOfFile(file));
    CloseHandle(file);
    dir.add_folder("box-3",
                   filler_lines(60000) + "\"instance_name\": \"ginstance-3\"\n" + filler_lines(200000));

    struct Case {
        int32_t index;
        std::string name;
        bool unfinished_key_line;
    };
    for (const Case& c : {Case{2, "", true}, Case{3, "ginstance-3", false}}) {
        RecordedCalls calls;
        const InstanceResolution found = resolve_instance(dir.path().c_str(), c.index);
        EXPECT_EQ(found.name, c.name);
        EXPECT_EQ(found.unfinished_key_line, c.unfinished_key_line);
        size_t asked = 0;
        for (DWORD size : reads_asked) asked += size;
        EXPECT_LE(asked, 64u * 1024) << "index " << c.index;
    }
}

// A configuration that is a pipe whose writer never writes: the list and
// the explanation of a connect return at once, as for no configuration,
// without reading it.
constexpr const wchar_t* kSilentPipe = L"\\\\.\\pipe\\vesperline-silent-config";
std::wstring silent_pipe_config;

HANDLE WINAPI silent_pipe_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                      DWORD disposition, DWORD attributes, HANDLE template_file) {
    if (path == silent_pipe_config)
        return kSystemOsCalls.create_file(kSilentPipe, access, share, security, OPEN_EXISTING, attributes,
                                          template_file);
    return kSystemOsCalls.create_file(path, access, share, security, disposition, attributes, template_file);
}

TEST(Resolution, AConfigurationThatIsAPipeIsNeverRead) {
    InstallDir dir;
    dir.add_folder("box-1", config_naming("box-1"));
    dir.add_folder("box-2", config_naming("box-2"));
    silent_pipe_config = dir.path() + L"\\vms\\box-2\\box-2.vexa";
    HANDLE server = CreateNamedPipeW(kSilentPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096,
                                     4096, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    os.create_file = silent_pipe_create_file;
    int32_t result = -1, count = 0;
    vexa_instance instances[2] = {};
    vexa_connect_check check = {};
    std::promise<void> done;
    std::thread surveying([&] {
        result = vexa_list_instances(dir.path().c_str(), 300, instances, 2, &count);
        vexa_explain_connect(dir.path().c_str(), 2, 300, &check);
        done.set_value();
    });
    const bool returned = done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A read still waiting on the pipe fails once its server goes.
    CloseHandle(server);
    surveying.join();
    os = kSystemOsCalls;
    ASSERT_TRUE(returned) << "the survey waited on the pipe";
    EXPECT_EQ(result, RESULT_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(instances[0].name), "ginstance-box-1");
    EXPECT_EQ(std::string(instances[1].name), "");
    EXPECT_EQ(check.step, VEXA_CONNECT_NO_CONFIG);
}

// Listing an install directory lists its vms folder once, however many
// instance folders it holds, and opens each configuration once.
TEST(Resolution, ListingInstancesListsTheVmsFolderOnce) {
    InstallDir dir;
    constexpr int kFolders = 1000;
    for (int i = 0; i < kFolders; ++i)
        CreateDirectoryW((dir.path() + L"\\vms\\box-" + std::to_wstring(i)).c_str(), nullptr);
    std::vector<vexa_instance> instances(kFolders);
    int32_t count = 0;
    RecordedCalls calls;
    ASSERT_EQ(vexa_list_instances(dir.path().c_str(), 300, instances.data(), kFolders, &count), RESULT_OK);
    EXPECT_EQ(count, kFolders);
    EXPECT_EQ(instances[kFolders - 1].index, kFolders - 1);
    // Each folder, ".", ".." and the end of the listing.
    EXPECT_LE(listing_steps, static_cast<size_t>(kFolders + 3));
    EXPECT_EQ(opened.size(), static_cast<size_t>(kFolders));
}

TEST(Resolution, FailsWithAnEmptyNameWhenAFolderOrFileIsMissing) {
    InstallDir no_vms;
    RemoveDirectoryW((no_vms.path() + L"\\vms").c_str());
    InstallDir no_config;
    // This folder does qualify, so the failure has to come from the missing configuration.
    CreateDirectoryW((no_config.path() + L"\\vms\\box-2").c_str(), nullptr);
    // Three near misses: the right name with another extension, the right extension with another
    // name, and the right file one level too high.
    no_config.write_file(L"vms\\box-2\\box-2.txt", config_naming("box-2"));
    no_config.write_file(L"vms\\box-2\\main.vexa", config_naming("main"));
    no_config.write_file(L"vms\\box-2.vexa", config_naming("outer"));

    EXPECT_EQ(resolve(no_vms, 2), "");
    EXPECT_EQ(resolve(no_config, 2), "");
    EXPECT_EQ(resolve_instance_name(long_install_path().c_str(), 2), "");
}

TEST(Resolution, AnInstallPathOfThousandsOfCharactersFailsTheConnect) {
    std::wstring path = long_install_path();
    // A connect gives 0 when it fails; handles are above 0.
    EXPECT_EQ(vexa_connect(path.c_str(), 0), 0);
}

// Runs in a process of its own, so that everything written to its two streams can be compared with
// nothing.
CHILD_CASE(resolve_failures) {
    InstallDir dir;
    dir.add_folder("box-1", "\"instance_name\": \"box\"\n");
    CreateDirectoryW((dir.path() + L"\\vms\\box-2").c_str(), nullptr);
    dir.add_folder("box-3", "\"instance_name\": \"ginstance-3\"");
    std::wstring long_path = long_install_path();
    // One way to fail each: no folder for 0, a key line without the marker for 1, no configuration
    // file for 2, and a key line without a line feed for 3.
    for (int32_t index : {0, 1, 2, 3}) {
        CHILD_CHECK(resolve(dir, index).empty());
        CHILD_CHECK(vexa_connect(dir.path().c_str(), index) == 0);
    }
    CHILD_CHECK(vexa_connect(long_path.c_str(), 0) == 0);
    // One that resolves, so that silence is checked on success too, and the empty names above are
    // not due to a setup in which nothing resolves.
    dir.add_folder("box-4", config_naming("box-4"));
    CHILD_CHECK(resolve(dir, 4) == "ginstance-box-4");
    return 0;
}

// Expects the exit code 0, which the case returns when its checks hold, and both streams empty.
TEST(Resolution, PrintsNothingOnEitherStream) { expect_child_ends("resolve_failures", {0u, "", ""}); }

// What each step of resolution found, as vexa explains a failed connect.
TEST(Resolution, ReportsWhatEachStepFound) {
    struct Case {
        const char* what;
        const char* config;    // of vms\box-2; null: no such file
        const wchar_t* below;  // the install path below the folder made
        // In the order of the steps. Unfinished and decided do not go together: a key line cut off
        // by the end of the file decides nothing.
        bool listed, found, opened, unfinished, decided;
        const char* name;
    };
    // Decided does not mean named: the first key line without the marker ends the search with an
    // empty name, while a file with no key line leaves it undecided.
    const Case cases[] = {
        {"no vms folder", "", L"\\elsewhere", false, false, false, false, false, ""},
        {"no configuration file", nullptr, L"", true, true, false, false, false, ""},
        {"key line without a final line feed", "x\n\"instance_name\": \"ginstance-2\"", L"", true, true, true,
         true, false, ""},
        {"first key line without the marker",
         "\"instance_name\": \"box\"\n\"instance_name\": \"ginstance-2\"\n", L"", true, true, true, false,
         true, ""},
        {"no key line", "\"name\": \"ginstance-2\"\n", L"", true, true, true, false, false, ""},
        {"resolved", "\"instance_name\": \"ginstance-2\"\n", L"", true, true, true, false, true,
         "ginstance-2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallDir dir;
        dir.add_folder("box-2", c.config ? c.config : "");
        // The folder is made with a file in it, so for the case without one the file is taken away
        // again and the folder stays.
        if (!c.config) {
            ASSERT_TRUE(DeleteFileW((dir.path() + L"\\vms\\box-2\\box-2.vexa").c_str()));
        }
        const std::wstring install = dir.path() + c.below;
        InstanceResolution found = resolve_instance(install.c_str(), 2);
        // The path that was looked in is told even when it could not be listed, so that a message
        // can name it.
        EXPECT_EQ(found.vms_path, install + L"\\vms\\");
        EXPECT_EQ(found.vms_listed, c.listed);
        EXPECT_EQ(found.folder, c.found ? L"box-2" : L"");
        EXPECT_EQ(found.config_path, c.found ? install + L"\\vms\\box-2\\box-2.vexa" : L"");
        EXPECT_EQ(found.config_opened, c.opened);
        EXPECT_EQ(found.unfinished_key_line, c.unfinished);
        EXPECT_EQ(found.decided, c.decided);
        EXPECT_EQ(found.name, c.name);
        // The short form has to agree with the detailed one on each case.
        EXPECT_EQ(resolve_instance_name(install.c_str(), 2), c.name);
    }
}

// A machine that has made many instances: the instance's folder among 10,000
// entries of the vms folder. The figures are printed, not checked. (Under
// Wine, making the entries takes most of the test's time: each new name is
// looked for in the folder first.)
TEST(Resolution, FindsTheInstanceAmongTenThousandEntries) {
    InstallDir dir;
    // The closing x keeps these names from ending in an index, so none qualifies for 7 or 8. With
    // the one instance they make 10,000 entries.
    for (int i = 0; i < 9999; ++i)
        CreateDirectoryW((dir.path() + L"\\vms\\app-" + std::to_wstring(i) + L"x").c_str(), nullptr);
    const std::string name = testing_support::unique_instance_name("many");
    dir.add_instance(7, name);
    // Served before the connect below, which needs something to answer it.
    vesperline::fake::FakeEmulator::instance().serve(name, vesperline::fake::Script());

    double start = now_ms();
    // No name ends in -8, so the whole listing has to be gone through: the longest search.
    EXPECT_EQ(resolve(dir, 8), "");
    double miss_ms = now_ms() - start;
    start = now_ms();
    int32_t handle = vexa_connect(dir.path().c_str(), 7);
    double connect_ms = now_ms() - start;
    EXPECT_GT(handle, 0);
    start = now_ms();
    // A second connect gives the handle already there.
    EXPECT_EQ(vexa_connect(dir.path().c_str(), 7), handle);
    double again_ms = now_ms() - start;
    vexa_disconnect(handle);
    std::printf(
        "[ figure   ] 10,000 entries in vms: connect %.1f ms, connect to the connected instance %.1f ms, "
        "a missing index %.1f ms\n",
        connect_ms, again_ms, miss_ms);
}

// Install paths that name no install directory as a careless caller writes
// them: devices, a bare separator, a drive's root, the local device
// namespace, a server that is not there, text that is not UTF-16. Each is a
// failed connect (0, and nothing printed) and a vms folder that cannot be
// listed, at once.
TEST(Resolution, InstallPathsThatNameNoInstallDirectoryFailEveryCallThatTakesOne) {
    const std::wstring paths[] = {
        L"",
        L"CON",
        L"NUL",
        L"\\\\.\\",
        L"\\\\.\\NUL",
        L"\\\\?\\",
        L"\\",
        L"C:",
        L"Z:\\",
        L"\\\\?\\C:\\",
        L"..\\..\\..",
        std::wstring(1, wchar_t(0xD800)),
        std::wstring(L"a") + wchar_t(0xDC00) + L"b",
    };
    for (const std::wstring& path : paths) {
        // Shown as numbers, since the lone surrogates among the paths are not text that could be
        // printed.
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(path.begin(), path.end())));
        const double start = now_ms();
        EXPECT_EQ(vexa_connect(path.c_str(), 0), 0);
        EXPECT_EQ(vexa_open(path.c_str(), 0), 0);
        vexa_connect_check check{};
        EXPECT_EQ(vexa_explain_connect(path.c_str(), 0, 100, &check), RESULT_OK);
        EXPECT_EQ(check.step, VEXA_CONNECT_NO_VMS_FOLDER);
        // Starts at -1, so the 0 expected below must have been written by the call although it
        // failed.
        int32_t count = -1;
        EXPECT_EQ(vexa_list_instances(path.c_str(), 100, nullptr, 0, &count), RESULT_NO_CONNECTION);
        EXPECT_EQ(count, 0);
        // One bound for the four calls on a path together, so a path that names a missing server
        // cannot stall them for long.
        EXPECT_LT(now_ms() - start, 10000);
    }
}

// The same install directory written with a trailing separator, with doubled
// separators, in the \\?\ form, and relative to the current folder resolves
// alike.
TEST(Resolution, AnInstallDirectoryWrittenAnotherWayResolvesAlike) {
    InstallDir dir;
    dir.add_folder("box-0", config_naming("box-0"));
    // The current folder belongs to the whole process, so it is kept here and put back at the end
    // for the tests that follow.
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    // Splits the path at its last separator: the parent becomes the current folder and the rest is
    // the relative name.
    const std::wstring parent = dir.path().substr(0, dir.path().rfind(L'\\'));
    SetCurrentDirectoryW(parent.c_str());
    const std::wstring relative = dir.path().substr(dir.path().rfind(L'\\') + 1);
    for (const std::wstring& path : {dir.path() + L"\\", dir.path() + L"\\\\", L"\\\\?\\" + dir.path(),
                                     relative, L".\\" + relative + L"\\"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(path.begin(), path.end())));
        EXPECT_EQ(resolve_instance_name(path.c_str(), 0), "ginstance-box-0");
    }
    SetCurrentDirectoryW(current);
}
