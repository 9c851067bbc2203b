// What the soak's parent and its clients share: the instances and the
// troubled one's runs, the board that tells its run and phase, what the
// tally counts calls by, and the lines that a client writes for the parent.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "vesperline.h"

namespace soak {

constexpr int kInstances = 4;
// Instances 0 to kHealthy - 1 are served all along; the last one is the troubled one.
constexpr int kHealthy = 3;
constexpr int kTroubled = 3;
constexpr int kCallThreads = 8;
// Threads 0 to 6 of a client press on displays 0 and 1, each with a finger
// and keys of its own; thread 7 only captures.
constexpr int kInputThreads = 7;
constexpr int kClients = 3;
constexpr int32_t kWidth = 540;
constexpr int32_t kHeight = 960;
constexpr wchar_t kSize[] = L"540x960";
// Displays 0 and 1 carry the threads' own presses; display 2 the shared ones
// of the handles of vexa_connect.
constexpr int32_t kDisplays = 3;
constexpr int32_t kSharedDisplay = 2;
constexpr int kShownWrong = 20;
// Handles are issued one by one; a run issues far fewer than this.
constexpr int32_t kMostHandles = 1 << 20;
// What a check reports in place of RESULT_OK when the outputs are not what
// the simulator drew.
constexpr long kWrongSize = 1000;
constexpr long kUndrawnFrame = 1001;
constexpr long kUntouchedOutputsWritten = 1002;
constexpr long kTornOrForeignFrame = 1003;
constexpr long kWrongRegionInfo = 1004;
constexpr long kWrittenPastRegion = 1005;
constexpr long kWrongWait = 1006;
constexpr long kWrongGeometry = 1007;
constexpr long kWrongGestureInfo = 1008;
// A deadline no call of a healthy simulator comes near, even on a loaded machine.
constexpr int32_t kDeadlineMs = 20000;
// The deadline of half the handles of the threads' own: the troubled
// instance's hangs outlast it.
constexpr int32_t kOwnDeadlineMs = 1500;
// A call to a healthy instance that takes longer than this beyond its own
// time (a wait's, a gesture's) is wrong.
constexpr int64_t kHealthyBoundUs = 2000000;
// Room for any region the handles of vexa_connect ask for: the whole frame at the widest stride.
constexpr size_t kRegionRoom = (static_cast<size_t>(kWidth) * 4 + 32) * kHeight;

// The troubled instance's geometry in its runs, one after another: each
// turns the display and changes its size from the run before, and the frame
// grows twice in a round.
struct RunGeometry {
    int32_t width, height, rotation;
};
constexpr RunGeometry kRuns[] = {{540, 960, 0}, {1280, 720, 90}, {720, 1280, 0}, {1920, 1080, 270}};
constexpr int kRunCount = sizeof kRuns / sizeof kRuns[0];
constexpr size_t kLargestFrame = static_cast<size_t>(1920) * 1080 * 4;
constexpr RunGeometry kHealthyGeometry = {kWidth, kHeight, 0};

// Every point a thread presses on displays 0 and 1: x = 16i + 3 and
// y = 16j + 7. A press turned by the rotation or size of another run than
// the one it reaches lands off this grid (the runs' sizes are chosen so) or
// off the display.
constexpr int32_t kGrid = 16;
constexpr int32_t kGridX = 3;
constexpr int32_t kGridY = 7;

// The troubled instance's state, in a section that the parent writes and the
// clients read: its run and phase in one word, run * 4 + phase.
enum Phase : uint32_t { kServing = 0, kHung = 1, kDead = 2 };
struct Board {
    std::atomic<uint32_t> state;
};
constexpr uint32_t board_state(uint32_t run, Phase phase) { return run * 4 + phase; }
constexpr uint32_t run_of(uint32_t state) { return state / 4; }
constexpr uint32_t phase_of(uint32_t state) { return state % 4; }
inline const RunGeometry& run_geometry(uint32_t run) { return kRuns[run % kRunCount]; }

// What the tally counts calls by.
enum Kind {
    kCaptureKind,
    kRegionKind,
    kWaitKind,
    kGeometryKind,
    kPressKind,
    kGestureKind,
    kReleaseAllKind,
    kKeyKind,
    kTextKind,
    kLookupKind,
    kDeadlineKind,
    kConnectKind,
    kOpenKind,
    kDisconnectKind,
    kRefusedKind,
    kKinds
};
constexpr const char* kKindNames[kKinds] = {"capture",  "region",      "wait", "geometry",   "press",
                                            "gesture",  "release all", "key",  "text",       "lookup",
                                            "deadline", "connect",     "open", "disconnect", "refused"};
// vexa_last_failure's reasons, VEXA_FAILURE_NONE to VEXA_FAILURE_RESOURCES;
// one more counts any other.
constexpr int kReasons = VEXA_FAILURE_RESOURCES + 2;
constexpr const char* kReasonNames[kReasons] = {
    "none", "arguments",       "no connection",   "gone",    "silent",    "not made",
    "turn", "section changed", "frame too large", "refused", "resources", "unknown"};

// The lines that the client writes for the parent, which finds them in the
// client's standard output among the DLL's own lines.
constexpr char kProgress[] = "soak-client progress: ";
constexpr char kDone[] = "soak-client done: ";
constexpr char kFigures[] = "soak-client figures: ";
constexpr char kWrong[] = "soak-client wrong: ";

struct Random {
    uint32_t state;
    uint32_t next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

}  // namespace soak
