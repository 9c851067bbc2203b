#include "connect_diagnosis.h"

#include <windows.h>

#include "instance/resolve.h"
#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::narrow;

std::string explain_failed_connect(const std::wstring& install, int32_t index) {
    const vesperline::InstanceResolution found = vesperline::resolve_instance(install.c_str(), index);
    const std::string dir = narrow(install);
    const std::string vms = narrow(found.vms_path.substr(0, found.vms_path.size() - 1));
    const std::string config = narrow(found.config_path);
    // The install directory is the folder above vms (a drive's root keeps
    // its separator).
    const size_t name = install.find_last_of(L"\\/") + 1;
    std::wstring parent = install.substr(0, name);
    if (parent.size() > 3) parent.pop_back();
    if (!found.vms_listed && name > 0 &&
        CompareStringOrdinal(install.c_str() + name, -1, L"vms", -1, TRUE) == CSTR_EQUAL)
        return dir + " is the vms folder itself; pass the install directory that holds it, " + narrow(parent);
    if (!found.vms_listed)
        return "no vms folder in " + dir +
               ": it is not an emulator install directory (pass the emulator's, or "
               "start vexa-sim --install " +
               dir + ")";
    if (found.folder.empty())
        return "no instance folder ending in -" + std::to_string(index) + " under " + vms +
               ": there is no instance " + std::to_string(index) + " (check --index)";
    if (!found.config_opened) return "the instance folder has no readable configuration file " + config;
    if (found.unfinished_key_line)
        return config +
               ": the line with \"instance_name\" has no line feed at its end, and only complete lines "
               "are read; end the file with a line feed";
    if (found.decided && found.name.empty())
        return config +
               ": the first line with \"instance_name\" has no value starting \"ginstance\" (that line "
               "decides; later lines are not read)";
    if (!found.decided) return config + ": no line holds \"instance_name\", so it names no instance";
    return "instance " + std::to_string(index) + " (" + vms + "\\" + narrow(found.folder) + ", named " +
           found.name +
           ") does not answer: its services are not running; start the emulator, or vexa-sim --install " +
           dir + ", and try again";
}

}  // namespace vexa_cli
