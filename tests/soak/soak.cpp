// make soak: vexa-sim serving instances 0 to 2 in a process of its own and
// instance 3, the troubled one, in another, which the soak makes hang (every
// thread of it stopped, so that no service answers), kills, and serves again
// at another size and rotation, one cycle after another; and three client
// processes at once that load the DLL by name and each run 8 threads over the
// four instances. Each thread works in two ways:
//  - through handles of vexa_connect, on the three healthy instances:
//    captures of both displays, region captures with and without change
//    reports, waits, every input kind (on display 2), display lookups, call
//    deadlines set and taken away, connect and disconnect, while one more
//    thread disconnects handles at random; every result is checked against
//    what the simulator must answer, given which handles had been
//    disconnected when the call began and ended;
//  - through handles of its own (vexa_open), on all four: captures, region
//    captures and waits of the whole frame, taps and gestures (vexa_play_gesture)
//    at points of the geometry the instance answered just before, and presses
//    released by vexa_release_all of another handle; a failed call lets go of
//    the handle and opens it again, as a bot does.
// Every frame is checked by the marks that vexa-sim puts at the right end of
// each of its rows, which must all be of one drawing of the display asked
// for, and by its size, which must be that of a run of the instance that
// served during the call. What is wrong:
//  - an answer other than the simulator's; an OK from the troubled instance
//    while no run of it served; a failure from a healthy instance;
//  - a call to a healthy instance that took more than 2 s beyond its own time;
//  - a press that landed off the grid of points the threads press (each
//    thread presses at x = 16i + 3, y = 16j + 7 inside the geometry it was
//    answered, on a display and with a finger and keys of its own), as a
//    press turned by a stale rotation or size does: vexa-sim's log of each
//    run says where every press landed;
//  - a release on a healthy instance of something that was not down (a
//    release of another caller's press leaves the owner's own release so);
//  - a run of the troubled instance that served its whole time without an
//    OK for some client;
//  - threads, handles or memory of a client that grew from its first round
//    of the troubled instance's geometries (at least a minute) to its last.
//
// The client is client.cpp, the parent parent.cpp, the checks of frames and
// regions frame_checks.cpp; soak_shared.h holds what they share.
//
//   soak [SECONDS] [--cycle SECONDS]   starts the simulators and the clients,
//                                      and prints the figures and, last, the
//                                      tally line (SECONDS 60, cycle 30 s)
//   soak --client DIR SECONDS LANE BOARD CYCLE   one client
//
// A client that dies (an exception or a fault that escaped a call) or hangs
// counts as one crashed call; a new client then runs out the time left.
#include <cstdlib>
#include <cstring>

#include "client.h"
#include "parent.h"
#include "support.h"

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--client") == 0)
        return soak::run_client(testing_support::widen(argv[2]), std::atoi(argv[4]),
                                testing_support::widen(argv[5]), std::atof(argv[6]), std::atof(argv[3]));
    double seconds = 60, cycle = 30;
    bool usable = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cycle") == 0 && i + 1 < argc)
            cycle = std::atof(argv[++i]);
        else if (i == 1)
            seconds = std::atof(argv[i]);
        else
            usable = false;
    }
    if (!usable || seconds <= 0 || cycle < 5) {
        std::fprintf(stderr, "usage: soak [SECONDS] [--cycle SECONDS (5 or more)]\n");
        return 2;
    }
    return soak::run_parent(seconds, cycle);
}
