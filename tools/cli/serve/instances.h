// The instances of one install directory as vexa serve reaches them: each
// connected when a request first needs it and kept. A call that finds the
// emulator gone (stopped, restarted, or its display grown) marks the
// connection stale, and the next use connects anew; while a connect fails,
// each use tries again (the listing calls no instance whose renderer is
// silent to its short check).
#pragma once

#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vesperline.hpp"

namespace vexa_serve {

struct Slot;

struct InstanceFolder {
    int32_t index;
    std::string name;  // the folder's name under vms
    // Whether its renderer answered the listing's short check, which the
    // library remembers for a few seconds of one that did not.
    bool renderer_answers = false;
};

class Instances {
public:
    Instances(std::wstring install, const vesperline::Functions& functions, int32_t timeout_ms);
    ~Instances();
    Instances(const Instances&) = delete;
    Instances& operator=(const Instances&) = delete;

    // The instance folders under the install directory's vms, by index,
    // each renderer checked within a short bound.
    std::vector<InstanceFolder> list() const;

    // Holds an instance's connection for the length of some calls: while one
    // is held, the connection is not replaced.
    class Use {
    public:
        const vesperline::Connection* connection() const { return connection_; }
        const vesperline::Functions& functions() const { return *functions_; }
        int32_t handle() const { return connection_ ? connection_->handle() : 0; }
        int32_t index() const { return index_; }
        // A call through it failed as a gone emulator makes it fail: the
        // next use connects anew.
        void lost() const;
        // The display's size as a size query told it within the last
        // second, so that a burst of input asks once; false when none.
        bool known_size(int32_t display, int32_t& width, int32_t& height) const;
        void note_size(int32_t display, int32_t width, int32_t height) const;

    private:
        friend class Instances;
        std::shared_lock<std::shared_mutex> hold_;
        const vesperline::Connection* connection_ = nullptr;
        const vesperline::Functions* functions_ = nullptr;
        Slot* slot_ = nullptr;
        int32_t index_ = -1;
    };

    // The instance's connection, made now if there is none; connection() is
    // null when the instance does not answer (or there is no such folder).
    Use use(int32_t index);

    // The most instances served: indexes above it are refused, as no
    // emulator has that many.
    static constexpr int32_t kMaxIndex = 1023;

private:
    std::wstring install_;
    const vesperline::Functions& functions_;
    int32_t timeout_ms_;
    std::mutex slots_lock_;
    std::vector<std::unique_ptr<Slot>> slots_;  // by index, made on first use
};

}  // namespace vexa_serve
