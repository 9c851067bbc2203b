// vesperline/instances.hpp: the instances of an install directory, listed without connecting.
#ifndef VESPERLINE_INSTANCES_HPP
#define VESPERLINE_INSTANCES_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "errors.hpp"
#include "functions.hpp"
#include "../vesperline.h"

namespace vesperline {
inline namespace v0_2 {

// One instance of an install directory, as vexa_list_instances finds it.
struct InstanceInfo {
    int32_t index = 0;
    std::filesystem::path folder;
    std::string name;  // empty when its configuration names none
    bool renderer_answers = false;
    bool shell_answers = false;
    int32_t display_width = 0, display_height = 0;  // when the renderer answered
};

// The instances of the emulator installed at `install_dir`, in rising order
// of index, with whether each one's services answer (each given at most
// `timeout`, 0 for the library's 2 s). Throws Error(Result::no_connection,
// "vexa_list_instances") when the install directory has no vms folder to
// list.
inline std::vector<InstanceInfo> instances(const std::filesystem::path& install_dir,
                                           std::chrono::milliseconds timeout = std::chrono::milliseconds(0),
                                           const Functions& functions = Functions::linked()) {
    constexpr const char* kName = "vexa_list_instances";
    if (!functions.list_instances)
        throw Error(Result::invalid_argument, "instances", "the library has no vexa_list_instances");
    if (timeout.count() < 0 || timeout.count() > (std::numeric_limits<int32_t>::max)())
        throw Error(Result::invalid_argument, "instances", "a timeout outside 0 to 2^31 - 1 ms");
    const std::wstring path = install_dir.wstring();
    const auto ms = static_cast<int32_t>(timeout.count());
    int32_t count = 0;
    int32_t result = functions.list_instances(path.c_str(), ms, nullptr, 0, &count);
    if (result != RESULT_OK) throw Error(static_cast<Result>(result), kName, "no vms folder to list");
    std::vector<vexa_instance> found(static_cast<size_t>(count));
    int32_t listed = 0;
    result = functions.list_instances(path.c_str(), ms, found.data(), count, &listed);
    if (result != RESULT_OK) throw Error(static_cast<Result>(result), kName, "no vms folder to list");
    found.resize(static_cast<size_t>((std::min)(listed, count)));
    std::vector<InstanceInfo> out;
    for (const vexa_instance& i : found)
        out.push_back(InstanceInfo{i.index, std::filesystem::path(i.folder), i.name, i.renderer_answers != 0,
                                   i.shell_answers != 0, i.display_width, i.display_height});
    return out;
}

}  // namespace v0_2
}  // namespace vesperline

#endif
