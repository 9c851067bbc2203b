#include "version_info.h"

#include <vector>

#include "tool_common.h"

namespace vexa_cli {

std::string module_version_line(HMODULE module) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    std::wstring full(path, length < MAX_PATH ? length : 0);
    std::string name = vexa_tools::narrow(full.substr(full.find_last_of(L"\\/") + 1));
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(full.c_str(), &ignored);
    std::vector<unsigned char> data(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (size == 0 || !GetFileVersionInfoW(full.c_str(), 0, size, data.data()) ||
        !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) || !fixed ||
        fixed_size < sizeof(VS_FIXEDFILEINFO))
        return name + " has no version information (" + vexa_tools::narrow(full) + ")";
    return name + " " + std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
           std::to_string(LOWORD(fixed->dwFileVersionLS)) + " (" + vexa_tools::narrow(full) + ")";
}

}  // namespace vexa_cli
