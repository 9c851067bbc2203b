// The library's own survey of an install directory: why a connect to an
// instance would fail, step by step, and the instances it holds with whether
// their services answer.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "connected_instance.h"
#include "support.h"

using namespace device_testing;
using testing_support::InstallDir;
using testing_support::widen;

namespace {

// Setting step to -1 keeps an answer that never wrote it from reading as step 0. A failed call is
// recorded with EXPECT, since gtest's ASSERT macros need a function returning void, and the struct
// still comes back.
std::unique_ptr<vexa_connect_check> explained(const std::wstring& install, int32_t index) {
    auto check = std::make_unique<vexa_connect_check>();
    check->step = -1;
    EXPECT_EQ(vexa_explain_connect(install.c_str(), index, 500, check.get()), RESULT_OK);
    return check;
}

}  // namespace

TEST(ExplainConnect, EachFailingStepIsNamedWithItsPath) {
    InstallDir dir;
    const std::wstring& root = dir.path();
    const std::string served = testing_support::unique_instance_name("explain");
    const std::string silent = testing_support::unique_instance_name("explain_silent");
    const std::string no_shell = testing_support::unique_instance_name("explain_no_shell");
    FakeEmulator::instance().serve(served, Script());
    FakeEmulator::instance().serve(no_shell, Script(), true, false);
    dir.add_instance(0, served);
    // This name is written to a configuration but never served, so the check gets past the name
    // and stops at the renderer.
    dir.add_instance(1, silent);
    dir.add_folder("box-2", "{\n  \"name\": \"x\"\n}\n");
    // The text ends right after the closing quote, with neither comma nor newline, which is what
    // makes the line unfinished although a whole name can be seen in it.
    dir.add_folder("box-3", "{\n  \"instance_name\": \"ginstance-last\"");
    // This line is complete, but its value does not begin with "ginstance".
    dir.add_folder("box-4", "{\n  \"instance_name\": \"emulator-4\",\n}\n");
    // Made directly because add_folder would also write box-5.vexa, and this row needs a folder
    // without one.
    CreateDirectoryW((root + L"\\vms\\box-5").c_str(), nullptr);
    dir.add_instance(6, no_shell);
    InstallDir no_vms(false);
    // InstallDir creates vms every time, so it is taken away again here. RemoveDirectoryW works
    // only on an empty folder, which holds as no instance was added.
    RemoveDirectoryW((no_vms.path() + L"\\vms").c_str());

    struct Case {
        std::wstring install;
        int32_t index;
        int32_t step, reason;
        std::wstring path;
        std::string name;
    };
    const std::wstring vms = root + L"\\vms";
    // The expected path follows how far the check got: the vms folder when it or the indexed
    // folder is absent, the .vexa file when that yields no name, and the instance's own folder
    // once a name was read. The name stays empty up to that point, so index 4 expects "" even
    // though its file holds a value.
    const Case cases[] = {
        {no_vms.path(), 0, VEXA_CONNECT_NO_VMS_FOLDER, 0, no_vms.path() + L"\\vms", ""},
        {root, 9, VEXA_CONNECT_NO_FOLDER, 0, vms, ""},
        {root, 5, VEXA_CONNECT_NO_CONFIG, 0, vms + L"\\box-5\\box-5.vexa", ""},
        {root, 2, VEXA_CONNECT_NO_NAME, VEXA_NAME_NO_LINE, vms + L"\\box-2\\box-2.vexa", ""},
        {root, 3, VEXA_CONNECT_NO_NAME, VEXA_NAME_UNFINISHED_LINE, vms + L"\\box-3\\box-3.vexa", ""},
        {root, 4, VEXA_CONNECT_NO_NAME, VEXA_NAME_NOT_GINSTANCE, vms + L"\\box-4\\box-4.vexa", ""},
        {root, 1, VEXA_CONNECT_NO_RENDERER, 0, vms + L"\\box-1", silent},
        {root, 6, VEXA_CONNECT_NO_SHELL, 0, vms + L"\\box-6", no_shell},
        {root, 0, VEXA_CONNECT_ANSWERS, 0, vms + L"\\box-0", served},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << ", step " << c.step);
        const auto check = explained(c.install, c.index);
        EXPECT_EQ(check->step, c.step);
        EXPECT_EQ(check->reason, c.reason);
        EXPECT_EQ(std::wstring(check->path), c.path);
        EXPECT_EQ(std::string(check->name), c.name);
    }
    // The display size is checked for the instance that answers; 540x960 is what a default Script
    // reports.
    const auto answered = explained(root, 0);
    EXPECT_EQ(answered->display_width, 540);
    EXPECT_EQ(answered->display_height, 960);
    // Nothing was connected: a connect now runs its daily step and gets a new handle.
    vexa_connect_check check{};
    EXPECT_EQ(vexa_explain_connect(nullptr, 0, 0, &check), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_explain_connect(root.c_str(), 0, 0, nullptr), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_explain_connect(root.c_str(), 0, -1, &check), RESULT_INVALID_ARGUMENT);
}

TEST(ExplainConnect, ASectionHeldSmallerThanTheDisplayNeedsIsNamed) {
    ConnectedInstance device("explain_grown");
    // The connection has to stay open for the rest of the test, as it is what holds the section at
    // its first size.
    ASSERT_GT(device.handle, 0);
    // The display grows after this process made the section at 540x960.
    device.update([](Script& s) {
        s.width = 1080;
        s.height = 1920;
    });
    const auto check = explained(device.install_path(), 0);
    EXPECT_EQ(check->step, VEXA_CONNECT_SECTION_HELD);
    EXPECT_EQ(std::string(check->name), device.name);
    // At four bytes a pixel the old display takes 2,073,600 bytes and the new one 8,294,400. The
    // held section is checked as a range, so it may be somewhat larger than its picture, while the
    // needed size must match exactly.
    EXPECT_GE(check->section_bytes, 540u * 960u * 4u);
    EXPECT_LT(check->section_bytes, 1080u * 1920u * 4u);
    EXPECT_EQ(check->needed_bytes, 1080u * 1920u * 4u);
}

TEST(ListInstances, EveryIndexedFolderInOrderWithWhetherItsServicesAnswer) {
    InstallDir dir;
    const std::string running = testing_support::unique_instance_name("list_running");
    const std::string stopped = testing_support::unique_instance_name("list_stopped");
    FakeEmulator::instance().serve(running, Script());
    // Index 3 is added before index 0, so the order expected below cannot come from the order of
    // creation.
    dir.add_instance(3, stopped);
    dir.add_instance(0, running);
    // A folder whose configuration gives no instance name is still listed, with an empty name.
    dir.add_folder("box-7", "{\n  \"name\": \"x\"\n}\n");
    // Neither of the next two entries may be counted: "notes" has no index, and "file-1" has one
    // but is a file.
    CreateDirectoryW((dir.path() + L"\\vms\\notes").c_str(), nullptr);
    dir.write_file(L"vms\\file-1", "not a folder");

    int32_t count = -1;
    // A null array with room for 0 asks for the count alone.
    ASSERT_EQ(vexa_list_instances(dir.path().c_str(), 500, nullptr, 0, &count), RESULT_OK);
    EXPECT_EQ(count, 3);
    std::vector<vexa_instance> found(4);
    ASSERT_EQ(vexa_list_instances(dir.path().c_str(), 500, found.data(), 4, &count), RESULT_OK);
    ASSERT_EQ(count, 3);
    const std::wstring vms = dir.path() + L"\\vms\\";
    EXPECT_EQ(found[0].index, 0);
    EXPECT_EQ(std::wstring(found[0].folder), vms + L"box-0");
    EXPECT_EQ(std::string(found[0].name), running);
    EXPECT_EQ(found[0].renderer_answers, 1);
    EXPECT_EQ(found[0].shell_answers, 1);
    EXPECT_EQ(found[0].display_width, 540);
    EXPECT_EQ(found[1].index, 3);
    EXPECT_EQ(std::string(found[1].name), stopped);
    EXPECT_EQ(found[1].renderer_answers, 0);
    EXPECT_EQ(found[1].shell_answers, 0);
    EXPECT_EQ(found[2].index, 7);
    EXPECT_EQ(std::string(found[2].name), "");
    // A smaller room holds the first ones and still counts all.
    vexa_instance one{};
    // With room for one of three, the entry kept is the lowest index and count still says 3, so a
    // caller can tell that its array was too small.
    ASSERT_EQ(vexa_list_instances(dir.path().c_str(), 500, &one, 1, &count), RESULT_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(one.index, 0);

    InstallDir no_vms(false);
    RemoveDirectoryW((no_vms.path() + L"\\vms").c_str());
    // The count must be set back to 0 here, as it still holds 3 from the call before.
    EXPECT_EQ(vexa_list_instances(no_vms.path().c_str(), 0, nullptr, 0, &count), RESULT_NO_CONNECTION);
    EXPECT_EQ(count, 0);
    // A null array is refused as soon as it claims room, unlike the null array with room 0 above.
    EXPECT_EQ(vexa_list_instances(dir.path().c_str(), 0, nullptr, 1, &count), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_list_instances(dir.path().c_str(), 0, nullptr, -1, &count), RESULT_INVALID_ARGUMENT);
    EXPECT_EQ(vexa_list_instances(dir.path().c_str(), 0, nullptr, 0, nullptr), RESULT_INVALID_ARGUMENT);
}

// A service that gives no answer in time is asked once: the status checks
// after it, for a few seconds, take it as silent at once and leave no more
// late calls; once its late probe has come back, it is asked again.
TEST(ListInstances, AServiceThatDidNotAnswerInTimeIsNotAskedAgainForAWhile) {
    InstallDir dir;
    const std::string hung = testing_support::unique_instance_name("list_hung");
    const std::string running = testing_support::unique_instance_name("list_beside_hung");
    testing_support::Gate gate;
    Script held;
    held.observer = gate.observer(every_call());
    FakeEmulator::instance().serve(hung, held);
    FakeEmulator::instance().serve(running, Script());
    dir.add_instance(0, hung);
    dir.add_instance(1, running);
    gate.close();

    std::vector<vexa_instance> found(2);
    int32_t count = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(vexa_list_instances(dir.path().c_str(), 100, found.data(), 2, &count), RESULT_OK);
        EXPECT_EQ(found[0].renderer_answers + found[0].shell_answers, 0);
        EXPECT_EQ(found[1].renderer_answers + found[1].shell_answers, 2);
        EXPECT_EQ(explained(dir.path(), 0)->step, VEXA_CONNECT_NO_RENDERER);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // One probe of each service, however many checks came after it.
    EXPECT_EQ(FakeEmulator::instance().requests(hung).size(), 2u);
    EXPECT_NE(err.find("vexa_list_instances timed out after 100 ms\n"), std::string::npos) << err;
    EXPECT_NE(err.find("vexa_explain_connect: the renderer service of " + hung + " did not answer in time "),
              std::string::npos)
        << err;

    gate.let_through();
    ASSERT_EQ(vexa_list_instances(dir.path().c_str(), 100, found.data(), 2, &count), RESULT_OK);
    EXPECT_EQ(found[0].renderer_answers + found[0].shell_answers, 2);
}

namespace {

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string bytes(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, nullptr,
                        nullptr);
    return bytes;
}

// The sentence for `check` written into a buffer of `size` bytes, followed by
// guard bytes that must stay as they were.
std::string failure_text(const std::wstring& install, int32_t index, const vexa_connect_check& check,
                         int32_t size, int32_t expected = RESULT_OK) {
    std::vector<char> text(static_cast<size_t>(size) + 16, '#');
    EXPECT_EQ(vexa_connect_failure_text(install.c_str(), index, &check, text.data(), size), expected);
    EXPECT_EQ(std::string(text.end() - 16, text.end()), std::string(16, '#'));
    return std::string(text.data(), strnlen(text.data(), text.size()));
}

}  // namespace

TEST(ConnectFailureText, TheSentenceOfACheckIsUtf8AndCutBetweenCharactersWithinTheBuffer) {
    InstallDir dir;
    const std::wstring install = dir.path() + L"\\\u00e9mu";
    ASSERT_TRUE(CreateDirectoryW(install.c_str(), nullptr));
    const auto check = explained(install, 0);
    ASSERT_EQ(check->step, VEXA_CONNECT_NO_VMS_FOLDER);
    const std::string before = "no vms folder in " + utf8(dir.path()) + "\\";
    const std::string whole = before + "\xc3\xa9mu: it is not an emulator install directory";
    EXPECT_EQ(failure_text(install, 0, *check, VEXA_CONNECT_TEXT_BYTES), whole);
    EXPECT_EQ(failure_text(install, 0, *check, static_cast<int32_t>(whole.size()) + 1), whole);
    // Room for the e-acute's first byte only: the cut goes before it.
    const int32_t to_accent = static_cast<int32_t>(before.size());
    EXPECT_EQ(failure_text(install, 0, *check, to_accent + 2), before);
    EXPECT_EQ(failure_text(install, 0, *check, to_accent + 3), before + "\xc3\xa9");
    EXPECT_EQ(failure_text(install, 0, *check, 1), "");
}

TEST(ConnectFailureText, TheChecksTextsAreReadNoFurtherThanTheirRoom) {
    // A check of the caller's own, its texts filled to the end with no terminating zero.
    auto check = std::make_unique<vexa_connect_check>();
    check->step = VEXA_CONNECT_NO_RENDERER;
    std::fill(std::begin(check->path), std::end(check->path), L'p');
    std::fill(std::begin(check->name), std::end(check->name), 'n');
    check->display_width = 0x41414141;
    const std::string path(VEXA_PATH_CHARS, 'p'), name(VEXA_NAME_CHARS, 'n');
    EXPECT_EQ(failure_text(L"C:\\emu", 2, *check, VEXA_CONNECT_TEXT_BYTES),
              "instance 2 (" + path + ", named " + name +
                  ") does not answer: its services are not running; start the emulator and try again");
}

TEST(ConnectFailureText, ArgumentsItCannotUseAreRefusedAndNothingIsWritten) {
    vexa_connect_check check{};
    check.step = VEXA_CONNECT_NO_FOLDER;
    std::vector<char> text(64, '#');
    struct Case {
        const char* what;
        const wchar_t* install;
        const vexa_connect_check* check;
        char* text;
        int32_t size;
    };
    const Case cases[] = {
        {"a null path", nullptr, &check, text.data(), 32},
        {"a null check", L"C:\\emu", nullptr, text.data(), 32},
        {"a null text", L"C:\\emu", &check, nullptr, 32},
        {"a size of 0", L"C:\\emu", &check, text.data(), 0},
        {"a negative size", L"C:\\emu", &check, text.data(), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vexa_connect_failure_text(c.install, 0, c.check, c.text, c.size), RESULT_INVALID_ARGUMENT);
        EXPECT_EQ(vexa_last_failure(nullptr, 0), VEXA_FAILURE_ARGUMENTS);
        EXPECT_EQ(std::string(text.begin(), text.end()), std::string(64, '#'));
    }
    struct Unknown {
        int32_t step, reason;
    };
    for (const Unknown& u : {Unknown{-1, 0}, Unknown{99, 0}, Unknown{VEXA_CONNECT_NO_NAME, 0}}) {
        SCOPED_TRACE(u.step);
        check.step = u.step;
        check.reason = u.reason;
        EXPECT_EQ(failure_text(L"C:\\emu", 0, check, 32, RESULT_INVALID_ARGUMENT), std::string(48, '#'));
    }
}
