// One connection of vexa serve's HTTP server, from its first byte to its
// end: each request's head read and checked within its deadline (framing,
// address, gate), its body read within the route's bound, and its answer
// made where its route runs (the I/O thread, a lane's worker, a stream or
// the live channel).
#pragma once

#include <boost/asio.hpp>

#include <functional>
#include <string>
#include <vector>

#include "api.h"
#include "connection_bounds.h"
#include "feeds.h"
#include "lanes.h"
#include "live.h"
#include "security.h"

namespace vexa_serve {

// What every session of the server shares.
struct Shared {
    Api& api;
    const Gate& gate;
    Lanes& lanes;
    boost::asio::io_context& io;
    Counters counters;
    Feeds feeds;
    Addresses addresses;
    const std::vector<std::string>& prefix;  // the public address's path
    Live& live;
};

// Serves the connection until it ends; `ended` runs once it has.
void start_session(boost::asio::ip::tcp::socket&& socket, Shared& shared, std::function<void()> ended);

}  // namespace vexa_serve
