// The releases the run's handles owe, for vexa's call guard: each press that
// went out (or timed out, so may still arrive) through a handle and has not
// been let go through it since. The library queues a handle's release behind
// its press that has not come back, so when the press hangs, the release
// never goes out; a release that timed out is then sent again through a
// handle of vexa's own (vexa_open), which queues behind nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vesperline.hpp"

namespace vexa_cli {

enum class Up { touch, finger, key };
struct Owed {
    int32_t handle;
    Up kind;
    int32_t display;
    int32_t code;  // the finger or key; 0 for the touch
    bool operator==(const Owed& other) const {
        return handle == other.handle && kind == other.kind && display == other.display && code == other.code;
    }
};
using WhichOwed = std::function<bool(const Owed&)>;

// Where `handle` was connected, for the releases sent again through a handle
// of vexa's own on that instance.
void remember_place(int32_t handle, const std::wstring& install, int32_t index);
// The instance `handle` was connected to, or `otherwise` for one not known.
int32_t instance_of(int32_t handle, int32_t otherwise);
// A handle let go: it owes nothing, and its place is forgotten.
void forget_handle(int32_t handle);

void owe(const Owed& up);
// The releases owed that `which` picks, forgotten.
std::vector<Owed> take_owed(const WhichOwed& which);

// Sends `ups` again through `real`'s own handle on the instance of `handle`;
// true when every one came back answered.
bool send_again(const vesperline::Functions& real, int32_t handle, const std::vector<Owed>& ups);

// After a release of the owed `which` picks through `handle`, with `result`:
// what it let go is owed no more; what timed out is sent again. True when
// nothing is left unanswered.
bool settle_release(const vesperline::Functions& real, int32_t handle, int32_t result,
                    const WhichOwed& which);

// What a gesture held when it ended at step `through`: its presses up to
// that one (which may have arrived), less what it let go of before.
std::vector<Owed> held_by(int32_t handle, int32_t display, const vexa_step* steps, int32_t through);

// "the touch", "finger 2", "key 66"
std::string name_of(const Owed& up);

// Lists `what` for the last line (call_guard.h's unreleased()), once.
void list_unreleased(const std::string& what);

}  // namespace vexa_cli
