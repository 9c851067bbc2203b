#include "connection/capture_turn_section.h"

#include <cstdio>
#include <map>
#include <mutex>

#include "platform/os.h"

namespace vesperline {

namespace {

// The section beside the frame section: the instance name and this suffix,
// whose number changes with the layout of TurnShared.
constexpr const char kTurnSectionSuffix[] = ".vesperline-capture-turn-2";
constexpr DWORD kTurnSectionSize = sizeof(TurnShared);
// A waiter looks again at least this often, also when no wake comes (a
// holder whose process it may not watch).
constexpr auto kLookAgainAfter = std::chrono::milliseconds(250);

uint64_t creation_time(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!os.get_process_times(process, &created, &exited, &kernel, &user)) return 0;
    return static_cast<uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
}

class WindowsTurnHost : public TurnHost {
public:
    explicit WindowsTurnHost(std::string&& event_prefix) noexcept : event_prefix_(std::move(event_prefix)) {}
    WindowsTurnHost(const WindowsTurnHost&) = delete;
    WindowsTurnHost& operator=(const WindowsTurnHost&) = delete;
    ~WindowsTurnHost() override {
        for (HANDLE event : events_)
            if (event) os.close_handle(event);
        if (watched_) os.close_handle(watched_);
    }

    Process process(uint32_t process_id, uint64_t created) override {
        HANDLE process = open(process_id);
        if (!process)
            return os.get_last_error() == ERROR_INVALID_PARAMETER ? Process::gone : Process::unknown;
        Process answer = identify(process, created);
        os.close_handle(process);
        return answer;
    }

    void wait(uint32_t entry, uint32_t process_id, uint64_t created,
              std::chrono::steady_clock::time_point until) override {
        HANDLE handles[2];
        DWORD count = 0;
        if (HANDLE own = event(entry)) handles[count++] = own;
        if (HANDLE holder = watch(process_id, created)) handles[count++] = holder;
        const auto now = std::chrono::steady_clock::now();
        if (until <= now) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const DWORD ms =
            static_cast<DWORD>(std::min(left, std::chrono::milliseconds(kLookAgainAfter)).count());
        if (count == 0)
            os.wait_for_single_object(GetCurrentProcess(), ms);  // never ends while this runs: a sleep
        else
            os.wait_for_multiple_objects(count, handles, FALSE, ms);
    }

    void wake(uint32_t entry) override {
        if (HANDLE target = event(entry)) os.set_event(target);
    }

    uint64_t now_ms() override { return os.get_tick_count64(); }

private:
    static HANDLE open(uint32_t process_id) {
        return os.open_process(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    }

    static Process identify(HANDLE process, uint64_t created) {
        if (os.wait_for_single_object(process, 0) == WAIT_OBJECT_0) return Process::gone;
        if (created == 0) return Process::alive;
        const uint64_t its = creation_time(process);
        if (its == 0) return Process::unknown;
        // The id was given to a process created later: the one entered has ended.
        return its == created ? Process::alive : Process::gone;
    }

    // The holder's process, kept open while it stays the one watched.
    HANDLE watch(uint32_t process_id, uint64_t created) {
        std::lock_guard<Mutex> hold(lock_);
        if (watched_ && watched_id_ == process_id && watched_created_ == created) return watched_;
        if (watched_) os.close_handle(watched_);
        watched_ = open(process_id);
        watched_id_ = process_id;
        watched_created_ = created;
        if (watched_ && identify(watched_, created) != Process::alive) {
            os.close_handle(watched_);
            watched_ = nullptr;
        }
        return watched_;
    }

    HANDLE event(uint32_t entry) {
        if (entry >= kTurnMembers) return nullptr;
        std::lock_guard<Mutex> hold(lock_);
        if (!events_[entry]) {
            // No allocation: a wake may come from a release during an unwind.
            char name[MAX_PATH];
            const int length = std::snprintf(name, sizeof name, "%s%lu", event_prefix_.c_str(),
                                             static_cast<unsigned long>(entry));
            if (length > 0 && static_cast<size_t>(length) < sizeof name)
                events_[entry] = os.create_event(nullptr, FALSE, FALSE, name);
        }
        return events_[entry];
    }

    std::string event_prefix_;
    Mutex lock_;
    HANDLE events_[kTurnMembers] = {};
    HANDLE watched_ = nullptr;
    uint32_t watched_id_ = 0;
    uint64_t watched_created_ = 0;
};

// The section's mapping and view, let go of after the turn has left the table.
struct MappedSection {
    HANDLE mapping;
    void* view;
    MappedSection(HANDLE mapping_handle, void* mapped) : mapping(mapping_handle), view(mapped) {}
    MappedSection(const MappedSection&) = delete;
    MappedSection& operator=(const MappedSection&) = delete;
    ~MappedSection() {
        os.unmap_view_of_file(view);
        os.close_handle(mapping);
    }
};

struct TurnSection {
    MappedSection mapped;
    WindowsTurnHost host;
    CaptureTurn turn;
    // Nothing here throws: only the allocation of a section may.
    TurnSection(HANDLE mapping, void* view, std::string&& event_prefix) noexcept
        : mapped(mapping, view),
          host(std::move(event_prefix)),
          turn(static_cast<TurnShared*>(view), host, static_cast<uint32_t>(os.get_current_process_id()),
               creation_time(GetCurrentProcess())) {}
};

std::mutex table_lock;
// Never destroyed, as the registry is not: a turn may still be in use when
// the library is unloaded.
auto& open_sections = *new std::map<std::string, std::weak_ptr<TurnSection>>();

}  // namespace

std::string turn_section_name(const std::string& instance_name) { return instance_name + kTurnSectionSuffix; }

OpenedCaptureTurn open_capture_turn(const std::string& instance_name) {
    std::lock_guard<std::mutex> hold(table_lock);
    for (auto entry = open_sections.begin(); entry != open_sections.end();)
        entry = entry->second.expired() ? open_sections.erase(entry) : std::next(entry);
    std::weak_ptr<TurnSection>& slot = open_sections[instance_name];
    if (std::shared_ptr<TurnSection> section = slot.lock())
        return {std::shared_ptr<CaptureTurn>(section, &section->turn)};

    const std::string name = turn_section_name(instance_name);
    std::string event_prefix = name + ".wake.";
    HANDLE mapping = os.create_file_mapping(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            kTurnSectionSize, name.c_str());
    if (!mapping) return {nullptr, os.get_last_error()};
    void* view = os.map_view_of_file(mapping, FILE_MAP_ALL_ACCESS, 0, 0, kTurnSectionSize);
    if (!view) {
        unsigned long error = os.get_last_error();
        os.close_handle(mapping);
        return {nullptr, error};
    }
    std::shared_ptr<TurnSection> section;
    try {
        section = std::make_shared<TurnSection>(mapping, view, std::move(event_prefix));
    } catch (...) {
        os.unmap_view_of_file(view);
        os.close_handle(mapping);
        throw;
    }
    if (!section->turn.entered()) return {nullptr, 0, true};
    slot = section;
    return {std::shared_ptr<CaptureTurn>(section, &section->turn)};
}

}  // namespace vesperline
