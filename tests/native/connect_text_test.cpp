// The sentence of a failed connect, step by step, and how it is cut to fit.
#include "instance/connect_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vesperline.h"

namespace vesperline {
namespace {

TEST(ConnectText, EachStepAndReasonHasItsSentence) {
    struct Case {
        std::u16string install;
        int32_t step, reason;
        std::u16string path;
        const char* sentence;
    };
    const Case cases[] = {
        {u"C:\\emu", VEXA_CONNECT_NO_VMS_FOLDER, 0, u"C:\\emu\\vms",
         "no vms folder in C:\\emu: it is not an emulator install directory"},
        {u"C:\\emu\\VMS\\", VEXA_CONNECT_NO_VMS_FOLDER, 0, u"C:\\emu\\VMS\\\\vms",
         "C:\\emu\\VMS\\ is the vms folder itself; pass the install directory that holds it, C:\\emu"},
        {u"C:\\vms", VEXA_CONNECT_NO_VMS_FOLDER, 0, u"C:\\vms\\vms",
         "C:\\vms is the vms folder itself; pass the install directory that holds it, C:\\"},
        {u"C:\\emu\\xvms", VEXA_CONNECT_NO_VMS_FOLDER, 0, u"",
         "no vms folder in C:\\emu\\xvms: it is not an emulator install directory"},
        {u"vms", VEXA_CONNECT_NO_VMS_FOLDER, 0, u"",
         "no vms folder in vms: it is not an emulator install directory"},
        {u"C:\\emu", VEXA_CONNECT_NO_FOLDER, 0, u"C:\\emu\\vms",
         "no instance folder ending in -3 under C:\\emu\\vms: there is no instance 3"},
        {u"C:\\emu", VEXA_CONNECT_NO_CONFIG, 0, u"C:\\emu\\vms\\box-3\\box-3.vexa",
         "the instance folder has no readable configuration file C:\\emu\\vms\\box-3\\box-3.vexa"},
        {u"C:\\emu", VEXA_CONNECT_NO_NAME, VEXA_NAME_NO_LINE, u"b.vexa",
         "b.vexa: no line holds \"instance_name\", so it names no instance"},
        {u"C:\\emu", VEXA_CONNECT_NO_NAME, VEXA_NAME_UNFINISHED_LINE, u"b.vexa",
         "b.vexa: the line with \"instance_name\" has no line feed at its end, and only complete lines are "
         "read; end the file with a line feed"},
        {u"C:\\emu", VEXA_CONNECT_NO_NAME, VEXA_NAME_NOT_GINSTANCE, u"b.vexa",
         "b.vexa: the first line with \"instance_name\" has no value starting \"ginstance\" (that line "
         "decides; later lines are not read)"},
        {u"C:\\emu", VEXA_CONNECT_ANSWERS, 0, u"box-3",
         "instance 3 (box-3, named ginstance-3) answers now, but the connect failed; try again"},
        {u"C:\\emu", VEXA_CONNECT_NO_RENDERER, 0, u"box-3",
         "instance 3 (box-3, named ginstance-3) does not answer: its services are not running; start the "
         "emulator and try again"},
        {u"C:\\emu", VEXA_CONNECT_NO_SHELL, 0, u"box-3",
         "instance 3 (box-3, named ginstance-3) does not answer in full: its renderer answers, its shell "
         "does "
         "not; start the emulator and try again"},
        {u"C:\\emu", VEXA_CONNECT_SECTION_HELD, 0, u"box-3",
         "instance 3 (box-3, named ginstance-3) answers, but another process holds its frame section "
         "\"ginstance-3\" at 4096 bytes, made before the display grew to 540x960 (2073600 bytes); end that "
         "process's connection (vexa_disconnect, or end the process) and connect again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sentence);
        ConnectFailure failure;
        failure.install = c.install;
        failure.index = 3;
        failure.step = c.step;
        failure.reason = c.reason;
        failure.path = c.path;
        failure.name = "ginstance-3";
        failure.display_width = 540;
        failure.display_height = 960;
        failure.section_bytes = 4096;
        failure.needed_bytes = 2073600;
        std::string sentence;
        EXPECT_TRUE(connect_failure_sentence(failure, sentence));
        EXPECT_EQ(sentence, c.sentence);
    }
}

TEST(ConnectText, AStepOrReasonTheCheckNeverGivesHasNoSentence) {
    struct Case {
        int32_t step, reason;
    };
    for (const Case& c :
         {Case{-1, 0}, Case{8, 0}, Case{VEXA_CONNECT_NO_NAME, 0}, Case{VEXA_CONNECT_NO_NAME, 4}}) {
        ConnectFailure failure;
        failure.step = c.step;
        failure.reason = c.reason;
        std::string sentence = "untouched";
        EXPECT_FALSE(connect_failure_sentence(failure, sentence)) << c.step << " " << c.reason;
    }
}

TEST(ConnectText, PathsBecomeUtf8) {
    EXPECT_EQ(utf8_of(u"C:\\\u00e9mu\\\u4e16"), "C:\\\xc3\xa9mu\\\xe4\xb8\x96");
    EXPECT_EQ(utf8_of(u"\U0001F600"), "\xf0\x9f\x98\x80");
    // Halves of a pair that are not paired.
    const char16_t lone[] = {u'a', 0xD83D, u'b', 0xDE00, 0};
    EXPECT_EQ(utf8_of(lone),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
}

TEST(ConnectText, ACutFallsBetweenCharactersAndAGuardByteStays) {
    // "a" then e-acute (2 bytes), a CJK character (3) and an emoji (4).
    const std::string text = "a\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80z";
    struct Case {
        size_t size;
        std::string written;
    };
    const Case cases[] = {
        {1, ""},
        {2, "a"},
        {3, "a"},
        {4, "a\xc3\xa9"},
        {6, "a\xc3\xa9"},
        {7, "a\xc3\xa9\xe4\xb8\x96"},
        {10, "a\xc3\xa9\xe4\xb8\x96"},
        {11, "a\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80"},
        {12, text},
        {40, text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char out[41];
        std::memset(out, '#', sizeof out);
        copy_cut(text, out, c.size);
        EXPECT_EQ(std::string(out), c.written);
        EXPECT_EQ(out[c.size], '#');
    }
}

}  // namespace
}  // namespace vesperline
