#include "instances.h"

#include <windows.h>

#include <atomic>
#include <chrono>

#include "tool_common.h"

namespace vexa_serve {

// One instance's connection; `stale` once a call found the emulator gone.
struct Slot {
    std::shared_mutex lock;  // shared by calls, exclusive to replace the connection
    std::optional<vesperline::Connection> connection;
    std::atomic<bool> stale{false};
    struct Size {
        int32_t width, height;
        ULONGLONG told;  // GetTickCount64 when a size query told it
    };
    std::mutex sizes_lock;
    std::map<int32_t, Size> sizes;  // by display, for the connection that holds now
};

Instances::Instances(std::wstring install, const vesperline::Functions& functions, int32_t timeout_ms)
    : install_(std::move(install)), functions_(functions), timeout_ms_(timeout_ms) {}

Instances::~Instances() = default;

// The instance folders as the library finds them (vexa_list_instances), with
// a short check of their services.
std::vector<InstanceFolder> Instances::list() const {
    constexpr std::chrono::milliseconds kServiceCheck{500};
    std::vector<InstanceFolder> found;
    try {
        for (const vesperline::InstanceInfo& info :
             vesperline::instances(install_, kServiceCheck, functions_))
            if (info.index <= kMaxIndex)
                found.push_back({info.index, vexa_tools::narrow(info.folder.filename().wstring()),
                                 info.renderer_answers});
    } catch (const vesperline::Error&) {
        // No vms folder: no instances.
    }
    return found;
}

void Instances::Use::lost() const {
    if (slot_) slot_->stale = true;
}

constexpr ULONGLONG kSizeKeptMs = 1000;

bool Instances::Use::known_size(int32_t display, int32_t& width, int32_t& height) const {
    if (!slot_) return false;
    std::lock_guard<std::mutex> hold(slot_->sizes_lock);
    const auto found = slot_->sizes.find(display);
    if (found == slot_->sizes.end() || GetTickCount64() - found->second.told > kSizeKeptMs) return false;
    width = found->second.width;
    height = found->second.height;
    return true;
}

void Instances::Use::note_size(int32_t display, int32_t width, int32_t height) const {
    if (!slot_) return;
    std::lock_guard<std::mutex> hold(slot_->sizes_lock);
    slot_->sizes[display] = {width, height, GetTickCount64()};
}

Instances::Use Instances::use(int32_t index) {
    Use use;
    use.functions_ = &functions_;
    use.index_ = index;
    if (index < 0 || index > kMaxIndex) return use;
    Slot* slot;
    {
        std::lock_guard<std::mutex> hold(slots_lock_);
        if (slots_.size() <= static_cast<size_t>(index)) slots_.resize(static_cast<size_t>(index) + 1);
        if (!slots_[index]) slots_[index] = std::make_unique<Slot>();
        slot = slots_[index].get();
    }
    use.slot_ = slot;
    for (;;) {
        std::shared_lock<std::shared_mutex> shared(slot->lock);
        if (slot->connection && !slot->stale) {
            use.connection_ = &*slot->connection;
            use.hold_ = std::move(shared);
            return use;
        }
        shared.unlock();
        {
            // Connected anew by one caller; the others wait for it and take its connection.
            std::unique_lock<std::shared_mutex> only(slot->lock);
            if (!slot->connection || slot->stale) {
                slot->connection.reset();
                slot->stale = false;
                {
                    std::lock_guard<std::mutex> sizes(slot->sizes_lock);
                    slot->sizes.clear();
                }
                try {
                    slot->connection.emplace(install_, index, functions_);
                    slot->connection->set_call_timeout(std::chrono::milliseconds(timeout_ms_));
                } catch (const vesperline::Error&) {
                    slot->connection.reset();
                    return use;
                }
            }
        }
    }
}

}  // namespace vexa_serve
