#include "connect_diagnosis.h"

#include <windows.h>

#include <memory>

#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::narrow;

std::string explain_failed_connect(const vesperline::Functions& functions, const std::wstring& install,
                                   int32_t index, int32_t timeout_ms) {
    // Large: two paths of 4096 units.
    auto check = std::make_unique<vexa_connect_check>();
    if (functions.explain_connect(install.c_str(), index, timeout_ms, check.get()) != RESULT_OK)
        return "instance " + std::to_string(index) + " of " + narrow(install) + " cannot be connected";
    const std::string dir = narrow(install);
    const std::string path = narrow(check->path);
    const std::string name = check->name;
    switch (check->step) {
        case VEXA_CONNECT_NO_VMS_FOLDER: {
            // The install directory is the folder above vms (a drive's root
            // keeps its separator).
            const size_t last = install.find_last_of(L"\\/") + 1;
            std::wstring parent = install.substr(0, last);
            if (parent.size() > 3) parent.pop_back();
            if (last > 0 && CompareStringOrdinal(install.c_str() + last, -1, L"vms", -1, TRUE) == CSTR_EQUAL)
                return dir + " is the vms folder itself; pass the install directory that holds it, " +
                       narrow(parent);
            return "no vms folder in " + dir +
                   ": it is not an emulator install directory (pass the emulator's, or start vexa-sim "
                   "--install " +
                   dir + ")";
        }
        case VEXA_CONNECT_NO_FOLDER:
            return "no instance folder ending in -" + std::to_string(index) + " under " + path +
                   ": there is no instance " + std::to_string(index) + " (check --index)";
        case VEXA_CONNECT_NO_CONFIG:
            return "the instance folder has no readable configuration file " + path;
        case VEXA_CONNECT_NO_NAME:
            if (check->reason == VEXA_NAME_UNFINISHED_LINE)
                return path +
                       ": the line with \"instance_name\" has no line feed at its end, and only complete "
                       "lines "
                       "are read; end the file with a line feed";
            if (check->reason == VEXA_NAME_NOT_GINSTANCE)
                return path +
                       ": the first line with \"instance_name\" has no value starting \"ginstance\" (that "
                       "line "
                       "decides; later lines are not read)";
            return path + ": no line holds \"instance_name\", so it names no instance";
        default:
            break;
    }
    const std::string instance = "instance " + std::to_string(index) + " (" + path + ", named " + name + ")";
    const std::string start_it = "start the emulator, or vexa-sim --install " + dir + ", and try again";
    switch (check->step) {
        case VEXA_CONNECT_NO_RENDERER:
            return instance + " does not answer: its services are not running; " + start_it;
        case VEXA_CONNECT_NO_SHELL:
            return instance + " does not answer in full: its renderer answers, its shell does not; " +
                   start_it;
        case VEXA_CONNECT_SECTION_HELD:
            return instance + " answers, but another process holds its frame section \"" + name + "\" at " +
                   std::to_string(check->section_bytes) + " bytes, made before the display grew to " +
                   std::to_string(check->display_width) + "x" + std::to_string(check->display_height) + " (" +
                   std::to_string(check->needed_bytes) +
                   " bytes); end that process's connection (vexa_disconnect, or end the process) and connect "
                   "again";
        default:
            return instance +
                   " answers now, but the connect failed (see the library's lines above); try again";
    }
}

}  // namespace vexa_cli
