// vexa serve's HTTP server: Beast over Asio, a few threads that read and
// write sockets and never block, and a bounded pool of workers for the
// library's calls. Every socket operation has a deadline, so a slow,
// stalled or vanished client holds only its own connection.
#pragma once

#include <cstdint>
#include <string>

#include "api.h"
#include "security.h"

namespace vexa_serve {

struct Listen {
    std::string address = "127.0.0.1";
    uint16_t port = 8765;
};

// Bounds on what one client can make the server hold.
struct Limits {
    static constexpr size_t kHeaderBytes = 8 * 1024;  // the request line and headers
    static constexpr size_t kTargetBytes = 2048;      // the request line's address
    static constexpr size_t kBodyBytes = 64 * 1024;
    static constexpr int kConnections = 1024;  // open at once; more are closed at once
    static constexpr int kStreams = 32;        // streams at once
    static constexpr int kLongRequests = 8;    // gestures and waits at once
    static constexpr int kIoThreads = 2;
    static constexpr int kWorkers = 16;
    static constexpr int kIdleSeconds = 30;         // for a request to arrive whole
    static constexpr int kWriteSeconds = 30;        // for an answer to be taken
    static constexpr int kStreamWriteSeconds = 10;  // for each frame of a stream
};

// Serves until the process ends; throws std::runtime_error with the reason
// when it cannot listen. `ready` is called once it listens.
void serve_http(const Listen& listen, Api& api, const Gate& gate, const std::string& ready_line);

}  // namespace vexa_serve
