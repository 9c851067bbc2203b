#include "connection/frame_lock_section.h"

#include <map>
#include <mutex>

#include "platform/os.h"

namespace vesperline {

namespace {

// The section beside the frame section: the instance name and this suffix.
constexpr const char kLockSectionSuffix[] = ".vesperline-capture-lock";
constexpr DWORD kLockSectionSize = sizeof(std::atomic<uint32_t>);

bool process_gone(uint32_t process_id) {
    HANDLE process = os.open_process(SYNCHRONIZE, FALSE, process_id);
    // A process that lives but may not be opened is no reason to take over.
    if (!process) return os.get_last_error() == ERROR_INVALID_PARAMETER;
    bool gone = os.wait_for_single_object(process, 0) == WAIT_OBJECT_0;
    os.close_handle(process);
    return gone;
}

struct LockSection {
    HANDLE mapping;
    void* view;
    FrameLock lock;
    LockSection(HANDLE mapping_handle, void* mapped)
        : mapping(mapping_handle),
          view(mapped),
          lock(static_cast<std::atomic<uint32_t>*>(mapped),
               FrameLockHost{static_cast<uint32_t>(os.get_current_process_id()), process_gone}) {}
    LockSection(const LockSection&) = delete;
    LockSection& operator=(const LockSection&) = delete;
    ~LockSection() {
        os.unmap_view_of_file(view);
        os.close_handle(mapping);
    }
};

std::mutex table_lock;
// Never destroyed, as the registry is not: a lock may still be in use when
// the library is unloaded.
auto& open_sections = *new std::map<std::string, std::weak_ptr<LockSection>>();

}  // namespace

OpenedFrameLock open_frame_lock(const std::string& instance_name) {
    std::lock_guard<std::mutex> hold(table_lock);
    for (auto entry = open_sections.begin(); entry != open_sections.end();)
        entry = entry->second.expired() ? open_sections.erase(entry) : std::next(entry);
    std::weak_ptr<LockSection>& slot = open_sections[instance_name];
    if (std::shared_ptr<LockSection> section = slot.lock())
        return {std::shared_ptr<FrameLock>(section, &section->lock)};

    std::string name = instance_name + kLockSectionSuffix;
    HANDLE mapping = os.create_file_mapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            kLockSectionSize, name.c_str());
    if (!mapping) return {nullptr, os.get_last_error()};
    void* view = os.map_view_of_file(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kLockSectionSize);
    if (!view) {
        unsigned long error = os.get_last_error();
        os.close_handle(mapping);
        return {nullptr, error};
    }
    std::shared_ptr<LockSection> section;
    try {
        section = std::make_shared<LockSection>(mapping, view);
    } catch (...) {
        os.unmap_view_of_file(view);
        os.close_handle(mapping);
        throw;
    }
    slot = section;
    return {std::shared_ptr<FrameLock>(section, &section->lock)};
}

}  // namespace vesperline
