// The command lines of vexa and vexa-sim, parsed in-process from their own
// tables: a table of command lines and what each comes to.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands.h"
#include "sim_options.h"
#include "vesperline.hpp"

namespace {

using vexa_tools::CommandLine;
using vexa_tools::Grammar;
using vexa_tools::Option;
using vexa_tools::UsageError;

// What a line comes to: "help", "version", the command (its name, or
// "(serving)" for vexa-sim's form without a switch) with its arguments and
// the value of every option it takes, or "error: " and the message.
std::string outcome(const Grammar& grammar, const std::vector<std::string>& words) {
    // Declared outside the try block so that the parsed line outlives it; the text below is built
    // only when the parser did not throw.
    CommandLine line;
    try {
        // The parser reports a bad line by throwing UsageError, so a row that expects "error: "
        // passes only through the catch below. An exception of another type is not caught here and
        // fails the whole test.
        line = vexa_tools::parse_command_line(grammar, words);
    } catch (const UsageError& error) {
        return std::string("error: ") + error.what();
    }
    // This has to come before the command is looked at: a line such as "--bogus --help" comes to
    // help although it names no command and holds an unknown option.
    if (line.has("--help")) return "help";
    // Like help, a version line needs no command, so it also returns before command() is
    // dereferenced.
    if (line.has("--version")) return "version";
    // Dereferenced without a check. This relies on the parser having thrown when a command is
    // needed and none is there, as the empty line does with "no command given".
    const vexa_tools::Command& command = *line.command();
    // A command of two words carries both in its name, so "touch down 1 2" gives "touch down" here
    // and leaves 1 and 2 as arguments. The name may be empty but must not be null, as its first
    // character is read.
    std::string text = *command.name ? command.name : "(serving)";
    // The brackets show where one argument ends: "hello vexa" as one word gives "[hello vexa]",
    // and an empty word gives "[]" instead of vanishing.
    for (const std::string& argument : line.arguments()) text += " [" + argument + "]";
    // Options are printed in the order of the grammar's table, not as typed: "watch --fps 60 -o f"
    // prints -o=f before --fps=60. Moving a row of that table changes the expected texts.
    for (const Option& option : grammar.options) {
        // An option belongs to the command when it is global or named in the command's required or
        // optional list. The flag is made a std::string so that the lists are searched by text;
        // two const char pointers would be compared by address.
        const bool taken =
            option.scope == Option::Scope::global ||
            std::count(command.required.begin(), command.required.end(), std::string(option.flag)) ||
            std::count(command.optional.begin(), command.optional.end(), std::string(option.flag));
        // A switch can be a command as well: --stop has already been printed as the name, so
        // skipping it here gives "--stop --install=d" and not a second --stop.
        if (!taken || option.flag == std::string(command.name)) continue;
        // A null value marks a switch, which is printed bare and only when the line holds it; this
        // is why --quiet is missing from most expected texts.
        if (!option.value && line.has(option.flag)) text += std::string(" ") + option.flag;
        // value() is asked whether or not the option was typed, so fallbacks show too: "tap 10 20"
        // prints --display=0. An option with neither a typed value nor a fallback comes back empty
        // and is left out, as --zoom is for a plain "view".
        if (option.value && !line.value(option.flag).empty())
            text += std::string(" ") + option.flag + "=" + line.value(option.flag);
    }
    return text;
}

// One row of a table: the words as a program would receive them, without its own name, and the
// exact text that outcome() must return for them.
struct Case {
    std::vector<std::string> words;
    // Compared as a whole, so a changed message, fallback or option order shows up as a failing
    // row.
    const char* outcome;
};

const Case kVexaLines[] = {
    // Commands, with their fallbacks.
    {{"tap", "10", "20"}, "tap [10] [20] --index=0 --timeout=10 --display=0"},
    {{"--install", "C:\\emu", "tap", "1", "2"},
     "tap [1] [2] --install=C:\\emu --index=0 --timeout=10 --display=0"},
    {{"--install=C:\\emu", "--index=2", "tap", "1", "2"},
     "tap [1] [2] --install=C:\\emu --index=2 --timeout=10 --display=0"},
    {{"tap", "1", "2", "--display", "3"}, "tap [1] [2] --index=0 --timeout=10 --display=3"},
    {{"long-press", "5", "6"}, "long-press [5] [6] --index=0 --timeout=10 --display=0 --ms=1000"},
    {{"swipe", "1", "2", "3", "4", "--ms=50"},
     "swipe [1] [2] [3] [4] --index=0 --timeout=10 --display=0 --ms=50"},
    {{"pinch", "270", "480", "50", "100"},
     "pinch [270] [480] [50] [100] --index=0 --timeout=10 --display=0 --ms=500"},
    {{"touch", "down", "1", "2"}, "touch down [1] [2] --index=0 --timeout=10 --display=0"},
    {{"touch", "up"}, "touch up --index=0 --timeout=10 --display=0"},
    {{"finger", "down", "10", "1", "2"}, "finger down [10] [1] [2] --index=0 --timeout=10 --display=0"},
    {{"finger", "up", "1"}, "finger up [1] --index=0 --timeout=10 --display=0"},
    {{"key", "press", "66"}, "key press [66] --index=0 --timeout=10 --display=0"},
    {{"--quiet", "key", "down", "4"}, "key down [4] --index=0 --quiet --timeout=10 --display=0"},
    // Keys by the C++ API's names; a name that is close is suggested.
    {{"key", "press", "enter"}, "key press [enter] --index=0 --timeout=10 --display=0"},
    {{"key", "up", "backspace", "--display", "1"}, "key up [backspace] --index=0 --timeout=10 --display=1"},
    {{"key", "press", "entr"},
     "error: CODE must be a whole number or a key name, not 'entr'; did you mean enter?"},
    // Letters, digits and Android's names (KEYCODE_*, as adb spells them).
    {{"key", "press", "a"}, "key press [a] --index=0 --timeout=10 --display=0"},
    {{"key", "down", "digit_7"}, "key down [digit_7] --index=0 --timeout=10 --display=0"},
    {{"key", "press", "KEYCODE_ENTER"}, "key press [KEYCODE_ENTER] --index=0 --timeout=10 --display=0"},
    {{"key", "up", "KEYCODE_Z"}, "key up [KEYCODE_Z] --index=0 --timeout=10 --display=0"},
    {{"key", "press", "KEYCODE_ENTR"},
     "error: CODE must be a whole number or a key name, not 'KEYCODE_ENTR'; did you mean KEYCODE_ENTER?"},
    {{"key", "press", "keycode_enter"},
     "error: CODE must be a whole number or a key name, not 'keycode_enter'; did you mean KEYCODE_ENTER?"},
    // A whole number beyond 32 bits says the range, not that it is no number.
    {{"key", "press", "99999999999"}, "error: CODE 99999999999 is out of range (0 to 2147483647)"},
    {{"key", "press", "2147483648"}, "error: CODE 2147483648 is out of range (0 to 2147483647)"},
    {{"--unchecked", "key", "press", "-2147483649"},
     "error: CODE -2147483649 is out of range (-2147483648 to 2147483647)"},
    {{"key", "press", "-1"},
     "error: CODE must be a whole number from 0 to 2147483647, not '-1' (pass --unchecked to send it "
     "anyway)"},
    {{"tpa", "1", "2"}, "error: unknown command 'tpa'; did you mean tap?"},
    // A drag: a press and one or more later steps.
    {{"drag", "1,2", "16:3,4", "0:3,4"}, "drag [1,2] [16:3,4] [0:3,4] --index=0 --timeout=10 --display=0"},
    {{"drag", "1,2"}, "error: drag needs X,Y MS:X,Y..."},
    {{"drag", "1,2", "3,4"},
     "error: MS:X,Y must be MS:X,Y: where the touch is MS milliseconds (0 to 60000) after the step before, "
     "such as "
     "16:110,215, not '3,4'"},
    {{"drag", "1,-2", "5:3,4"},
     "error: X,Y must be X,Y: where the touch goes down, such as 100,200, not '1,-2'"},
    {{"drag", "1,2", "60001:3,4"},
     "error: MS:X,Y must be MS:X,Y: where the touch is MS milliseconds (0 to 60000) after the step before, "
     "such as "
     "16:110,215, not '60001:3,4'"},
    {{"capture", "-o", "a.png"},
     "capture --index=0 --timeout=10 --display=0 -o=a.png --quality=90 --pixel-format=bgra"},
    {{"capture", "-o=a.png", "--pixel-format", "rgba"},
     "capture --index=0 --timeout=10 --display=0 -o=a.png --quality=90 --pixel-format=rgba"},
    {{"watch", "--fps", "60", "-o", "f", "--count", "3", "--force"},
     "watch --index=0 --timeout=10 --display=0 -o=f --pixel-format=bgra --fps=60 --count=3 --force"},
    // -o -, --quality and --json.
    {{"capture", "-o", "-"},
     "capture --index=0 --timeout=10 --display=0 -o=- --quality=90 --pixel-format=bgra"},
    {{"capture", "-o", "a.jpg", "--quality", "50", "--json"},
     "capture --index=0 --timeout=10 --display=0 -o=a.jpg --quality=50 --pixel-format=bgra --json"},
    {{"capture", "-o", "a.jpg", "--quality", "0"},
     "error: --quality must be a whole number from 1 to 100, not '0'"},
    {{"display-id", "com.example.app", "--json"},
     "display-id [com.example.app] --index=0 --timeout=10 --json"},
    {{"wait", "change", "--json"}, "wait change --index=0 --timeout=10 --display=0 --quality=90 --json"},
    {{"watch", "--fps", "2", "-o", "f", "--json"},
     "watch --index=0 --timeout=10 --display=0 -o=f --pixel-format=bgra --fps=2 --json"},
    {{"tap", "1", "2", "--json"},
     "error: --json does not apply to tap (only to capture, watch, display-id, wait, find, list)"},
    {{"find", "b.png", "--threshold", "-0.25", "--all", "--region", "1,2,3,4"},
     "find [b.png] --index=0 --timeout=10 --display=0 --region=1,2,3,4 --threshold=-0.25 --all"},
    {{"find", "b.png", "--threshold", "1.01"},
     "error: --threshold must be a score from -1 to 1, such as 0.9, not '1.01'"},
    {{"find", "b.png", "--threshold", "-"},
     "error: --threshold must be a score from -1 to 1, such as 0.9, not '-'"},
    {{"find", "b.png", "--threshold", ".5"},
     "error: --threshold must be a score from -1 to 1, such as 0.9, not '.5'"},
    {{"text", "hello vexa"}, "text [hello vexa] --index=0 --timeout=10"},
    {{"--timeout", "0", "capture", "-o", "a.png", "--region", "1,2,30,40", "--format", "grey", "--scale",
      "2"},
     "capture --index=0 --timeout=0 --display=0 -o=a.png --quality=90 --region=1,2,30,40 --format=grey "
     "--scale=2 "
     "--pixel-format=bgra"},
    {{"wait", "settle", "--timeout", "5"},
     "wait settle --index=0 --timeout=5 --display=0 --quality=90 --for=500"},
    {{"wait", "change", "--region=0,0,1,1", "-o", "w.png"},
     "wait change --index=0 --timeout=10 --display=0 -o=w.png --quality=90 --region=0,0,1,1"},
    {{"text", ""}, "text [] --index=0 --timeout=10"},
    {{"text", "--", "-5"}, "text [-5] --index=0 --timeout=10"},
    {{"text", "--", "--help"}, "text [--help] --index=0 --timeout=10"},
    {{"display-id", "com.example.app"}, "display-id [com.example.app] --index=0 --timeout=10"},
    {{"display-id", "com.example.app", "2"}, "display-id [com.example.app] [2] --index=0 --timeout=10"},
    {{"view"}, "view --index=0 --timeout=10 --display=0"},
    {{"view", "--display", "1", "--zoom", "0.5"}, "view --index=0 --timeout=10 --display=1 --zoom=0.5"},
    {{"play", "taps.vexa"}, "play [taps.vexa] --index=0 --timeout=10 --speed=1"},
    {{"play", "taps.vexa", "--speed", "2.5"}, "play [taps.vexa] --index=0 --timeout=10 --speed=2.5"},
    {{"serve"}, "serve --index=0 --timeout=10 --listen=127.0.0.1:8765"},
    {{"serve", "--listen", "0.0.0.0:80", "--token-file", "t.txt"},
     "serve --index=0 --timeout=10 --listen=0.0.0.0:80 --token-file=t.txt"},
    {{"serve", "--listen=[::1]:8765", "--token", "0123456789abcdef"},
     "serve --index=0 --timeout=10 --listen=[::1]:8765 --token=0123456789abcdef"},
    // --unchecked lets negative coordinates, displays and codes through.
    {{"--unchecked", "tap", "-5", "20"}, "tap [-5] [20] --index=0 --unchecked --timeout=10 --display=0"},
    {{"--unchecked", "--display", "-1", "key", "down", "-3"},
     "key down [-3] --index=0 --unchecked --timeout=10 --display=-1"},
    {{"key", "down", "-3", "--unchecked"}, "key down [-3] --index=0 --unchecked --timeout=10 --display=0"},
    // --help answers whatever else the line holds; --version takes no word.
    {{"--help"}, "help"},
    {{"-h"}, "help"},
    {{"tap", "--help"}, "help"},
    {{"--bogus", "--help"}, "help"},
    {{"--version"}, "version"},
    {{"--quiet", "--version"}, "version"},
    // Usage errors.
    {{}, "error: no command given"},
    {{"nosuch"}, "error: unknown command 'nosuch'"},
    {{"display_id", "com.example.app"}, "error: unknown command 'display_id'; did you mean display-id?"},
    {{"tapp", "1", "2"}, "error: unknown command 'tapp'; did you mean tap?"},
    {{"long", "1", "2"}, "error: unknown command 'long'; did you mean long-press?"},
    {{"--bogus", "tap", "1", "2"}, "error: unknown option '--bogus'"},
    {{"--instal", "x", "tap", "1", "2"}, "error: unknown option '--instal'; did you mean --install?"},
    {{"--pixelformat=rgba", "capture"},
     "error: unknown option '--pixelformat'; did you mean --pixel-format?"},
    {{"tap", "10"}, "error: tap needs X Y"},
    {{"view", "--zoom", "0"}, "error: --zoom must be a factor from 0.1 to 10, such as 0.5 or 2, not '0'"},
    {{"view", "--zoom", "11"}, "error: --zoom must be a factor from 0.1 to 10, such as 0.5 or 2, not '11'"},
    {{"view", "--zoom", ".5"}, "error: --zoom must be a factor from 0.1 to 10, such as 0.5 or 2, not '.5'"},
    {{"view", "--speed", "2"}, "error: --speed does not apply to view (only to play)"},
    {{"play"}, "error: play needs FILE"},
    {{"play", "f", "--speed", "-1"},
     "error: --speed must be a factor from 0.1 to 10, such as 0.5 or 2, not '-1'"},
    {{"tap", "10", "abc"}, "error: Y must be a whole number, not 'abc'"},
    {{"tap", "10", "99999999999"}, "error: Y 99999999999 is out of range (0 to 2147483647)"},
    {{"tap", "10", "123456789012345678901234"},
     "error: Y 123456789012345678901234 is out of range (0 to 2147483647)"},
    {{"tap", "10", "+5"}, "error: Y must be a whole number, not '+5'"},
    {{"tap", "10", " 5"}, "error: Y must be a whole number, not ' 5'"},
    {{"tap", "10", "20", "extra"}, "error: unexpected argument 'extra' (tap X Y)"},
    {{"tap", "-5", "20"},
     "error: X must be a whole number from 0 to 2147483647, not '-5' (pass --unchecked to send it anyway)"},
    {{"--display", "-1", "tap", "1", "2"},
     "error: --display must be a whole number from 0 to 2147483647, not '-1' (pass --unchecked to send it "
     "anyway)"},
    {{"key", "down", "-3"},
     "error: CODE must be a whole number from 0 to 2147483647, not '-3' (pass --unchecked to send it "
     "anyway)"},
    {{"--index", "-1", "tap", "1", "2"},
     "error: --index must be a whole number from 0 to 2147483647, not '-1'"},
    {{"--unchecked", "--index", "-1", "tap", "1", "2"},
     "error: --index must be a whole number from 0 to 2147483647, not '-1'"},
    {{"--unchecked", "finger", "down", "0", "1", "2"},
     "error: ID must be a whole number from 1 to 10, not '0'"},
    {{"tap", "1", "2", "--ms", "5"}, "error: --ms does not apply to tap (only to long-press, swipe, pinch)"},
    {{"text", "a", "--display", "1"},
     "error: --display does not apply to text (only to capture, watch, tap, "
     "long-press, swipe, pinch, touch, drag, finger, key, wait, find, tap-image, view)"},
    {{"long-press", "1", "2", "--ms", "-5"}, "error: --ms must be a whole number from 0 to 60000, not '-5'"},
    {{"long-press", "1", "2", "--ms"}, "error: --ms needs a value (T)"},
    {{"--quiet=yes", "tap", "1", "2"}, "error: --quiet takes no value"},
    {{"tap", "1", "2", "--display", "1", "--display=2"}, "error: --display is given twice"},
    {{"pinch", "1", "2", "3"}, "error: pinch needs CX CY R1 R2"},
    {{"capture", "-o", "a", "--region", "1,2,3"},
     "error: --region must be X,Y,W,H: the rectangle's top left corner and its size in pixels, such as "
     "0,0,320,180, not '1,2,3'"},
    {{"capture", "-o", "a", "--region", "1,2,0,4"},
     "error: --region must be X,Y,W,H: the rectangle's top left corner and its size in pixels, such as "
     "0,0,320,180, not '1,2,0,4'"},
    {{"capture", "-o", "a", "--region", "2147483647,0,1,1"},
     "error: --region must be X,Y,W,H: the rectangle's top left corner and its size in pixels, such as "
     "0,0,320,180, not '2147483647,0,1,1'"},
    {{"capture", "-o", "a", "--scale", "5"}, "error: --scale must be a whole number from 1 to 4, not '5'"},
    {{"serve", "--listen", "8765"},
     "error: --listen must be ADDR:PORT: an IP address and a port from 1 to 65535, such as 127.0.0.1:8765 or "
     "0.0.0.0:8765, not '8765'"},
    {{"serve", "--listen", "127.0.0.1:0"},
     "error: --listen must be ADDR:PORT: an IP address and a port from 1 to 65535, such as 127.0.0.1:8765 or "
     "0.0.0.0:8765, not '127.0.0.1:0'"},
    {{"serve", "--listen", "127.0.0.1:65536"},
     "error: --listen must be ADDR:PORT: an IP address and a port from 1 to 65535, such as 127.0.0.1:8765 or "
     "0.0.0.0:8765, not '127.0.0.1:65536'"},
    {{"serve", "--listen", "::1:8765"},
     "error: --listen must be ADDR:PORT: an IP address and a port from 1 to 65535, such as 127.0.0.1:8765 or "
     "0.0.0.0:8765, not '::1:8765'"},
    {{"serve", "--listen", "localhost:8765"},
     "error: --listen must be ADDR:PORT: an IP address and a port from 1 to 65535, such as 127.0.0.1:8765 or "
     "0.0.0.0:8765, not 'localhost:8765'"},
    {{"serve", "--listen", ":8765"},
     "error: --listen must be ADDR:PORT: an IP address and a port from 1 to 65535, such as 127.0.0.1:8765 or "
     "0.0.0.0:8765, not ':8765'"},
    {{"serve", "--listen", "127.0.0.1:"},
     "error: --listen must be ADDR:PORT: an IP address and a port from 1 to 65535, such as 127.0.0.1:8765 or "
     "0.0.0.0:8765, not '127.0.0.1:'"},
    {{"wait", "change", "--for", "100"}, "error: --for does not apply to wait change (only to wait)"},
    {{"--timeout", "-1", "tap", "1", "2"},
     "error: --timeout must be a whole number from 0 to 86400, not '-1'"},
    {{"pinch", "1", "2", "3", "100001"}, "error: R2 must be a whole number from 0 to 100000, not '100001'"},
    {{"finger", "down", "11", "5", "5"}, "error: ID must be a whole number from 1 to 10, not '11'"},
    {{"key"}, "error: key needs down, up or press"},
    {{"key", "hold", "4"}, "error: key needs down, up or press, not 'hold'"},
    {{"key", "pres", "4"}, "error: key needs down, up or press, not 'pres'; did you mean press?"},
    {{"capture"}, "error: capture needs -o PATH"},
    {{"capture", "-o", ""}, "error: -o must be a path, not an empty word"},
    {{"--install=", "tap", "1", "2"}, "error: --install must be a path, not an empty word"},
    {{"capture", "-o", "a.png", "--pixel-format", "yuv"},
     "error: --pixel-format must be bgra, rgba, argb or abgr, not 'yuv'"},
    {{"watch", "-o", "frames", "--fps", "0"}, "error: --fps must be a whole number from 1 to 120, not '0'"},
    {{"watch", "-o", "frames"}, "error: watch needs --fps N"},
    {{"display-id"}, "error: display-id needs PACKAGE [INDEX]"},
    {{"display-id", "com.example.app", "-1"},
     "error: INDEX must be a whole number from 0 to 2147483647, not '-1'"},
    {{"--version", "extra"}, "error: unexpected argument 'extra' (--version takes none)"},
    {{"tap", "--version"}, "error: unexpected argument 'tap' (--version takes none)"},
    {{"--version", "--fps", "3"}, "error: --fps does not apply to --version"},
    // A word in a message keeps the message on one line.
    {{"tap", "1", "2\n3"}, "error: Y must be a whole number, not '2\\n3'"},
    {{"no\x01such"}, "error: unknown command 'no\\x01such'"},
};

const Case kSimLines[] = {
    {{"--install", "d"}, "(serving) --install=d --instances=1 --size=540x960 --rotation=0 --displays=2"},
    {{"--install=d", "--instances=3", "--size=1280x720", "--rotation=90", "--apps", "apps.txt", "--hang-on",
      "capture"},
     "(serving) --install=d --instances=3 --size=1280x720 --rotation=90 --apps=apps.txt --hang-on=capture "
     "--displays=2"},
    {{"--stop", "--install", "d"}, "--stop --install=d"},
    {{"--help"}, "help"},
    {{"--install", "d", "-h"}, "help"},
    {{"--version"}, "version"},
    {{}, "error: vexa-sim needs --install DIR"},
    {{"--stop"}, "error: --stop needs --install DIR"},
    {{"--stop", "--size", "10x10", "--install", "d"}, "error: --size does not apply to --stop"},
    {{"--instances", "2", "--stop", "--install", "d"}, "error: --instances does not apply to --stop"},
    {{"--install", "d", "--size", "0x5"},
     "error: --size must be WIDTHxHEIGHT, each from 1 to 8192, such as 540x960, not '0x5'"},
    {{"--install", "d", "--size", "540"},
     "error: --size must be WIDTHxHEIGHT, each from 1 to 8192, such as 540x960, not '540'"},
    {{"--install", "d", "--size", "8193x10"},
     "error: --size must be WIDTHxHEIGHT, each from 1 to 8192, such as 540x960, not '8193x10'"},
    {{"--install", "d", "--rotation", "45"}, "error: --rotation must be 0, 90, 180 or 270, not '45'"},
    {{"--install", "d", "--instances", "32"},
     "error: --instances must be a whole number from 1 to 31, not '32'"},
    {{"--install", "d", "--settle-after-input", "300"},
     "(serving) --install=d --instances=1 --size=540x960 --rotation=0 --settle-after-input=300 "
     "--displays=2"},
    {{"--install", "d", "--settle-after-input", "0"},
     "error: --settle-after-input must be a whole number from 1 to 3600000, not '0'"},
    {{"--install", "d", "--hang-on", "all"},
     "error: --hang-on must be capture, input, text or lookup, not 'all'"},
    {{"--version", "extra"}, "error: unexpected argument 'extra' (--version takes none)"},
    {{"--install", "d", "extra"}, "error: unexpected argument 'extra'"},
    {{"--instnces", "2", "--install", "d"}, "error: unknown option '--instnces'; did you mean --instances?"},
    {{"--instance", "2", "--install", "d"},
     "(serving) --install=d --instances=1 --instance=2 --size=540x960 --rotation=0 --displays=2"},
    {{"--stop", "--install", "d", "--instance", "2"}, "--stop --install=d --instance=2"},
    {{"--install", "d", "--displays", "3", "--frame-lines", "--no-mark"},
     "(serving) --install=d --instances=1 --size=540x960 --rotation=0 --displays=3 --frame-lines --no-mark"},
    {{"--install", "d", "--displays", "0"},
     "error: --displays must be a whole number from 1 to 256, not '0'"},
    {{"--stop", "--install", "d", "--frame-lines"}, "error: --frame-lines does not apply to --stop"},
};

// Takes the table as a half-open range, so one function serves tables of different lengths; end is
// never read.
void expect_outcomes(const Grammar& grammar, const Case* begin, const Case* end) {
    for (const Case* row = begin; row != end; ++row) {
        // Builds a label for the failure message. Each word is quoted so that empty words and
        // blanks stay visible: the words text and "" read as vexa 'text' ''.
        std::string line = grammar.tool;
        for (const std::string& word : row->words) line += " '" + word + "'";
        // An EXPECT, not an ASSERT, so one wrong row does not hide the rows after it. outcome()
        // returns a std::string, which makes this a comparison of text and not of pointers.
        EXPECT_EQ(outcome(grammar, row->words), row->outcome) << line;
    }
}

TEST(CommandLine, VexaLinesComeToTheirCommandsOrSayWhatIsWrong) {
    // std::begin and std::end take the length from the array itself, so a new row is tested
    // without a count to update.
    expect_outcomes(vexa_cli::vexa_grammar(), std::begin(kVexaLines), std::end(kVexaLines));
}

TEST(CommandLine, VexaSimLinesComeToTheirFormsOrSayWhatIsWrong) {
    expect_outcomes(vexa_sim::sim_grammar(), std::begin(kSimLines), std::end(kSimLines));
}

// Counts newline characters, so a last line without one would not be counted. "a\nb" gives 1 and
// "a\nb\n" gives 2; the error texts tested below end in a newline.
size_t lines_of(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A usage error is its message, the command's usage when there is one and
// a pointer to --help: never more than three lines.
TEST(CommandLine, AUsageErrorTakesAtMostThreeLines) {
    // Both tuples must have the same type, a grammar pointer and two row pointers, or the braced
    // list has no element type to deduce. Taking the grammars' addresses avoids copying them and
    // needs functions that return references.
    for (const auto& [grammar, begin, end] :
         {std::tuple{&vexa_cli::vexa_grammar(), std::begin(kVexaLines), std::end(kVexaLines)},
          std::tuple{&vexa_sim::sim_grammar(), std::begin(kSimLines), std::end(kSimLines)}}) {
        for (const Case* row = begin; row != end; ++row) {
            // Rows that parse, or that ask for help or the version, throw nothing and are passed
            // over. That the error rows do throw is checked by expect_outcomes, not here.
            try {
                vexa_tools::parse_command_line(*grammar, row->words);
            } catch (const UsageError& error) {
                const std::string text = vexa_tools::usage_error_text(*grammar, error);
                // The count of newlines is at most three: the message, perhaps a usage line, and
                // the pointer to --help. A word holding a raw newline would add a line, which is
                // why "2\n3" is in the table and is shown escaped.
                EXPECT_LE(lines_of(text), 3u) << text;
                // rfind from position 0 can match only at the very start, so this means "begins
                // with": the tool's name, a colon, the message and its newline.
                EXPECT_EQ(text.rfind(std::string(grammar->tool) + ": " + error.what() + "\n", 0), 0u) << text;
                // Searched for anywhere in the text, because its line number depends on whether a
                // usage line comes before it.
                EXPECT_NE(text.find("run " + std::string(grammar->tool) + " --help"), std::string::npos)
                    << text;
            }
        }
    }
}

TEST(CommandLine, AnUnknownCommandTakesTwoLinesAndAnArgumentErrorShowsTheCommandsUsage) {
    const Grammar& vexa = vexa_cli::vexa_grammar();
    // Returns the full text printed for a bad line. Both return statements must give std::string,
    // as the lambda's return type is deduced from them.
    auto text = [&](const std::vector<std::string>& words) {
        try {
            vexa_tools::parse_command_line(vexa, words);
        } catch (const UsageError& error) {
            return vexa_tools::usage_error_text(vexa, error);
        }
        // Reached only when the words parsed. The empty text then matches neither expectation
        // below, so a line that is wrongly accepted fails the test.
        return std::string();
    };
    // With no known command there is no usage to show, which leaves two lines. No command is close
    // enough to "nosuch" either, so no suggestion is added to the message.
    EXPECT_EQ(text({"nosuch"}),
              "vexa: unknown command 'nosuch'\nrun vexa --help for every command and option\n");
    // The command was recognised before its arguments proved too few, so its usage goes in the
    // middle. That usage names --display but not --index or --timeout, though tap takes those as
    // well.
    EXPECT_EQ(text({"tap", "10"}),
              "vexa: tap needs X Y\nusage: vexa tap X Y [--display D]\nrun vexa --help for every command and "
              "option\n");
}

// --help shows every option with its help and every command with its usage.
TEST(CommandLine, TheUsageDescribesEveryOptionAndCommand) {
    for (const Grammar* grammar : {&vexa_cli::vexa_grammar(), &vexa_sim::sim_grammar()}) {
        const std::string usage = vexa_tools::usage_text(*grammar);
        // The same "begins with" test as above, with a blank after the tool's name so that a
        // longer name with the same start does not pass.
        EXPECT_EQ(usage.rfind(std::string("usage: ") + grammar->tool + " ", 0), 0u) << usage;
        for (const Option& option : grammar->options) {
            // An option with a value must stand next to its placeholder, as in "--ms T"; a switch
            // is searched for by its flag alone. The conditionals keep a null value out of the
            // string, which must not be built from a null pointer.
            EXPECT_NE(usage.find(option.flag + std::string(option.value ? " " : "") +
                                 (option.value ? option.value : "")),
                      std::string::npos)
                << option.flag;
            // The help must appear in one piece: if the usage broke a long help text over two
            // lines, it would not be found.
            EXPECT_NE(usage.find(option.help), std::string::npos) << option.flag;
        }
        for (const vexa_tools::Command& command : grammar->commands) {
            // The same holds for a command's usage: what command_usage returns must stand in the
            // full text unbroken.
            EXPECT_NE(usage.find(vexa_tools::command_usage(*grammar, command)), std::string::npos)
                << command.name;
            EXPECT_NE(usage.find(command.help), std::string::npos) << command.name;
        }
    }
    // One option can have a different fallback for each command, and its help has to list them.
    // The swipe row of kVexaLines passes its own --ms, so swipe's 300 is checked here.
    EXPECT_NE(vexa_tools::usage_text(vexa_cli::vexa_grammar())
                  .find("(default: long-press 1000, swipe 300, pinch 500)"),
              std::string::npos);
}

// Every key name vexa takes is listed with its code, in lines that fit.
TEST(CommandLine, TheUsageListsEveryKeyName) {
    const std::string usage = vexa_tools::usage_text(vexa_cli::vexa_grammar());
    const size_t list = usage.find("key names (for CODE): soft_left 1, soft_right 2, home 3, back 4, ");
    ASSERT_NE(list, std::string::npos) << usage;
    EXPECT_NE(usage.find("each key also by Android's name, as adb spells it: KEYCODE_ENTER,", list),
              std::string::npos);
    for (const vesperline::key::Name& key : vesperline::key::names) {
        if (std::string(key.name).rfind("KEYCODE_", 0) == 0) continue;
        const std::string entry = std::string(key.name) + " " + std::to_string(key.code);
        EXPECT_NE(usage.find(" " + entry + ",", list) == std::string::npos
                      ? usage.find(" " + entry + "\n", list)
                      : 0,
                  std::string::npos)
            << entry;
    }
    for (size_t at = list, end; (end = usage.find('\n', at)) != std::string::npos; at = end + 1)
        EXPECT_LE(end - at, 100u) << usage.substr(at, end - at);
}

// Every flag a command names is a row of the table, and every fallback is of
// an option the command takes.
TEST(CommandLine, TheTablesNameOnlyTheirOwnOptions) {
    for (const Grammar* grammar : {&vexa_cli::vexa_grammar(), &vexa_sim::sim_grammar()}) {
        // Compares a std::string with the table's flag, so two separate literals with the same
        // text count as equal.
        auto known = [&](const std::string& flag) {
            return std::any_of(grammar->options.begin(), grammar->options.end(),
                               [&](const Option& option) { return flag == option.flag; });
        };
        for (const vexa_tools::Command& command : grammar->commands) {
            for (const char* flag : command.required) EXPECT_TRUE(known(flag)) << command.name << " " << flag;
            for (const char* flag : command.optional) EXPECT_TRUE(known(flag)) << command.name << " " << flag;
            // A fallback's first part is its flag, and it is looked up in the optional list alone.
            // A flag found only among the required ones fails here: the line must give that
            // option, so its fallback could never be used.
            for (const auto& fallback : command.fallbacks)
                EXPECT_TRUE(std::count(command.optional.begin(), command.optional.end(), fallback.first))
                    << command.name << " " << fallback.first;
        }
    }
}

// -o's extension names the image's form, in any case; "-" is standard
// output, which takes a PNG.
TEST(CommandLine, TheImagesExtensionNamesItsForm) {
    using vexa_cli::ImageForm;
    const std::pair<const char*, ImageForm> known[] = {
        {"a.png", ImageForm::png},          {"-", ImageForm::png},       {"C:\\x.y\\A.PNG", ImageForm::png},
        {"a.jpg", ImageForm::jpeg},         {"a.JPEG", ImageForm::jpeg}, {"frame.raw", ImageForm::raw},
        {"frames/f.bgra", ImageForm::bgra},
    };
    for (const auto& [path, form] : known) {
        ImageForm found = ImageForm::raw;
        EXPECT_TRUE(vexa_cli::image_form_of(path, found)) << path;
        EXPECT_EQ(found, form) << path;
    }
    for (const char* path : {"a.gif", "frame", "C:\\x.png\\frame", "a.png.txt", "a.", "--", ".\\png"}) {
        ImageForm found;
        EXPECT_FALSE(vexa_cli::image_form_of(path, found)) << path;
    }
}

struct Meant {
    const char* word;
    const char* meant;  // "" for none
};

TEST(CommandLine, ClosestWordAllowsAFewEditsForTheWordsLength) {
    const std::vector<std::string> words = {"capture", "watch", "tap", "touch", "display-id", "long-press"};
    // "tpa" swaps two letters of tap and "tapp" adds one; both are accepted. "tp" is also a single
    // edit from tap, but two letters are too few to allow it. Capitals do not count against a
    // word, and "long" finds long-press although six characters are missing, so a leading part of
    // a word is accepted too.
    const Meant rows[] = {
        {"display_id", "display-id"},
        {"DISPLAY-ID", "display-id"},
        {"captrue", "capture"},
        {"tapp", "tap"},
        {"tpa", "tap"},
        {"tuoch", "touch"},
        {"wacth", "watch"},
        {"long", "long-press"},
        {"nosuch", ""},
        {"tp", ""},
        {"x", ""},
        {"", ""},
    };
    // The typed word goes first and the candidates second. Finding nothing gives an empty result,
    // not an error, and so does an empty word.
    for (const Meant& row : rows) EXPECT_EQ(vexa_tools::closest_word(row.word, words), row.meant) << row.word;
}

}  // namespace
