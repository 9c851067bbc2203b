// What one connection to an emulator instance holds, and its ownership.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vesperline {

class DisplayState;
class CaptureTurn;
class PressedInputs;
struct CallLimits;
struct RegionMemory;

// Every connection is owned through a shared pointer (make_connection), so a
// call that outlives its caller can keep it alive.
struct ConnectionRecord : std::enable_shared_from_this<ConnectionRecord> {
    std::string instance_name;
    void* renderer_binding = nullptr;
    void* shell_binding = nullptr;
    // The frame section and the displays' latest geometry, shared by every
    // connection of this process to the instance.
    std::shared_ptr<DisplayState> display;
    // Display 0's geometry at connect.
    int32_t display_width = 0;
    int32_t display_height = 0;
    float display_rotation = 0.0f;
    // Shared by every connection of this process to the instance.
    std::shared_ptr<CaptureTurn> capture_turn;
    // The deadline of its calls, which the caller may change at any time.
    std::shared_ptr<CallLimits> limits;
    // What the last region capture of each display saw.
    std::shared_ptr<RegionMemory> regions;
    // What this handle pressed and has not released.
    std::shared_ptr<PressedInputs> pressed;
    // Made by vexa_open: a handle of its own, which a connect by name never gives out.
    bool opened = false;
    // The connection whose bindings and section this one uses, kept alive by
    // it; null when they are this one's own.
    std::shared_ptr<const ConnectionRecord> shares;
};

using ReleaseSteps = void (*)(const ConnectionRecord&);

// One connection, shared by its registry entry and by every snapshot taken of
// it: the release steps run when the last owner lets go, so a disconnect never
// frees a binding or unmaps a view that a call on another thread still uses.
using SharedConnection = std::shared_ptr<const ConnectionRecord>;

// When the connection cannot be built (no memory), the record's resources
// stay with the caller: the release steps are not run.
SharedConnection make_connection(ConnectionRecord record, ReleaseSteps release_steps);

// The connection that owns the bindings and section `connection` uses.
inline const SharedConnection& owner_of(const SharedConnection& connection) {
    return connection->shares ? connection->shares : connection;
}

// A new connection over the bindings and section of `owner`'s instance, with
// a deadline, change memory and record of presses of its own (the deadline
// starting at `timeout_ms`); it releases nothing of its own.
SharedConnection share_connection(const SharedConnection& owner, bool opened, int32_t timeout_ms);

}  // namespace vesperline
