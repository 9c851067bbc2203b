// vexa driving vexa-sim through the built DLL, each run a process of its own:
// the frames it writes, decoded, and its messages and exit codes.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "simulator.h"
#include "support.h"
#include "tool_common.h"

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
    // Ints rather than bytes, so that the -1 given for a point outside the image differs from each
    // real channel value, 0 to 255.
    int red, green, blue;
    bool operator==(const Rgb& other) const {
        return red == other.red && green == other.green && blue == other.blue;
    }
    bool operator!=(const Rgb& other) const { return !(*this == other); }
};
// The disc of a touch that is still down; after the touch is lifted the disc is drawn in
// kReleased.
const Rgb kPressed = {255, 0, 0};
const Rgb kReleased = {0, 255, 0};
// A pressed marker with red and blue exchanged: the 255 that one byte order takes for red is taken
// for blue in the other, so (255, 0, 0) is read as (0, 0, 255).
const Rgb kPressedReadAsRgba = {0, 0, 255};
const Rgb kWhite = {255, 255, 255};
// The display size of a simulator started without --size; the size checks on its captures rely on
// it.
constexpr int kWidth = 540, kHeight = 960;

struct Image {
    int width = 0, height = 0;
    // Three bytes a pixel, row after row with no padding: width * height * 3 bytes, or none when
    // decoding failed.
    std::vector<unsigned char> rgb;
    // (-1, -1, -1) outside the image.
    Rgb at(int x, int y) const {
        // Must come before the lookup: an empty image or a point past the edge would otherwise
        // read outside rgb. The -1 channels compare unequal to the expected colours, so the check
        // fails with a readable message.
        if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
        // In an image 540 wide, the point (2, 1) is pixel 1 * 540 + 2 = 542 and starts at byte 542
        // * 3 = 1626.
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// Decodes from memory because STBI_NO_STDIO leaves out stb_image's own file reading. The final 3
// asks for red, green and blue whatever channels the file has, so a grey PNG also fits the layout
// of Image; `channels` receives the file's own count and goes unused.
Image decode_png(const std::wstring& path) {
    std::string bytes = read_file_bytes(path);
    Image image;
    int channels = 0;
    unsigned char* pixels =
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(bytes.size()), &image.width, &image.height, &channels, 3);
    // A failed decode gives a 0x0 image, so a caller's check of the width reports it and at()
    // stays within bounds.
    if (!pixels) return Image{};
    image.rgb.assign(pixels, pixels + static_cast<size_t>(image.width) * image.height * 3);
    // The pixels were copied into the vector above; the buffer belongs to stb_image's allocator
    // and has to go back through its own function.
    stbi_image_free(pixels);
    return image;
}

// GoogleTest prints both colours with this when a comparison fails; without it the message would
// show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

// The centre of a marker and points well inside its disc.
void expect_marker(const Image& image, int x, int y, Rgb colour) {
    // For a marker at 100,300 this looks at 100,300, then 106,300 and 94,300, then 100,306 and
    // 100,294. Staying six pixels from the centre keeps clear of the white ring.
    for (auto [dx, dy] : {std::pair{0, 0}, {6, 0}, {-6, 0}, {0, 6}, {0, -6}}) {
        EXPECT_EQ(image.at(x + dx, y + dy), colour) << "at " << x + dx << "," << y + dy;
    }
}

// vexa with --install DIR.
ChildResult vexa(const InstallDir& dir, std::vector<std::wstring> args,
                 const std::wstring& exe = program(L"vexa.exe")) {
    // The directory goes in front of the caller's words, so a command and its operands stay
    // together behind it. `args` is a copy, which lets a test pass the same vector again.
    args.insert(args.begin(), {L"--install", dir.path()});
    return run_program(exe, args);
}

// The parameter is the simulator's --rotation in degrees. Neither the points sent nor the points
// checked are adjusted for it, so the test passes when the turn is invisible to the user.
class TapOnATurnedDisplay : public testing::TestWithParam<int> {};

TEST_P(TapOnATurnedDisplay, LeavesTheMarkersWhereTheUserPointed) {
    // Declared before the simulator so that it is destroyed after it: the simulator's destructor
    // still needs the directory to stop the process serving it.
    InstallDir dir;
    Simulator sim(dir, {L"--rotation", std::to_wstring(GetParam()), L"--size", L"540x960"});
    ASSERT_TRUE(sim.ready()) << sim.log();

    // A tap is a touch down and up, which leaves a released marker, while the finger below is not
    // lifted and so leaves a pressed one. One capture can then check both colours.
    EXPECT_EQ(vexa(dir, {L"tap", L"100", L"300"}).exit_code, 0u);
    EXPECT_EQ(vexa(dir, {L"finger", L"down", L"2", L"400", L"700"}).exit_code, 0u);
    ChildResult capture = vexa(dir, {L"capture", L"-o", dir.path() + L"\\frame.png"});
    // Fatal, because without the file the checks below would report only follow-on failures.
    ASSERT_EQ(capture.exit_code, 0u) << capture.err;

    Image frame = decode_png(dir.path() + L"\\frame.png");
    ASSERT_EQ(frame.width, kWidth);
    ASSERT_EQ(frame.height, kHeight);
    expect_marker(frame, 100, 300, kReleased);
    expect_marker(frame, 400, 700, kPressed);
    // The point is 40 pixels to the right of the centre; a frame filled with the released colour
    // would pass expect_marker but not this.
    EXPECT_NE(frame.at(140, 300), kReleased) << "the marker is a small disc";
    std::string log = sim.log();
    // The simulator logs the points in the user's coordinates too, so the expected text is the
    // same for each rotation.
    EXPECT_NE(log.find("instance 0: touch down at 100,300 on display 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("instance 0: finger 2 down at 400,700 on display 0\n"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Rotations, TapOnATurnedDisplay, testing::Values(0, 90, 270),
                         [](const testing::TestParamInfo<int>& info) {
                             // GoogleTest wants names of letters, digits and underscores that are
                             // unique in the suite; 90 becomes by90.
                             return "by" + std::to_string(info.param);
                         });

// One simulator, unturned, for the tests that need any running instance.
class AgainstARunningSimulator : public testing::Test {
protected:
    // Runs once before the first test of the suite, so the tests share one process, its log and
    // its touches. A test that looks for new log lines notes the log's size first, and one that
    // puts a finger down lifts it again.
    static void SetUpTestSuite() {
        dir_ = new InstallDir;
        sim_ = new Simulator(*dir_, {});
    }
    static void TearDownTestSuite() {
        // The simulator goes first: its destructor stops the process that is serving the
        // directory.
        delete sim_;
        delete dir_;
    }
    // A fatal failure in SetUp keeps the test body from running, so a simulator that did not start
    // is reported with its log instead of through a failing command.
    void SetUp() override { ASSERT_TRUE(sim_->ready()) << sim_->log(); }

    // Pointers, so that the objects are made and destroyed with the suite rather than with the
    // test program.
    static InstallDir* dir_;
    static Simulator* sim_;
};
InstallDir* AgainstARunningSimulator::dir_ = nullptr;
Simulator* AgainstARunningSimulator::sim_ = nullptr;

// White appears only in the text panel's glyphs and the markers' rings.
std::vector<bool> counter_glyphs(const Image& image) {
    // One flag for each pixel of the area x 8 to 239, y 8 to 39, which is 232 * 32 = 7424 flags.
    // Keeping white or not white leaves the background behind the text out of the comparison.
    std::vector<bool> white;
    for (int y = 8; y < 40; ++y)
        for (int x = 8; x < 240; ++x) white.push_back(image.at(x, y) == kWhite);
    return white;
}

TEST_F(AgainstARunningSimulator, FrameCounterChangesBetweenTwoCaptures) {
    // Two files, so that the second capture does not replace the first before both are decoded.
    const std::wstring first = dir_->path() + L"\\first.png", second = dir_->path() + L"\\second.png";
    ASSERT_EQ(vexa(*dir_, {L"capture", L"-o", first}).exit_code, 0u);
    ASSERT_EQ(vexa(*dir_, {L"capture", L"-o", second}).exit_code, 0u);
    Image a = decode_png(first), b = decode_png(second);
    ASSERT_EQ(a.width, kWidth);
    ASSERT_EQ(b.width, kWidth);
    std::vector<bool> glyphs_a = counter_glyphs(a), glyphs_b = counter_glyphs(b);
    // Tells a counter that was not drawn, or an image too small to hold it, from a counter that
    // did not move; the comparison below could not say which.
    EXPECT_NE(std::count(glyphs_a.begin(), glyphs_a.end(), true), 0) << "the counter is drawn";
    EXPECT_NE(glyphs_a, glyphs_b);
}

TEST_F(AgainstARunningSimulator, AnotherPixelFormatReadsTheSameBytesInAnotherOrder) {
    // Put down for the marker it leaves: a held finger gives a known pure colour at a known point.
    ASSERT_EQ(vexa(*dir_, {L"finger", L"down", L"3", L"200", L"500"}).exit_code, 0u);
    const std::wstring path = dir_->path() + L"\\rgba.png";
    ASSERT_EQ(vexa(*dir_, {L"capture", L"-o", path, L"--pixel-format", L"rgba"}).exit_code, 0u);
    // The pixels are the same as in a default capture and the option changes how their bytes are
    // taken, so the red disc is expected in blue.
    expect_marker(decode_png(path), 200, 500, kPressedReadAsRgba);
    // The finger is lifted because the simulator is shared: later tests expect the log to say that
    // nothing is down on display 0.
    EXPECT_EQ(vexa(*dir_, {L"finger", L"up", L"3"}).exit_code, 0u);
}

TEST_F(AgainstARunningSimulator, DisplayLookupAnswersFromTheAppTable) {
    // The simulator was given no --apps file, so this entry comes from the table it has by itself.
    // The answer is display 1, which a lookup that fell back to display 0 would not give.
    ChildResult known = vexa(*dir_, {L"display-id", L"com.example.second"});
    EXPECT_EQ(known.exit_code, 0u);
    EXPECT_NE(known.out.find("vexa: com.example.second (index 0) is on display 1\n"), std::string::npos)
        << known.out;

    ChildResult unknown = vexa(*dir_, {L"display-id", L"no.such.app"});
    // Code 4 marks a well-formed command that could not be carried out. Bad usage gives 2, and an
    // instance that is not found or does not answer gives 3.
    EXPECT_EQ(unknown.exit_code, 4u);
    EXPECT_NE(unknown.err.find("vexa: no display for no.such.app (index 0)"), std::string::npos)
        << unknown.err;
}

TEST_F(AgainstARunningSimulator, UnknownInstanceIndexNamesTheFolderItLookedFor) {
    // The shared simulator serves instance 0 alone, so no folder under vms ends in -3. The message
    // has to name the ending and the place searched, as the user knows neither from the index.
    ChildResult result = vexa(*dir_, {L"--index", L"3", L"tap", L"1", L"1"});
    EXPECT_EQ(result.exit_code, 3u);
    // The wide path is narrowed character by character, which gives the right text for a path of
    // ASCII characters.
    std::string expected = "vexa: no instance folder ending in -3 under " +
                           std::string(dir_->path().begin(), dir_->path().end()) + "\\vms";
    EXPECT_NE(result.err.find(expected), std::string::npos) << result.err;
}

// What each command says it did, in the words a user reads.
TEST_F(AgainstARunningSimulator, EachCommandSaysWhatItDid) {
    struct Said {
        std::vector<std::wstring> args;
        const char* out;
    };
    const std::wstring grey = dir_->path() + L"\\grey.png";
    const std::string grey_path(grey.begin(), grey.end());
    const Said cases[] = {
        {{L"--quiet", L"capture", L"-o", grey, L"--format", L"grey", L"--scale", L"2"},
         "vexa: captured display 0 (540x960) as grey 270x480 into "},
        {{L"--quiet", L"capture", L"-o", grey, L"--region", L"0,0,10,20"},
         "vexa: captured region 0,0,10,20 of display 0 (540x960) as rgb 10x20 into "},
        {{L"--quiet", L"text", L"a"}, "vexa: typed 1 byte of text\n"},
        {{L"--quiet", L"text", L"ab"}, "vexa: typed 2 bytes of text\n"},
        {{L"--quiet", L"key", L"press", L"enter"}, "vexa: key enter (66) pressed on display 0\n"},
        {{L"--quiet", L"key", L"down", L"backspace"}, "vexa: key backspace (67) down on display 0\n"},
        {{L"--quiet", L"key", L"up", L"67"}, "vexa: key backspace (67) up on display 0\n"},
        {{L"--quiet", L"key", L"press", L"500"}, "vexa: key 500 pressed on display 0\n"},
        {{L"--quiet", L"key", L"press", L"KEYCODE_A"}, "vexa: key a (29) pressed on display 0\n"},
        {{L"--quiet", L"key", L"press", L"digit_1"}, "vexa: key digit_1 (8) pressed on display 0\n"},
    };
    for (const Said& said : cases) {
        ChildResult result = vexa(*dir_, said.args);
        EXPECT_EQ(result.exit_code, 0u) << result.err;
        EXPECT_EQ(result.out.rfind(said.out, 0), 0u) << result.out;
    }
    const std::string log = sim_->log();
    for (const char* line :
         {"key 66 down on display 0\n", "key 66 up on display 0; nothing is down on display 0 now\n",
          "key 29 down on display 0\n", "key 8 up on display 0; nothing is down on display 0 now\n",
          "key 67 down on display 0\n", "key 67 up on display 0; nothing is down on display 0 now\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
}

// A drag replays its path on its timing, as one command.
TEST_F(AgainstARunningSimulator, ADragFollowsItsPathOnItsTiming) {
    // The log already holds the touches of earlier tests; what lies past this size belongs to the
    // drag.
    const size_t from = sim_->log().size();
    // Measured around the whole run. The steps ask for 100 + 100 + 200 = 400 ms, and the time to
    // start the process comes on top, so there is a lower limit and no upper one.
    const ULONGLONG began = GetTickCount64();
    ChildResult result =
        vexa(*dir_, {L"--quiet", L"drag", L"100,200", L"100:110,220", L"100:110,220", L"200:130,260"});
    const ULONGLONG took = GetTickCount64() - began;
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    // The four points are the start and the three timed steps; the repeated point counts here
    // although it sends nothing.
    EXPECT_EQ(result.out.rfind("vexa: dragged from 100,200 to 130,260 on display 0 through 4 points in ", 0),
              0u)
        << result.out;
    EXPECT_GE(took, 400u);
    const std::string log = sim_->log().substr(from);
    size_t at = 0;
    for (const char* line : {"touch down at 100,200 on display 0", "touch move to 110,220 on display 0",
                             "touch move to 130,260 on display 0",
                             "touch up at 130,260 on display 0; nothing is down on display 0 now"}) {
        // Each search begins where the line before was found, so the lines have to come in this
        // order, with others allowed between them.
        at = log.find(std::string("instance 0: ") + line + "\n", at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        // Going on from npos would make the remaining searches fail as well and bury the first
        // missing line.
        if (at == std::string::npos) break;
    }
    // The step that stays where the touch is sends nothing.
    size_t touches = 0;
    // Four touches are expected: one down, the moves to 110,220 and 130,260, and one up. Sending
    // the repeated 110,220 would make five.
    for (size_t i = log.find(": touch "); i != std::string::npos; i = log.find(": touch ", i + 1)) ++touches;
    EXPECT_EQ(touches, 4u) << log;
    // A later point of the path is outside here, not the start, so the whole path has to be
    // checked and not its first point alone. The display's X ends at 539.
    ChildResult outside = vexa(*dir_, {L"drag", L"100,200", L"10:9999,10"});
    EXPECT_EQ(outside.exit_code, 2u);
    EXPECT_NE(outside.err.find("9999,10 is outside display 0"), std::string::npos) << outside.err;
}

// vexa-sim has displays 0 and 1 and refuses any other, as a renderer and an
// input service do; frames are counted, not lined.
TEST_F(AgainstARunningSimulator, OnlyTheSimulatorsDisplaysAreServed) {
    const std::wstring path = dir_->path() + L"\\second.png";
    ChildResult second = vexa(*dir_, {L"capture", L"--display", L"1", L"-o", path});
    EXPECT_EQ(second.exit_code, 0u) << second.err;
    EXPECT_EQ(decode_png(path).width, kWidth);

    ChildResult none = vexa(*dir_, {L"capture", L"--display", L"2", L"-o", path});
    EXPECT_EQ(none.exit_code, 4u);
    EXPECT_NE(none.out.find("screencap fail\n"), std::string::npos) << none.out;
    EXPECT_NE(none.err.find("vexa: instance 0 has no display 2\n"), std::string::npos) << none.err;
    EXPECT_TRUE(sim_->wait_for_line("instance 0: capture answered with failure: there is no display 2"))
        << sim_->log();

    ChildResult input = vexa(*dir_, {L"--unchecked", L"tap", L"5", L"5", L"--display", L"7"});
    EXPECT_EQ(input.exit_code, 4u);
    EXPECT_NE(input.err.find("vexa: instance 0 has no display 7\n"), std::string::npos) << input.err;
    EXPECT_TRUE(
        sim_->wait_for_line("instance 0: input for display 7, which this instance does not have (2 "
                            "displays), refused"))
        << sim_->log();

    EXPECT_TRUE(sim_->wait_for_line(" drawn in ")) << sim_->log();
    EXPECT_EQ(sim_->log().find("capture of display 0: frame"), std::string::npos) << sim_->log();
}

// Every command that takes --display names a display the instance does not
// have as missing, whether its first call draws the display, sends input to
// it (also --unchecked, which asks nothing first) or opens a window on it,
// and so does a script's step; nothing is pressed.
TEST_F(AgainstARunningSimulator, EveryCommandNamesAMissingDisplayAsMissing) {
    const std::wstring folder = dir_->path();
    const std::wstring pattern = folder + L"\\pattern.png";
    ASSERT_EQ(vexa(*dir_, {L"--quiet", L"capture", L"--region", L"0,0,16,16", L"-o", pattern}).exit_code, 0u);
    const std::wstring script = folder + L"\\missing.vexa";
    {
        const std::string text = "vexa key press 3\nvexa tap 1 1 --display 9\n";
        ASSERT_TRUE(
            vexa_tools::write_file(script, text.data(), text.size(), vexa_tools::IfExists::replace).done());
    }
    struct Case {
        const char* command;  // its row's name
        std::vector<std::wstring> words;
    };
    const Case cases[] = {
        {"capture", {L"capture", L"-o", folder + L"\\none.png"}},
        {"capture", {L"capture", L"--region", L"0,0,8,8", L"-o", folder + L"\\none.png"}},
        {"watch", {L"watch", L"--fps", L"5", L"--count", L"1", L"-o", folder + L"\\none-frames"}},
        {"tap", {L"tap", L"1", L"1"}},
        {"tap", {L"--unchecked", L"tap", L"1", L"1"}},
        {"long-press", {L"long-press", L"1", L"1", L"--ms", L"10"}},
        {"swipe", {L"swipe", L"1", L"1", L"5", L"5", L"--ms", L"10"}},
        {"pinch", {L"pinch", L"50", L"50", L"5", L"20", L"--ms", L"10"}},
        {"touch down", {L"touch", L"down", L"1", L"1"}},
        {"touch up", {L"touch", L"up"}},
        {"drag", {L"drag", L"1,1", L"10:5,5"}},
        {"finger down", {L"finger", L"down", L"2", L"1", L"1"}},
        {"finger up", {L"finger", L"up", L"2"}},
        {"key down", {L"key", L"down", L"66"}},
        {"key up", {L"key", L"up", L"66"}},
        {"key press", {L"key", L"press", L"66"}},
        {"wait change", {L"--timeout", L"2", L"wait", L"change"}},
        {"wait settle", {L"--timeout", L"2", L"wait", L"settle"}},
        {"find", {L"find", pattern}},
        {"wait image", {L"--timeout", L"2", L"wait", L"image", pattern}},
        {"tap-image", {L"tap-image", pattern}},
        {"view", {L"view"}},
    };
    // The table holds every command that takes --display.
    for (const vexa_tools::Command& command : vexa_cli::vexa_grammar().commands) {
        if (!vexa_cli::takes_display(command)) continue;
        EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases),
                                [&](const Case& c) { return std::string(c.command) == command.name; }))
            << command.name << " takes --display and has no case";
    }
    const size_t from = sim_->log().size();
    for (const Case& c : cases) {
        std::vector<std::wstring> words = {L"--quiet"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        words.insert(words.end(), {L"--display", L"9"});
        ChildResult result = vexa(*dir_, words);
        EXPECT_EQ(result.exit_code, 4u) << c.command << ": " << result.err;
        EXPECT_EQ(result.err, "vexa: instance 0 has no display 9\n") << c.command;
    }
    ChildResult played = vexa(*dir_, {L"--quiet", L"play", script});
    EXPECT_EQ(played.exit_code, 4u) << played.err;
    EXPECT_NE(played.err.find("line 2: tap: instance 0 has no display 9"), std::string::npos) << played.err;
    const std::string log = sim_->log().substr(from);
    EXPECT_EQ(log.find(" down at "), std::string::npos) << log;
}

TEST(VexaSim, MoreDisplaysAndNoMarkAreAskedFor) {
    InstallDir dir;
    // Four displays are numbered 0 to 3, so the capture of display 3 below works and that of
    // display 4 fails.
    Simulator sim(dir, {L"--displays", L"4", L"--no-mark"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const std::wstring path = dir.path() + L"\\third.png";
    ChildResult third = vexa(dir, {L"capture", L"--display", L"3", L"-o", path});
    ASSERT_EQ(third.exit_code, 0u) << third.err;
    // With a mark, the red of every row's last pixel checks the five bytes before it.
    const Image image = decode_png(path);
    ASSERT_EQ(image.width, kWidth);
    // Counts the rows whose last red byte happens to satisfy the formula of the mark.
    int checked = 0;
    for (int y = 0; y < image.height; ++y) {
        const Rgb a = image.at(kWidth - 2, y), b = image.at(kWidth - 1, y);
        // The parentheses matter, as == binds tighter than ^. When the last two pixels of a row
        // are equal, their blue and green cancel out and 0xA5 ^ red is left, which cannot equal
        // red, so a plain unmarked row is not counted.
        checked += b.red == (0xA5 ^ a.blue ^ a.green ^ a.red ^ b.blue ^ b.green);
    }
    // A limit of half the rows rather than none, because drawn content may match the formula by
    // chance.
    EXPECT_LT(checked, image.height / 2) << "the rows carry a mark";
    EXPECT_EQ(vexa(dir, {L"capture", L"--display", L"4", L"-o", path}).exit_code, 4u);

    // With the default of two displays, 0 and 1, display 2 is the first number that an apps file
    // may not use.
    dir.write_file(L"apps.txt", "com.example.app 2\n");
    // Given a directory of its own, as the simulator above is still serving the first one; the
    // refusal must come from the apps file and not from that.
    ChildResult refused = run_program(program(L"vexa-sim.exe"), {L"--install", dir.path() + L"\\other",
                                                                 L"--apps", dir.path() + L"\\apps.txt"});
    EXPECT_EQ(refused.exit_code, 2u);
    EXPECT_NE(refused.err.find("apps.txt line 1: display 2 is not one of the instances' displays, 0 to 1 "
                               "(--displays 2)"),
              std::string::npos)
        << refused.err;
}

TEST(VexaSim, TheRowsCarryTheMarkByDefault) {
    InstallDir dir;
    Simulator sim(dir, {});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const std::wstring path = dir.path() + L"\\marked.png";
    ASSERT_EQ(vexa(dir, {L"capture", L"-o", path}).exit_code, 0u);
    const Image image = decode_png(path);
    ASSERT_EQ(image.width, kWidth);
    // Here each row has to match, and the first that does not ends the test with its number. If
    // the last two pixels were black but for the final red, that red would be 0xA5, or 165.
    for (int y = 0; y < image.height; ++y) {
        const Rgb a = image.at(kWidth - 2, y), b = image.at(kWidth - 1, y);
        ASSERT_EQ(b.red, 0xA5 ^ a.blue ^ a.green ^ a.red ^ b.blue ^ b.green) << "row " << y;
    }
}

TEST(Vexa, AScriptThatCannotBeReadSaysWhy) {
    InstallDir dir;
    // The lone byte E9 is an accented letter in Latin-1 but not valid UTF-8. Counting from 1,
    // "vexa text " takes ten columns, the quote is column 11 and c, a, f are 12 to 14, so the byte
    // is at column 15.
    dir.write_file(L"latin1.vexa", "vexa tap 1 2\nvexa text 'caf\xe9'\n");
    // The bytes are FF FE, the UTF-16 little-endian mark, then v and e, each followed by a zero.
    // The length 6 is given because the string would otherwise end at the first zero, after three
    // bytes.
    dir.write_file(L"utf16.vexa", std::string("\xff\xfev\0e\0", 6));
    const std::string root(dir.path().begin(), dir.path().end());
    // An empty `file` stands for the install directory itself, which is how the folder case is
    // asked for.
    struct Case {
        std::wstring file;
        unsigned long code;
        std::string err;
    };
    // A script that cannot be opened is a failed command, code 4; one that opens but is not UTF-8
    // text is bad input, code 2.
    const Case cases[] = {
        {L"nosuch.vexa", 4,
         "vexa: cannot read the script " + root + "\\nosuch.vexa: there is no such file\n"},
        {L"", 4, "vexa: cannot read the script " + root + ": it is a folder\n"},
        {L"latin1.vexa", 2,
         "vexa: " + root +
             "\\latin1.vexa line 2: byte 0xE9 at column 15 is not UTF-8; a "
             "script is UTF-8 text\n"},
        {L"utf16.vexa", 2,
         "vexa: " + root +
             "\\utf16.vexa is UTF-16 text; a script is UTF-8 text: save it as "
             "UTF-8\n"},
    };
    for (const Case& c : cases) {
        ChildResult result = vexa(dir, {L"play", c.file.empty() ? dir.path() : dir.path() + L"\\" + c.file});
        EXPECT_EQ(result.exit_code, c.code);
        // Compares the first line with its line feed and leaves what follows open. With no line
        // feed, npos + 1 wraps to 0 and the empty text fails the comparison.
        EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), c.err);
    }
}

TEST(Vexa, InstanceWithoutServicesIsAConnectionFailure) {
    InstallDir dir;
    dir.add_instance(0, testing_support::unique_instance_name("tools"));
    ChildResult result = vexa(dir, {L"tap", L"1", L"1"});
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_NE(result.err.find("vexa: instance 0 ("), std::string::npos) << result.err;
    // The library's sentence, with vexa's own hint.
    EXPECT_NE(result.err.find("does not answer: its services are not running; start the emulator and try "
                              "again (or start vexa-sim --install " +
                              std::string(dir.path().begin(), dir.path().end()) + ")\n"),
              std::string::npos)
        << result.err;
}

// `message` is the beginning of what follows the program's name on standard error, so an entry may
// leave out the end of a long message. Both programs' tables use this type.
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
    {{L"tap", L"10", L"99999999999"}, "Y 99999999999 is out of range (0 to 2147483647)"},
    {{L"key", L"press", L"99999999999"}, "CODE 99999999999 is out of range (0 to 2147483647)"},
    {{L"key", L"press", L"KEYCODE_ENTR"},
     "CODE must be a whole number or a key name, not 'KEYCODE_ENTR'; did you mean KEYCODE_ENTER?"},
    {{L"tap", L"10", L"20", L"extra"}, "unexpected argument 'extra' (tap X Y)"},
    {{L"--index", L"-1", L"tap", L"1", L"2"},
     "--index must be a whole number from 0 to 2147483647, not '-1'"},
    {{L"tap", L"1", L"2", L"--ms", L"5"}, "--ms does not apply to tap (only to long-press, swipe, pinch)"},
    {{L"long-press", L"1", L"2", L"--ms", L"-5"}, "--ms must be a whole number from 0 to 60000, not '-5'"},
    {{L"pinch", L"1", L"2", L"3"}, "pinch needs CX CY R1 R2"},
    {{L"finger", L"down", L"11", L"5", L"5"}, "ID must be a whole number from 1 to 10, not '11'"},
    {{L"key", L"hold", L"4"}, "key needs down, up or press"},
    {{L"capture"}, "capture needs -o PATH"},
    {{L"capture", L"-o", L"a.png", L"--pixel-format", L"yuv"},
     "--pixel-format must be bgra, rgba, argb or abgr"},
    {{L"watch", L"-o", L"frames", L"--fps", L"0"}, "--fps must be a whole number from 1 to 120, not '0'"},
    {{L"display-id"}, "display-id needs PACKAGE [INDEX]"},
    {{L"capture", L"-o", L""}, "-o must be a path, not an empty word"},
    {{L"tap", L"-5", L"20"}, "X must be a whole number from 0 to 2147483647, not '-5' (pass --unchecked"},
    {{L"display_id", L"com.example.app"}, "unknown command 'display_id'; did you mean display-id?"},
    {{L"tpa", L"1", L"2"}, "unknown command 'tpa'; did you mean tap?"},
    {{L"key", L"press", L"entr"},
     "CODE must be a whole number or a key name, not 'entr'; did you mean enter?"},
    {{L"--version", L"extra"}, "unexpected argument 'extra' (--version takes none)"},
    {{L"tap", L"--version"}, "unexpected argument 'tap' (--version takes none)"},
};

TEST(Vexa, BadArgumentsAreUsageErrorsThatSayWhatIsWrong) {
    // Holds no instance, so a command that went looking for one before checking its words would
    // end with 3 and not 2.
    InstallDir dir;
    for (const BadArguments& bad : kBadArguments) {
        ChildResult result = vexa(dir, bad.args);
        // Names the table entry in the failures below, which all come from the same lines of the
        // loop.
        SCOPED_TRACE(bad.message);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.err.rfind(std::string("vexa: ") + bad.message, 0), 0u) << result.err;
        EXPECT_NE(result.err.find("run vexa --help"), std::string::npos) << result.err;
        // Keeps a usage error short: the message and the hint, not the whole help text.
        EXPECT_LE(std::count(result.err.begin(), result.err.end(), '\n'), 3) << result.err;
        // The library writes lines to standard output when it opens an instance, so an empty
        // output shows that the command stopped before that.
        EXPECT_EQ(result.out, "") << "nothing was connected";
    }
}

TEST(Vexa, AnUnknownCommandIsNamedInTwoLines) {
    InstallDir dir;
    ChildResult result = vexa(dir, {L"nosuch"});
    EXPECT_EQ(result.exit_code, 2u);
    // Compared whole, unlike in the table test above, to fix the order of the two lines and to
    // rule out a suggestion when no command is close to the word.
    EXPECT_EQ(result.err, "vexa: unknown command 'nosuch'\nrun vexa --help for every command and option\n");
    EXPECT_EQ(result.out, "");
}

TEST(Vexa, TheVmsFolderItselfIsNamedWithItsParent) {
    InstallDir dir;
    // With an instance present, the install directory itself would be accepted, so the message has
    // to come from the extra \vms in the path.
    dir.add_instance(0, testing_support::unique_instance_name("tools"));
    const std::string root(dir.path().begin(), dir.path().end());
    ChildResult result =
        run_program(program(L"vexa.exe"), {L"--install=" + dir.path() + L"\\vms", L"tap", L"1", L"1"});
    EXPECT_EQ(result.exit_code, 3u);
    EXPECT_EQ(result.err, "vexa: " + root +
                              "\\vms is the vms folder itself; pass the install directory that holds it, " +
                              root + "\n");
}

TEST(Vexa, NoInstallDirectoryIsAUsageError) {
    InstallDir dir;
    // Removes the variable from this program's environment, which its children inherit; a value
    // set on the machine would otherwise supply the directory. The removal lasts for the rest of
    // the test program, so the tests that need a directory pass --install.
    SetEnvironmentVariableW(L"VEXA_INSTALL", nullptr);
    ChildResult result = run_program(program(L"vexa.exe"), {L"tap", L"1", L"2"});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.err.rfind("vexa: no install directory: pass --install DIR or set VEXA_INSTALL", 0), 0u)
        << result.err;
}

TEST(Vexa, WithoutTheDllSaysWhereToPutIt) {
    InstallDir dir;
    const std::wstring alone = dir.path() + L"\\vexa.exe";
    // Windows looks for a DLL in the program's own folder first. A copy of vexa.exe in a folder
    // without the DLL therefore cannot find it there, while the built one stays untouched.
    ASSERT_TRUE(CopyFileW(program(L"vexa.exe").c_str(), alone.c_str(), FALSE));
    ChildResult result = run_program(alone, {L"--install", dir.path(), L"tap", L"1", L"2"});
    EXPECT_EQ(result.exit_code, 1u);
    // The text stops before the error number, which is left open here.
    EXPECT_EQ(result.err.rfind("vexa: cannot load " VESPERLINE_DLL_NAME " (LoadLibraryW error ", 0), 0u)
        << result.err;
    EXPECT_NE(result.err.find("put it next to vexa.exe or on the PATH"), std::string::npos) << result.err;
}

TEST(Vexa, WithAFileThatIsNoDllOfItsBitnessSaysSo) {
    InstallDir dir;
    const std::wstring alone = dir.path() + L"\\vexa.exe";
    ASSERT_TRUE(CopyFileW(program(L"vexa.exe").c_str(), alone.c_str(), FALSE));
    // The file has the right name, so the loader finds it and fails on its content. The L"" in
    // front makes the joined literal a wide one, as a file name has to be here.
    dir.write_file(L"" VESPERLINE_DLL_NAME, "not a DLL\n");
    ChildResult result = run_program(alone, {L"--install", dir.path(), L"tap", L"1", L"2"});
    EXPECT_EQ(result.exit_code, 1u);
    // A pointer of 8 bytes gives "64-bit" and one of 4 gives "32-bit". The test program's own size
    // stands for that of the vexa built beside it.
    const std::string bits = std::to_string(sizeof(void*) * 8) + "-bit";
    const std::string found = std::string(dir.path().begin(), dir.path().end()) + "\\" VESPERLINE_DLL_NAME;
    // 193 is the Windows code ERROR_BAD_EXE_FORMAT, given both for a file that is no program image
    // and for a DLL of the wrong bitness, so one message has to cover both.
    EXPECT_EQ(result.err, "vexa: cannot load " VESPERLINE_DLL_NAME " (LoadLibraryW error 193): " + found +
                              " is not a " + bits + " DLL; this vexa is " + bits + " and needs the " + bits +
                              " " VESPERLINE_DLL_NAME "\n");
}

const BadArguments kSimBadArguments[] = {
    {{L"--version", L"extra"}, "unexpected argument 'extra' (--version takes none)"},
    {{L"--stop", L"--size", L"10x10"}, "--size does not apply to --stop"},
    {{L"--instances", L"2", L"--stop"}, "--instances does not apply to --stop"},
    {{L"--instance", L"1", L"--instances", L"2"},
     "--instance serves one instance; --instances cannot go with it"},
};

TEST(VexaSim, BadArgumentsAreUsageErrorsThatSayWhatIsWrong) {
    InstallDir dir;
    for (const BadArguments& bad : kSimBadArguments) {
        // The table is const, so the directory goes into a copy. These runs end by themselves
        // because the arguments are refused before serving begins, which is why no Simulator is
        // needed.
        std::vector<std::wstring> args = bad.args;
        args.insert(args.begin(), {L"--install", dir.path()});
        ChildResult result = run_program(program(L"vexa-sim.exe"), args);
        SCOPED_TRACE(bad.message);
        EXPECT_EQ(result.exit_code, 2u);
        EXPECT_EQ(result.err.rfind(std::string("vexa-sim: ") + bad.message, 0), 0u) << result.err;
        EXPECT_NE(result.err.find("run vexa-sim --help"), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

// `out_begins` is compared with the beginning of standard output, which leaves the rest of the
// help text free to change.
struct Asked {
    const wchar_t* program;
    std::vector<std::wstring> args;
    const char* out_begins;
};

TEST(Vexa, HelpAndVersionAnswerOnStandardOutput) {
    // Help is given alone, before a command and after one. The tap here lacks its X and Y, so help
    // has to win over the check for missing arguments, and none of the runs names an install
    // directory.
    const Asked asked[] = {
        {L"vexa.exe", {L"--help"}, "usage: vexa "},
        {L"vexa.exe", {L"-h"}, "usage: vexa "},
        {L"vexa.exe", {L"tap", L"--help"}, "usage: vexa "},
        {L"vexa.exe", {L"--help", L"tap"}, "usage: vexa "},
        {L"vexa.exe", {L"--version"}, "vexa " VESPERLINE_VERSION "\nvesperline_"},
        {L"vexa-sim.exe", {L"--help"}, "usage: vexa-sim "},
        {L"vexa-sim.exe", {L"--version"}, "vexa-sim " VESPERLINE_VERSION "\n"},
    };
    for (const Asked& ask : asked) {
        ChildResult result = run_program(program(ask.program), ask.args);
        SCOPED_TRACE(ask.out_begins);
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_EQ(result.out.rfind(ask.out_begins, 0), 0u) << result.out;
        // Help that was asked for is an answer and not an error, so nothing may go to standard
        // error.
        EXPECT_EQ(result.err, "");
    }
}

// Lines of instance 0 in the simulator's log that came after `from`, in order.
bool log_has_in_order(const std::string& log, size_t from, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        // `from` moves to the start of the line found, so other lines may lie between two expected
        // ones but the order has to hold. The next search starts at that same place, so a caller
        // should not list the same line twice in a row.
        from = log.find("instance 0: " + line + "\n", from);
        if (from == std::string::npos) return false;
    }
    return true;
}

TEST_F(AgainstARunningSimulator, LongPressAndPinchArriveAsTheirTouches) {
    // Taken before the command runs, so that touches from other tests at the same points cannot
    // satisfy the search.
    size_t from = sim_->log().size();
    ASSERT_EQ(vexa(*dir_, {L"long-press", L"100", L"200", L"--ms", L"100"}).exit_code, 0u);
    EXPECT_TRUE(log_has_in_order(sim_->log(), from,
                                 {"touch down at 100,200 on display 0",
                                  "touch up at 100,200 on display 0; nothing is down on display 0 now"}))
        << sim_->log();

    // Moved past the long press, so the pinch is looked for in its own lines.
    from = sim_->log().size();
    ChildResult pinch = vexa(*dir_, {L"pinch", L"270", L"480", L"50", L"100", L"--ms", L"100"});
    ASSERT_EQ(pinch.exit_code, 0u) << pinch.err;
    EXPECT_NE(pinch.out.find("vexa: pinched about 270,480 from radius 50 to 100 on display 0 in 100 ms\n"),
              std::string::npos)
        << pinch.out;
    // The fingers lie on a level line through the centre at 270: radius 50 puts them at 270 - 50 =
    // 220 and 270 + 50 = 320, radius 100 at 170 and 370. Finger 1 is lifted first, so its line
    // still names finger 2 as down.
    EXPECT_TRUE(
        log_has_in_order(sim_->log(), from,
                         {"finger 1 down at 220,480 on display 0", "finger 2 down at 320,480 on display 0",
                          "finger 1 move to 170,480 on display 0", "finger 2 move to 370,480 on display 0",
                          "finger 1 up at 170,480 on display 0; still down on display 0: finger 2",
                          "finger 2 up at 370,480 on display 0; nothing is down on display 0 now"}))
        << sim_->log();
}

TEST_F(AgainstARunningSimulator, QuietHidesTheLibrarysLinesOnly) {
    ChildResult plain = vexa(*dir_, {L"tap", L"1", L"1"});
    // Shows that the library does write to standard output without --quiet; otherwise the
    // comparison below could pass with the option doing nothing.
    EXPECT_NE(plain.out.find("vexa_open instance_name: "), std::string::npos) << plain.out;
    ChildResult quiet = vexa(*dir_, {L"--quiet", L"tap", L"1", L"1"});
    EXPECT_EQ(quiet.exit_code, 0u);
    // Compared whole: vexa's own sentence stays and nothing else is printed.
    EXPECT_EQ(quiet.out, "vexa: tapped 1,1 on display 0\n");
}

TEST_F(AgainstARunningSimulator, WatchWritesFramesAndWillNotOverwriteThemUnlessForced) {
    const std::wstring folder = dir_->path() + L"\\frames";
    // Kept in a variable because the same command is run twice, and the second run has to fail on
    // the files the first one left.
    const std::vector<std::wstring> args = {L"--quiet", L"watch", L"--fps", L"20",
                                            L"--count", L"3",     L"-o",    folder};
    ChildResult first = vexa(*dir_, args);
    ASSERT_EQ(first.exit_code, 0u) << first.err;
    EXPECT_NE(first.out.find("vexa: watched display 0: 3 frames in "), std::string::npos) << first.out;
    // A carriage return would come from a progress line redrawn in place, which is of no use in a
    // file or pipe.
    EXPECT_EQ(first.err.find('\r'), std::string::npos) << "no progress line off a terminal";
    // Numbers start at 1 and are padded to six digits; with three frames, these are the first and
    // the last.
    for (const wchar_t* name : {L"\\frame-000001.png", L"\\frame-000003.png"})
        EXPECT_EQ(decode_png(folder + name).width, kWidth);

    ChildResult again = vexa(*dir_, args);
    EXPECT_EQ(again.exit_code, 4u);
    EXPECT_NE(again.err.find("already holds frames (frame-0000"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;

    // Added at the end, after the command's other words, which shows that an option is accepted
    // there too.
    std::vector<std::wstring> forced = args;
    forced.push_back(L"--force");
    EXPECT_EQ(vexa(*dir_, forced).exit_code, 0u);
}

// S in "vexa: watched display 0: N frames in S s (R fps)"; -1 without it.
double watched_seconds(const std::string& out) {
    const std::string before = " in ";
    size_t at = out.find(before);
    // atof stops at the first character that is not part of a number, so "0.25 s (4 fps)" gives
    // 0.25. The -1 for a missing " in " fails the caller's check for at least 0.
    return at == std::string::npos ? -1 : std::atof(out.c_str() + at + before.size());
}

TEST_F(AgainstARunningSimulator, WatchEndsWithItsLastFrame) {
    const std::wstring folder = dir_->path() + L"\\one-frame";
    // At 1 frame a second the next frame would be due a full second after the first, so a watch
    // that waited for it would go past the limit of 0.9 below.
    ChildResult result = vexa(*dir_, {L"--quiet", L"watch", L"--fps", L"1", L"--count", L"1", L"-o", folder});
    ASSERT_EQ(result.exit_code, 0u) << result.err;
    EXPECT_EQ(result.out.rfind("vexa: watched display 0: 1 frame in ", 0), 0u) << result.out;
    double seconds = watched_seconds(result.out);
    EXPECT_GE(seconds, 0.0) << result.out;
    EXPECT_LT(seconds, 0.9) << "no wait for a frame after the last " << result.out;
    EXPECT_EQ(decode_png(folder + L"\\frame-000001.png").width, kWidth);
}

// The frames of the largest display leave a 32-bit vexa no room for all of
// the watch's buffers, nor perhaps for the encoding: it writes the frame with
// fewer buffers or fails saying so, and does not crash.
TEST(Vexa, WatchWithoutMemoryForItsFramesSaysSo) {
    // The size of a pointer in this program stands for that of vexa, which is built with it. With
    // 64 bits the buffers fit and there is no shortage to test.
    if (sizeof(void*) == 8) GTEST_SKIP() << "a 64-bit vexa has the room";
    InstallDir dir;
    // At four bytes a pixel one frame takes 8192 * 8192 * 4 = 268435456 bytes, or 256 MiB, a large
    // part of a 32-bit address space.
    Simulator sim(dir, {L"--size", L"8192x8192"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    const std::wstring folder = dir.path() + L"\\frames";
    ChildResult result = vexa(dir, {L"--quiet", L"watch", L"--fps", L"1", L"--count", L"1", L"-o", folder});
    // Both outcomes are accepted, as the room left depends on the machine. A crash gives an exit
    // code that is neither 0 nor 4 and fails the test.
    if (result.exit_code == 0) {
        EXPECT_EQ(decode_png(folder + L"\\frame-000001.png").width, 8192);
    } else {
        EXPECT_EQ(result.exit_code, 4u) << result.err;
        EXPECT_NE(result.err.find(": out of memory\n"), std::string::npos) << result.err;
    }
}

TEST_F(AgainstARunningSimulator, APngThatCannotBeWrittenSaysWhy) {
    // The folder is missing and not just the file, so Windows answers with error 3, path not
    // found, which the message has to pass on.
    const std::wstring path = dir_->path() + L"\\no-such-folder\\frame.png";
    ChildResult result = vexa(*dir_, {L"--quiet", L"capture", L"-o", path});
    EXPECT_EQ(result.exit_code, 4u);
    std::string expected = "vexa: cannot write " + std::string(path.begin(), path.end()) + ": ";
    EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
    EXPECT_NE(result.err.find("(system error 3)"), std::string::npos) << result.err;
}

TEST_F(AgainstARunningSimulator, PointsOutsideTheDisplayAreRefusedUnlessUnchecked) {
    // --display=0 also covers the spelling with an equals sign for an option that takes a number.
    ChildResult outside = vexa(*dir_, {L"--quiet", L"tap", L"9999", L"9999", L"--display=0"});
    EXPECT_EQ(outside.exit_code, 2u);
    EXPECT_EQ(outside.err.rfind(
                  "vexa: 9999,9999 is outside display 0, which is 540x960 (X from 0 to 539, Y from 0 to "
                  "959); pass --unchecked to send it anyway\n",
                  0),
              0u)
        << outside.err;
    // The starting radius fits, with fingers at 100 - 50 = 50 and 150, but the final one puts a
    // finger at 100 - 150 = -50. The end of the path must therefore be checked before the first
    // touch is sent.
    ChildResult pinch = vexa(*dir_, {L"--quiet", L"pinch", L"100", L"100", L"50", L"150"});
    EXPECT_EQ(pinch.exit_code, 2u);
    EXPECT_EQ(pinch.err.rfind("vexa: the pinch's finger at -50,100 is outside display 0", 0), 0u)
        << pinch.err;
    // These two have to come before the unchecked tap below, which writes that very text into the
    // shared log.
    EXPECT_EQ(sim_->log().find("at 9999,9999"), std::string::npos) << "nothing was sent";
    EXPECT_EQ(sim_->log().find("at -50,100"), std::string::npos) << "nothing was sent";

    ChildResult unchecked = vexa(*dir_, {L"--quiet", L"--unchecked", L"tap", L"9999", L"9999"});
    EXPECT_EQ(unchecked.exit_code, 0u) << unchecked.err;
    EXPECT_NE(sim_->log().find("touch down at 9999,9999 on display 0\n"), std::string::npos) << sim_->log();
    // Points count from 0, so on a 540x960 display 539,959 is still inside; an off-by-one in the
    // check would refuse it.
    EXPECT_EQ(vexa(*dir_, {L"--quiet", L"tap", L"539", L"959"}).exit_code, 0u)
        << "the last pixel is on the display";
}

TEST_F(AgainstARunningSimulator, CaptureIntoAFolderSaysItIsAFolderBeforeConnecting) {
    const std::string folder(dir_->path().begin(), dir_->path().end());
    // The install directory serves as a folder that surely exists.
    ChildResult result = vexa(*dir_, {L"capture", L"-o", dir_->path()});
    EXPECT_EQ(result.exit_code, 4u);
    EXPECT_EQ(result.err,
              "vexa: -o " + folder + " is a folder; name the PNG file, such as " + folder + "\\frame.png\n");
    // The simulator is running and could have been reached, so the empty output shows that the
    // path was checked first.
    EXPECT_EQ(result.out, "") << "nothing was connected";
}

TEST_F(AgainstARunningSimulator, WatchIntoAFileSaysItIsNoFolder) {
    const std::wstring file = dir_->path() + L"\\not-a-folder";
    // An ordinary file with the name that watch would use for its folder.
    dir_->write_file(L"not-a-folder", "mine");
    ChildResult result = vexa(*dir_, {L"--quiet", L"watch", L"--fps", L"1", L"--count", L"1", L"-o", file});
    EXPECT_EQ(result.exit_code, 4u);
    EXPECT_EQ(result.err, "vexa: -o " + std::string(file.begin(), file.end()) +
                              " is a file, not a folder for the frames\n");
}

TEST(VexaSim, AFolderItCannotCreateSaysWhy) {
    InstallDir dir;
    dir.write_file(L"file", "mine");
    // The path leads through a regular file, so no folder can be created below it, whatever the
    // rights of the user.
    const std::wstring install = dir.path() + L"\\file\\install";
    ChildResult result = run_program(program(L"vexa-sim.exe"), {L"--install", install});
    EXPECT_EQ(result.exit_code, 1u);
    std::string expected =
        "vexa-sim: cannot create the folder " + std::string(install.begin(), install.end()) + ": ";
    EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
    // The number is left open; the test asks only that the system's reason is passed on.
    EXPECT_NE(result.err.find("(system error "), std::string::npos) << result.err;
}

// `config` is the whole text of an instance's configuration file, and `diagnosis` the beginning of
// what vexa says after the file's path. In the second entry the first "instance_name" line
// decides, and the usable value on the later line is not taken.
struct BadConfiguration {
    const char* config;
    const char* diagnosis;
};

// What resolution found, for configurations that name no instance.
const BadConfiguration kBadConfigurations[] = {
    {"{\n  \"instance_name\": \"ginstance-last-line\"",
     "the line with \"instance_name\" has no line feed at its end"},
    {"{\n  \"instance_name\": \"emulator-1\",\n  \"instance_name\": \"ginstance-later\"\n}\n",
     "the first line with \"instance_name\" has no value starting \"ginstance\""},
    {"{\n  \"name\": \"ginstance-1\"\n}\n", "no line holds \"instance_name\", so it names no instance"},
};

TEST(Vexa, AConfigurationThatNamesNoInstanceIsDiagnosedByItsCause) {
    for (const BadConfiguration& bad : kBadConfigurations) {
        // A new directory for each entry, so that box-0 is its one instance folder and holds this
        // entry's text alone.
        InstallDir dir;
        dir.add_folder("box-0", bad.config);
        ChildResult result = vexa(dir, {L"tap", L"1", L"1"});
        SCOPED_TRACE(bad.diagnosis);
        EXPECT_EQ(result.exit_code, 3u);
        // The configuration has the same name as its folder, and index 0, the default, finds it by
        // the ending -0.
        std::string config = std::string(dir.path().begin(), dir.path().end()) + "\\vms\\box-0\\box-0.vexa: ";
        EXPECT_EQ(result.err.rfind("vexa: " + config + bad.diagnosis, 0), 0u) << result.err;
    }
}

TEST(VexaSim, ItsBannerAndItsRefusalNameTheRealPath) {
    InstallDir dir;
    Simulator sim(dir, {});
    ASSERT_TRUE(sim.ready()) << sim.log();
    // The full command with the real path, so that a user can copy it from the banner or from the
    // refusal.
    const std::string stop = "vexa-sim --stop --install " + std::string(dir.path().begin(), dir.path().end());
    EXPECT_NE(sim.log().find("; stop with Ctrl-C or " + stop + "\n"), std::string::npos) << sim.log();
    // The directory is already being served, so this run has to refuse and end; if it started
    // serving too, it would last until the time limit.
    ChildResult second = run_program(program(L"vexa-sim.exe"), {L"--install", dir.path()});
    EXPECT_EQ(second.exit_code, 1u);
    EXPECT_NE(second.err.find("; stop it with " + stop + "\n"), std::string::npos) << second.err;
}

// The simulator's frame counter counts the frames drawn, which a capture
// that only asks the size is not: a fresh simulator's frames and a watch's
// files agree.
TEST(VexaSim, FramesAreCountedAsTheFilesAre) {
    InstallDir dir;
    // A simulator of its own, because the shared one has already drawn frames for other tests and
    // its counter would not start at 1. --frame-lines gives each drawn frame a line in the log.
    Simulator sim(dir, {L"--frame-lines"});
    ASSERT_TRUE(sim.ready()) << sim.log();
    ChildResult watch =
        vexa(dir, {L"--quiet", L"watch", L"--fps", L"20", L"--count", L"3", L"-o", dir.path() + L"\\frames"});
    ASSERT_EQ(watch.exit_code, 0u) << watch.err;
    const std::string log = sim.log();
    EXPECT_NE(
        log.find("instance 0: frame size of display 0 asked (a capture that copies nothing, so no frame is "
                 "drawn)\n"),
        std::string::npos)
        << log;
    // The line feed is part of the text, so that "frame 1" is not found in the line of a frame 10.
    for (const char* frame : {"frame 1\n", "frame 2\n", "frame 3\n"})
        EXPECT_NE(log.find(std::string("instance 0: capture of display 0: ") + frame), std::string::npos)
            << log;
    // Three files and a fourth frame would mean that the question for the size had been counted as
    // a drawing.
    EXPECT_EQ(log.find("frame 4\n"), std::string::npos) << log;
}

TEST(VexaSim, HelpDescribesEveryOption) {
    ChildResult help = run_program(program(L"vexa-sim.exe"), {L"--help"});
    EXPECT_EQ(help.exit_code, 0u);
    for (const char* line :
         {"  --install DIR ", "  --instances N ", "  --instance N ", "  --size WxH ", "  --rotation DEG ",
          "  --apps FILE ", "  --hang-on KIND ", "  --displays N ", "  --frame-lines ", "  --no-mark ",
          "  --stop ", "  -h, --help ", "  --version "})
        EXPECT_NE(help.out.find(line), std::string::npos) << line << "\n" << help.out;
}

TEST(VexaSim, StopEndsItAndLeavesTheInstallDirectoryAsItWas) {
    InstallDir dir;
    // A file the simulator knows nothing of, to show that stopping does not clear the directory.
    dir.write_file(L"keep.txt", "mine");
    {
        // In a block of its own so that the simulator is gone before the files are checked. Its
        // destructor calls stop() a second time, which finds no child and returns at once.
        Simulator sim(dir, {L"--instances", L"2"});
        ASSERT_TRUE(sim.ready()) << sim.log();
        EXPECT_EQ(sim.stop(), 0u);
        EXPECT_NE(sim.log().find("vexa-sim: stopped;"), std::string::npos) << sim.log();
    }
    std::string bytes;
    EXPECT_TRUE(dir.read_file(L"keep.txt", bytes));
    // The configurations the simulator wrote for its instances stay behind as well, one for each
    // of the two.
    EXPECT_TRUE(dir.read_file(L"vms\\sim-0\\sim-0.vexa", bytes));
    EXPECT_NE(bytes.find("\"instance_name\": \"ginstance"), std::string::npos) << bytes;
    EXPECT_TRUE(dir.read_file(L"vms\\sim-1\\sim-1.vexa", bytes));

    // With nothing left to stop, --stop reports an error and does not pass for a success.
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
    // The call returns 0 when the variable is not set, the length without the final zero when the
    // value fits, and the size needed when it does not. Requiring less than MAX_PATH therefore
    // leaves out a value that was not copied.
    return length && length < MAX_PATH ? std::wstring(folder, length) : std::wstring();
}

DWORD binary_type(const std::wstring& exe) {
    // Starts from a value that is no binary type, because 0 is SCS_32BIT_BINARY and a failed call
    // would otherwise look like a 32-bit program.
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
    // True takes the simulator from the other build and vexa from this one; false is the reverse.
    const bool sim_from_other = GetParam();
    const std::wstring sim_exe = sim_from_other ? other + L"\\vexa-sim.exe" : program(L"vexa-sim.exe");
    const std::wstring vexa_exe = sim_from_other ? program(L"vexa.exe") : other + L"\\vexa.exe";
    // Guards against a variable that names a build of the same bitness, with which the test would
    // pass without crossing anything.
    ASSERT_NE(binary_type(sim_exe), binary_type(vexa_exe)) << "both programs are of one bitness";

    InstallDir dir;
    // Started fresh and with --frame-lines, so the single capture below is logged as frame 1.
    Simulator sim(dir, {L"--frame-lines"}, sim_exe);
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
    // One line for each of the three requests, which shows that they arrived with their values
    // intact: the point, the package name with its index, and the display.
    for (const char* line : {"instance 0: touch down at 100,300 on display 0\n",
                             "instance 0: display lookup of \"com.example.second\" index 0: display 1\n",
                             "instance 0: capture of display 0: frame 1\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << log;
    }
    // stop() runs the vexa-sim.exe beside the test program, so when the simulator comes from the
    // other build the --stop request crosses the bitness as well.
    EXPECT_EQ(sim.stop(), 0u);
}

// Bool() yields false and true, and the names say which program comes from the other build.
INSTANTIATE_TEST_SUITE_P(Sides, CrossBitness, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("SimulatorOfTheOtherBuild") : std::string("VexaOfTheOtherBuild");
});

// vexa list against two simulated instances, one of them stopped: the
// simulator served both, and serves instance 0 alone after a restart.
TEST(VexaList, ShowsEachInstanceAndWhetherItAnswers) {
    InstallDir dir;
    {
        Simulator both(dir, {L"--instances", L"2"});
        ASSERT_TRUE(both.ready()) << both.log();
    }
    Simulator one(dir, {L"--instances", L"1"});
    ASSERT_TRUE(one.ready()) << one.log();
    const std::string vms = std::string(dir.path().begin(), dir.path().end()) + "\\vms\\";

    ChildResult table = vexa(dir, {L"--quiet", L"list"});
    ASSERT_EQ(table.exit_code, 0u) << table.err;
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(table.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 3u) << table.out;
    EXPECT_EQ(lines[0].rfind("INDEX  RENDERER  SHELL    DISPLAY  NAME", 0), 0u) << table.out;
    EXPECT_EQ(lines[1].rfind("0      answers   answers  540x960  ginstance", 0), 0u) << table.out;
    EXPECT_NE(lines[1].find(vms + "sim-0"), std::string::npos) << table.out;
    EXPECT_EQ(lines[2].rfind("1      silent    silent   -        ginstance", 0), 0u) << table.out;
    EXPECT_NE(lines[2].find(vms + "sim-1"), std::string::npos) << table.out;

    // A name that is not UTF-8 is still written as valid JSON, its bad bytes as U+FFFD.
    dir.add_folder("box-5", "{\n  \"instance_name\": \"ginstance-\xff\xfe-5\",\n}\n");
    ChildResult json = vexa(dir, {L"--quiet", L"list", L"--json"});
    ASSERT_EQ(json.exit_code, 0u) << json.err;
    std::string escaped_vms;
    for (char c : vms) escaped_vms += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_EQ(json.out.rfind("[{\"index\":0,\"folder\":\"" + escaped_vms + "sim-0\",\"name\":\"ginstance", 0),
              0u)
        << json.out;
    EXPECT_NE(json.out.find("\"renderer\":true,\"shell\":true,\"display\":{\"width\":540,\"height\":960}}"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"index\":1,\"folder\":\"" + escaped_vms + "sim-1\""), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"renderer\":false,\"shell\":false,\"display\":null}"), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("{\"index\":5,\"folder\":\"" + escaped_vms +
                            "box-5\",\"name\":\"ginstance-\xEF\xBF\xBD\xEF\xBF\xBD-5\",\"renderer\":false"),
              std::string::npos)
        << json.out;
    EXPECT_EQ(json.out.find_first_of("\xff\xfe"), std::string::npos) << json.out;
    EXPECT_EQ(json.out.substr(json.out.size() - 3), "}]\n") << json.out;

    InstallDir empty;
    RemoveDirectoryW((empty.path() + L"\\vms").c_str());
    ChildResult none = vexa(empty, {L"list"});
    EXPECT_EQ(none.exit_code, 3u);
    EXPECT_NE(none.err.find("no vms folder in "), std::string::npos) << none.err;
}

// An instance served by a vexa-sim of its own beside the one serving the
// others of the directory, at a size of its own, and stopped (or killed and
// served again) while the others answer on.
TEST(VexaSim, AnInstanceServedAloneComesAndGoesBesideTheOthers) {
    InstallDir dir;
    Simulator others(dir, {L"--instances", L"2"});
    ASSERT_TRUE(others.ready()) << others.log();
    // The rows of vexa list after its heading begin with these, in order.
    auto expect_rows = [&](const std::vector<std::string>& begins) {
        ChildResult table = vexa(dir, {L"--quiet", L"list"});
        EXPECT_EQ(table.exit_code, 0u) << table.err;
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = table.out.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(table.out.substr(at, end - at));
        ASSERT_EQ(lines.size(), begins.size() + 1) << table.out;
        for (size_t i = 0; i < begins.size(); ++i)
            EXPECT_EQ(lines[i + 1].rfind(begins[i], 0), 0u) << begins[i] << "\n" << table.out;
    };
    {
        Simulator alone(dir, {L"--instance", L"2", L"--size", L"720x1280"});
        ASSERT_TRUE(alone.ready()) << alone.log();
        EXPECT_NE(alone.log().find("vexa-sim: serving instance 2 of 720x1280"), std::string::npos)
            << alone.log();
        EXPECT_NE(alone.log().find(" --instance 2\n"), std::string::npos) << alone.log();
        expect_rows({"0      answers   answers  540x960 ", "1      answers   answers  540x960 ",
                     "2      answers   answers  720x1280 "});
        alone.kill();
        expect_rows({"0      answers", "1      answers", "2      silent"});
    }
    Simulator again(dir, {L"--instance", L"2", L"--size", L"1280x720", L"--rotation", L"90"});
    ASSERT_TRUE(again.ready()) << again.log();
    expect_rows({"0      answers", "1      answers", "2      answers   answers  1280x720 "});
    EXPECT_EQ(again.stop(), 0u);
    EXPECT_NE(again.log().find("vexa-sim: stopped;"), std::string::npos) << again.log();
    expect_rows({"0      answers", "1      answers", "2      silent"});
    EXPECT_EQ(others.stop(), 0u);
}

// A file replaced whole while another process reads it for a moment (an
// instance's configuration that a listing reads as its emulator starts) is
// replaced once the reader lets go, not refused.
TEST(WriteFile, ReplacesAFileThatAReaderHoldsForAMoment) {
    InstallDir dir;
    dir.write_file(L"settings.vexa", "old\n");
    const std::wstring path = dir.path() + L"\\settings.vexa";
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    std::thread letting_go([reader] {
        Sleep(300);
        CloseHandle(reader);
    });
    const vexa_tools::FileWrite written =
        vexa_tools::write_file(path, "new\n", 4, vexa_tools::IfExists::replace);
    letting_go.join();
    EXPECT_TRUE(written.done()) << written.message;
    std::string bytes;
    EXPECT_TRUE(dir.read_file(L"settings.vexa", bytes));
    EXPECT_EQ(bytes, "new\n");
}
