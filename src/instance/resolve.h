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

// Every step of resolution; prints nothing.
InstanceResolution resolve_instance(const wchar_t* install_path, int32_t instance_index);

// Empty when the instance cannot be resolved; prints nothing.
std::string resolve_instance_name(const wchar_t* install_path, int32_t instance_index);

}  // namespace vesperline
