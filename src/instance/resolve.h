// Turning an install directory and an instance index into the instance name.
#pragma once

#include <cstdint>
#include <string>

namespace vesperline {

// What resolution found at each step, for a caller that explains a failure
// (vexa does); the library itself uses only `name`.
struct InstanceResolution {
    std::wstring vms_path;     // the install path and "\vms\"
    bool vms_listed = false;   // the vms folder could be listed
    std::wstring folder;       // the instance folder's name; empty when none qualified
    std::wstring config_path;  // set once a folder was found
    bool config_opened = false;
    // The configuration's last line holds "instance_name" but ends without a
    // line feed, so it is never examined.
    bool unfinished_key_line = false;
    // A line holding "instance_name" decided; `name` is empty when it held
    // no "ginstance".
    bool decided = false;
    std::string name;  // empty when the instance cannot be resolved
};

// Every step of resolution; prints nothing. Only a file on disk is read as
// the configuration (a pipe or device that never answers could hold the read
// forever; such a file is as none), and of it only its first
// kConfigReadLimit bytes: a line that the limit cuts is never examined, as a
// last line without a line feed.
InstanceResolution resolve_instance(const wchar_t* install_path, int32_t instance_index);
inline constexpr uint32_t kConfigReadLimit = 64 * 1024;

// The same steps for the instance folder `folder` of the vms folder, already
// found (the first that a listing of vms gives for the index).
InstanceResolution resolve_in_folder(const wchar_t* install_path, std::wstring folder);

// Empty when the instance cannot be resolved; prints nothing.
std::string resolve_instance_name(const wchar_t* install_path, int32_t instance_index);

}  // namespace vesperline
