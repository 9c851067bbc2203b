// Turning an install directory and an instance index into the instance name.
#pragma once

#include <cstdint>
#include <string>

namespace vesperline {

// Empty when the instance cannot be resolved; prints nothing.
std::string resolve_instance_name(const wchar_t* install_path, int32_t instance_index);
std::wstring find_instance_folder(const std::wstring& vms_path, int32_t instance_index);
std::string read_instance_name(const std::wstring& config_path);

}  // namespace vesperline
