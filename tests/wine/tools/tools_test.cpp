// vexa driving vexa-sim through the built DLL, each run a process of its own:
// the frames it writes, decoded, and its messages and exit codes.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"
#include "support.h"

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include "stb_image.h"

using testing_support::ChildResult;
using testing_support::InstallDir;
using testing_support::read_file_bytes;
using tools_testing::program;
using tools_testing::run_program;
using tools_testing::Simulator;

namespace {

// The simulator's markers, as red, green, blue.
struct Rgb {
    int red, green, blue;
    bool operator==(const Rgb& other) const {
        return red == other.red && green == other.green && blue == other.blue;
    }
    bool operator!=(const Rgb& other) const { return !(*this == other); }
};
const Rgb kPressed = {255, 0, 0};
const Rgb kReleased = {0, 255, 0};
const Rgb kPressedReadAsRgba = {0, 0, 255};
const Rgb kWhite = {255, 255, 255};
constexpr int kWidth = 540, kHeight = 960;

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // (-1, -1, -1) outside the image.
    Rgb at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

Image decode_png(const std::wstring& path) {
    std::string bytes = read_file_bytes(path);
    Image image;
    int channels = 0;
    unsigned char* pixels =
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()), &image.width, &image.height, &channels, 3);
    if (!pixels) return Image{};
    image.rgb.assign(pixels, pixels + static_cast<size_t>(image.width) * image.height * 3);
    stbi_image_free(pixels);
    return image;
}

std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

// The centre of a marker and points well inside its disc.
void expect_marker(const Image& image, int x, int y, Rgb colour) {
    for (auto [dx, dy] : {std::pair{0, 0}, {6, 0}, {-6, 0}, {0, 6}, {0, -6}}) {
        EXPECT_EQ(image.at(x + dx, y + dy), colour) << "at " << x + dx << "," << y + dy;
    }
}

// vexa with --install DIR.
ChildResult vexa(const InstallDir& dir, std::vector<std::wstring> args,
                 const std::wstring& exe = program(L"vexa.exe")) {
    args.insert(args.begin(), {L"--install", dir.path()});
    return run_program(exe, args);
}

class TapOnATurnedDisplay : public testing::TestWithParam<int> {};

TEST_P(TapOnATurnedDisplay, LeavesTheMarkersWhereTheUserPointed) {
    InstallDir dir;
    Simulator sim(dir, {L"--rotation", std::to_wstring(GetParam()), L"--size", L"540x960"});
    ASSERT_TRUE(sim.ready()) << sim.log();

    EXPECT_EQ(vexa(dir, {L"tap", L"100", L"300"}).exit_code, 0u);
    EXPECT_EQ(vexa(dir, {L"finger", L"down", L"2", L"400", L"700"}).exit_code, 0u);
    ChildResult capture = vexa(dir, {L"capture", L"-o", dir.path() + L"\\frame.png"});
    ASSERT_EQ(capture.exit_code, 0u) << capture.err;

    Image frame = decode_png(dir.path() + L"\\frame.png");
    ASSERT_EQ(frame.width, kWidth);
    ASSERT_EQ(frame.height, kHeight);
    expect_marker(frame, 100, 300, kReleased);
    expect_marker(frame, 400, 700, kPressed);
    EXPECT_NE(frame.at(140, 300), kReleased) << "the marker is a small disc";
    std::string log = sim.log();
    EXPECT_NE(log.find("instance 0: touch down at 100,300 on display 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("instance 0: finger 2 down at 400,700 on display 0\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Rotations, TapOnATurnedDisplay, testing::Values(0, 90, 270),
                         [](const testing::TestParamInfo<int>& info) {
                             return "by" + std::to_string(info.param);
                         });

// One simulator, unturned, for the tests that need any running instance.
class AgainstARunningSimulator : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new InstallDir;
        sim_ = new Simulator(*dir_, {});
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(sim_->ready()) << sim_->log(); }

    static InstallDir* dir_;
    static Simulator* sim_;
};
InstallDir* AgainstARunningSimulator::dir_ = nullptr;
Simulator* AgainstARunningSimulator::sim_ = nullptr;

// White appears only in the text panel's glyphs and the markers' rings.
std::vector<bool> counter_glyphs(const Image& image) {
    std::vector<bool> white;
    for (int y = 8; y < 40; ++y)
        for (int x = 8; x < 240; ++x) white.push_back(image.at(x, y) == kWhite);
    return white;
}

TEST_F(AgainstARunningSimulator, FrameCounterChangesBetweenTwoCaptures) {
    const std::wstring first = dir_->path() + L"\\first.png", second = dir_->path() + L"\\second.png";
    ASSERT_EQ(vexa(*dir_, {L"capture", L"-o", first}).exit_code, 0u);
    ASSERT_EQ(vexa(*dir_, {L"capture", L"-o", second}).exit_code, 0u);
    Image a = decode_png(first), b = decode_png(second);
    ASSERT_EQ(a.width, kWidth);
    ASSERT_EQ(b.width, kWidth);
    std::vector<bool> glyphs_a = counter_glyphs(a), glyphs_b = counter_glyphs(b);
    EXPECT_NE(std::count(glyphs_a.begin(), glyphs_a.end(), true), 0) << "the counter is drawn";
    EXPECT_NE(glyphs_a, glyphs_b);
}

TEST_F(AgainstARunningSimulator, AnotherPixelFormatReadsTheSameBytesInAnotherOrder) {
    ASSERT_EQ(vexa(*dir_, {L"finger", L"down", L"3", L"200", L"500"}).exit_code, 0u);
    const std::wstring path = dir_->path() + L"\\rgba.png";
    ASSERT_EQ(vexa(*dir_, {L"capture", L"-o", path, L"--pixel-format", L"rgba"}).exit_code, 0u);
    expect_marker(decode_png(path), 200, 500, kPressedReadAsRgba);
    EXPECT_EQ(vexa(*dir_, {L"finger", L"up", L"3"}).exit_code, 0u);
}

TEST_F(AgainstARunningSimulator, DisplayLookupAnswersFromTheAppTable) {
    ChildResult known = vexa(*dir_, {L"display-id", L"com.example.second"});
    EXPECT_EQ(known.exit_code, 0u);
    EXPECT_NE(known.out.find("vexa: com.example.second (index 0) is on display 1\n"), std::string::npos)
        << known.out;

    ChildResult unknown = vexa(*dir_, {L"display-id", L"no.such.app"});
    EXPECT_EQ(unknown.exit_code, 4u);
    EXPECT_NE(unknown.err.find("vexa: no display for no.such.app (index 0)"), std::string::npos)
        << unknown.err;
}

TEST_F(AgainstARunningSimulator, UnknownInstanceIndexNamesTheFolderItLookedFor) {
    ChildResult result = vexa(*dir_, {L"--index", L"3", L"tap", L"1", L"1"});
    EXPECT_EQ(result.exit_code, 3u);
    std::string expected = "vexa: no instance folder ending in -3 under " +
                           std::string(dir_->path().begin(), dir_->path().end()) + "\\vms";
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
}

TEST(Vexa, InstanceWithoutServicesIsAConnectionFailure) {
    InstallDir dir;
    dir.add_instance(0, testing_support::unique_instance_name("tools"));
    ChildResult result = vexa(dir, {L"tap", L"1", L"1"});
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_NE(result.err.find("vexa: instance 0 ("), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("does not answer: its services are not running"), std::string::npos)
        << result.err;
}

struct BadArguments {
    std::vector<std::wstring> args;
    const char* message;
};

const BadArguments kBadArguments[] = {
    {{}, "no command given"},
    {{L"frobnicate"}, "unknown command 'frobnicate'"},
    {{L"--bogus", L"tap", L"1", L"2"}, "unknown option '--bogus'"},
    {{L"tap", L"10"}, "tap needs X Y"},
    {{L"tap", L"10", L"abc"}, "Y must be a whole number, not 'abc'"},
    {{L"tap", L"10", L"99999999999"}, "Y must be a whole number, not '99999999999'"},
    {{L"tap", L"1", L"2", L"--ms", L"5"}, "--ms does not apply to tap (only to swipe)"},
    {{L"finger", L"down", L"11", L"5", L"5"}, "finger ID must be 1 to 10, not 11"},
    {{L"key", L"hold", L"4"}, "key needs down, up or press"},
    {{L"capture"}, "capture needs -o FILE.png"},
    {{L"capture", L"-o", L"a.png", L"--pixel-format", L"yuv"}, "unknown pixel format 'yuv'"},
    {{L"watch", L"-o", L"frames", L"--fps", L"0"}, "--fps must be from 1 to 120"},
    {{L"display-id"}, "display-id needs PACKAGE [INDEX]"},
};

TEST(Vexa, BadArgumentsAreUsageErrorsThatSayWhatIsWrong) {
    InstallDir dir;
    for (const BadArguments& bad : kBadArguments) {
        ChildResult result = vexa(dir, bad.args);
        SCOPED_TRACE(bad.message);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.err.rfind(std::string("vexa: ") + bad.message, 0), 0u) << result.err;
        EXPECT_NE(result.err.find("usage: vexa"), std::string::npos);
        EXPECT_EQ(result.out, "") << "nothing was connected";
    }
}

TEST(Vexa, NoInstallDirectoryIsAUsageError) {
    InstallDir dir;
    SetEnvironmentVariableW(L"VEXA_INSTALL", nullptr);
    ChildResult result = run_program(program(L"vexa.exe"), {L"tap", L"1", L"2"});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err.rfind("vexa: no install directory: pass --install DIR or set VEXA_INSTALL", 0), 0u)
        << result.err;
}

TEST(Vexa, WithoutTheDllSaysWhereToPutIt) {
    InstallDir dir;
    const std::wstring alone = dir.path() + L"\\vexa.exe";
    ASSERT_TRUE(CopyFileW(program(L"vexa.exe").c_str(), alone.c_str(), FALSE));
    ChildResult result = run_program(alone, {L"--install", dir.path(), L"tap", L"1", L"2"});
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_EQ(result.err.rfind("vexa: cannot load " VESPERLINE_DLL_NAME " (LoadLibraryW error ", 0), 0u)
        << result.err;
    EXPECT_NE(result.err.find("put it next to vexa.exe or on the PATH"), std::string::npos) << result.err;
}

TEST(VexaSim, StopEndsItAndLeavesTheInstallDirectoryAsItWas) {
    InstallDir dir;
    dir.write_file(L"keep.txt", "mine");
    {
        Simulator sim(dir, {L"--instances", L"2"});
        ASSERT_TRUE(sim.ready()) << sim.log();
        EXPECT_EQ(sim.stop(), 0u);
        EXPECT_NE(sim.log().find("vexa-sim: stopped;"), std::string::npos) << sim.log();
    }
    std::string bytes;
    EXPECT_TRUE(dir.read_file(L"keep.txt", bytes));
    EXPECT_TRUE(dir.read_file(L"vms\\sim-0\\sim-0.vexa", bytes));
    EXPECT_NE(bytes.find("\"instance_name\": \"ginstance"), std::string::npos) << bytes;
    EXPECT_TRUE(dir.read_file(L"vms\\sim-1\\sim-1.vexa", bytes));

    ChildResult again = run_program(program(L"vexa-sim.exe"), {L"--stop", L"--install", dir.path()});
    EXPECT_EQ(again.exit_code, 1u);
    EXPECT_NE(again.err.find("vexa-sim: no vexa-sim is serving"), std::string::npos) << again.err;
}

}  // namespace

// The bin folder of the build of the other bitness, from VESPERLINE_OTHER_BIN;
// empty when it is not set.
std::wstring other_bin() {
    wchar_t folder[MAX_PATH];
    DWORD length = GetEnvironmentVariableW(L"VESPERLINE_OTHER_BIN", folder, MAX_PATH);
    return length && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

DWORD binary_type(const std::wstring& exe) {
    DWORD type = 0xFFFFFFFF;
    GetBinaryTypeW(exe.c_str(), &type);
    return type;
}

// vexa of one bitness against vexa-sim of the other, each with the DLL of its
// own: a bot and its emulator need not match. The parameter says which side
// comes from the other build.
class CrossBitness : public testing::TestWithParam<bool> {};

TEST_P(CrossBitness, CaptureTapAndDisplayLookupWork) {
    const std::wstring other = other_bin();
    if (other.empty()) GTEST_SKIP() << "VESPERLINE_OTHER_BIN names no folder";
    const bool sim_from_other = GetParam();
    const std::wstring sim_exe = sim_from_other ? other + L"\\vexa-sim.exe" : program(L"vexa-sim.exe");
    const std::wstring vexa_exe = sim_from_other ? program(L"vexa.exe") : other + L"\\vexa.exe";
    ASSERT_NE(binary_type(sim_exe), binary_type(vexa_exe)) << "both programs are of one bitness";

    InstallDir dir;
    Simulator sim(dir, {}, sim_exe);
    ASSERT_TRUE(sim.ready()) << sim.log();
    ChildResult tap = vexa(dir, {L"tap", L"100", L"300"}, vexa_exe);
    EXPECT_EQ(tap.exit_code, 0u) << tap.err;
    ChildResult lookup = vexa(dir, {L"display-id", L"com.example.second"}, vexa_exe);
    EXPECT_EQ(lookup.exit_code, 0u) << lookup.err;
    ChildResult capture = vexa(dir, {L"capture", L"-o", dir.path() + L"\\frame.png"}, vexa_exe);
    ASSERT_EQ(capture.exit_code, 0u) << capture.err;

    Image frame = decode_png(dir.path() + L"\\frame.png");
    ASSERT_EQ(frame.width, kWidth);
    ASSERT_EQ(frame.height, kHeight);
    expect_marker(frame, 100, 300, kReleased);
    std::string log = sim.log();
    for (const char* line : {"instance 0: touch down at 100,300 on display 0\n",
                             "instance 0: display lookup of \"com.example.second\" index 0: display 1\n",
                             "instance 0: capture of display 0: frame 1\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    EXPECT_EQ(sim.stop(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, CrossBitness, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("SimulatorOfTheOtherBuild") : std::string("VexaOfTheOtherBuild");
});
