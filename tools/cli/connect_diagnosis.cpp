#include "connect_diagnosis.h"

#include <windows.h>

#include "instance/resolve.h"
#include "rpc/endpoint.h"
#include "rpc/interfaces.h"
#include "rpc/transport.h"
#include "tool_common.h"

namespace vexa_cli {

using vexa_tools::narrow;

namespace {

// The bytes of display 0's frames as the renderer tells its size now; 0 when
// it does not answer.
uint64_t display_frame_bytes(const std::string& name, std::string& size) {
    vesperline::BindingAttempt attempt =
        vesperline::create_binding(vesperline::kRendererUuidText, vesperline::make_renderer_endpoint(name));
    if (!attempt.binding) return 0;
    int32_t width = 0, height = 0, result = 0;
    float rotation = 0.0f;
    long status =
        vesperline::renderer_capture(attempt.binding, 0, 0, {}, &width, &height, &rotation, &result);
    vesperline::free_binding(attempt.binding);
    if (status != 0 || width <= 0 || height <= 0) return 0;
    size = std::to_string(width) + "x" + std::to_string(height);
    return static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u;
}

// The size of the frame section that some process holds under the name, in
// whole pages as the system tells it; 0 when none is held.
uint64_t held_section_bytes(const std::string& name) {
    HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
    if (!section) return 0;
    void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
    MEMORY_BASIC_INFORMATION region = {};
    uint64_t bytes = view && VirtualQuery(view, &region, sizeof region) ? region.RegionSize : 0;
    if (view) UnmapViewOfFile(view);
    CloseHandle(section);
    return bytes;
}

}  // namespace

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
    const std::string instance = "instance " + std::to_string(index) + " (" + vms + "\\" +
                                 narrow(found.folder) + ", named " + found.name + ")";
    // The section is made once, by the first connection, at the display's
    // size then: a display that grew since does not fit it.
    std::string size;
    const uint64_t needed = display_frame_bytes(found.name, size);
    const uint64_t held = needed ? held_section_bytes(found.name) : 0;
    if (held && held < needed)
        return instance + " answers, but another process holds its frame section \"" + found.name + "\" at " +
               std::to_string(held) + " bytes, made before the display grew to " + size + " (" +
               std::to_string(needed) +
               " bytes); end that process's connection (vexa_disconnect, or end the process) and connect "
               "again";
    return instance +
           " does not answer: its services are not running; start the emulator, or vexa-sim --install " +
           dir + ", and try again";
}

}  // namespace vexa_cli
