#include "instance/connect_text.h"

#include <algorithm>
#include <cstring>

#include "vesperline.h"

namespace vesperline {

namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

// The folder above `install` when its last name is vms (in any case): the
// install directory it was meant to be, a drive's root keeping its separator.
bool parent_of_vms(std::u16string_view install, std::u16string_view& parent) {
    while (!install.empty() && is_separator(install.back())) install.remove_suffix(1);
    size_t last = install.size();
    while (last > 0 && !is_separator(install[last - 1])) --last;
    const std::u16string_view name = install.substr(last);
    if (last == 0 || name.size() != 3) return false;
    for (size_t i = 0; i < 3; ++i)
        if ((name[i] | 0x20) != u"vms"[i]) return false;
    parent = install.substr(0, last > 3 ? last - 1 : last);
    return true;
}

std::string number(int64_t value) { return std::to_string(value); }

}  // namespace

std::string utf8_of(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

void copy_cut(std::string_view text, char* out, size_t size) {
    size_t length = std::min(text.size(), size - 1);
    // A byte 10xxxxxx continues a character: the cut goes before its first byte.
    if (length < text.size())
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    std::memcpy(out, text.data(), length);
    out[length] = 0;
}

bool connect_failure_sentence(const ConnectFailure& f, std::string& sentence) {
    const std::string install = utf8_of(f.install), path = utf8_of(f.path), name(f.name);
    const std::string index = number(f.index);
    switch (f.step) {
        case VEXA_CONNECT_NO_VMS_FOLDER: {
            std::u16string_view parent;
            if (parent_of_vms(f.install, parent)) {
                sentence = install + " is the vms folder itself; pass the install directory that holds it, " +
                           utf8_of(parent);
            } else {
                sentence = "no vms folder in " + install + ": it is not an emulator install directory";
            }
            return true;
        }
        case VEXA_CONNECT_NO_FOLDER:
            sentence = "no instance folder ending in -" + index + " under " + path +
                       ": there is no instance " + index;
            return true;
        case VEXA_CONNECT_NO_CONFIG:
            sentence = "the instance folder has no readable configuration file " + path;
            return true;
        case VEXA_CONNECT_NO_NAME:
            switch (f.reason) {
                case VEXA_NAME_NO_LINE:
                    sentence = path + ": no line holds \"instance_name\", so it names no instance";
                    return true;
                case VEXA_NAME_UNFINISHED_LINE:
                    sentence = path +
                               ": the line with \"instance_name\" has no line feed at its end, and only "
                               "complete lines are read; end the file with a line feed";
                    return true;
                case VEXA_NAME_NOT_GINSTANCE:
                    sentence = path +
                               ": the first line with \"instance_name\" has no value starting \"ginstance\" "
                               "(that line decides; later lines are not read)";
                    return true;
                default:
                    return false;
            }
        default:
            break;
    }
    const std::string instance = "instance " + index + " (" + path + ", named " + name + ")";
    switch (f.step) {
        case VEXA_CONNECT_ANSWERS:
            sentence = instance + " answers now, but the connect failed; try again";
            return true;
        case VEXA_CONNECT_NO_RENDERER:
            sentence =
                instance + " does not answer: its services are not running; start the emulator and try again";
            return true;
        case VEXA_CONNECT_NO_SHELL:
            sentence =
                instance +
                " does not answer in full: its renderer answers, its shell does not; start the emulator "
                "and try again";
            return true;
        case VEXA_CONNECT_SECTION_HELD:
            sentence =
                instance + " answers, but another process holds its frame section \"" + name + "\" at " +
                number(f.section_bytes) + " bytes, made before the display grew to " +
                number(f.display_width) + "x" + number(f.display_height) + " (" + number(f.needed_bytes) +
                " bytes); end that process's connection (vexa_disconnect, or end the process) and connect "
                "again";
            return true;
        default:
            return false;
    }
}

}  // namespace vesperline
