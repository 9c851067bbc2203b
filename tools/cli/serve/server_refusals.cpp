#include "server_refusals.h"

#include <string>

namespace vexa_serve {

Response busy(Admitted why, int32_t lane) {
    const std::string whose =
        lane == Lanes::kGeneral ? std::string("the server's listing") : "instance " + std::to_string(lane);
    switch (why) {
        case Admitted::queue_full:
            return error_response(503, "busy",
                                  whose + " has " + std::to_string(Lanes::kQueued) +
                                      " requests waiting for its workers, which are all busy (its emulator "
                                      "may not be answering); try again");
        case Admitted::waits_full:
            return error_response(503, "busy",
                                  whose + " runs " + std::to_string(Lanes::kWaits) +
                                      " waits at once; try again once one has ended");
        case Admitted::no_worker:
        case Admitted::yes:
            break;
    }
    return error_response(503, "busy",
                          "all " + std::to_string(Lanes::kThreads) +
                              " of the server's workers are busy with other instances; try again");
}

Response refusal_of(Verdict verdict) {
    switch (verdict) {
        case Verdict::bad_host:
            return error_response(421, "bad_host",
                                  "the Host header does not name this server (use its address or this "
                                  "machine's name, with its port)");
        case Verdict::no_token:
            return error_response(401, "no_token",
                                  "this server needs its token: an Authorization: Bearer header, or the "
                                  "address with ?token= that it printed");
        case Verdict::wrong_token:
            return error_response(401, "wrong_token", "the token given is not this server's");
        case Verdict::foreign_origin:
            return error_response(403, "foreign_origin",
                                  "a request that changes something is refused from another site's page");
        case Verdict::allowed:
            break;
    }
    return error_response(500, "internal", "no refusal");
}

}  // namespace vexa_serve
