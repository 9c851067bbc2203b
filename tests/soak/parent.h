// The soak's parent: starts vexa-sim for the healthy instances and, run
// after run, for the troubled one, and the clients; checks vexa-sim's logs
// and prints the figures and the tally.
#pragma once

namespace soak {

// The exit code: 0 when nothing was wrong and no client crashed.
int run_parent(double seconds, double cycle_seconds);

}  // namespace soak
