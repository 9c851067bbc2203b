// vexa serve's HTTP server: Beast over Asio, a few threads that read and
// write sockets and never block, and the lanes of workers that make the
// library's calls, one for each instance. Every socket operation has a
// deadline, and each remote address has a bounded share of the connections,
// so a slow, stalled, refused or vanished client holds only its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api.h"
#include "security.h"

namespace vexa_serve {

struct Listen {
    std::string address = "127.0.0.1";
    uint16_t port = 8765;
    // The path of the public address (--public-url), whose segments a
    // request may carry before the API's, as a proxy that passes them on sends it.
    std::vector<std::string> prefix;
};

// Bounds on what one client can make the server hold.
struct Limits {
    static constexpr size_t kHeaderBytes = 8 * 1024;        // the request line and headers
    static constexpr size_t kTargetBytes = 2048;            // the request line's address
    static constexpr size_t kBodyBytes = 64 * 1024;         // a JSON body
    static constexpr size_t kImageBodyBytes = 1024 * 1024;  // a template to find, a PNG
    static constexpr int kConnections = 1024;               // open at once; more are refused at once
    // Open at once from one remote address (for IPv6, one /64 network).
    static constexpr int kConnectionsPerAddress = 128;
    static constexpr int kStreams = 32;  // streams at once
    static constexpr int kIoThreads = 2;
    // For the request line and headers to arrive, from the connect or from
    // the request's first byte on a kept connection.
    static constexpr int kHeaderSeconds = 5;
    static constexpr int kBodySeconds = 10;         // for the body, once the headers passed
    static constexpr int kIdleSeconds = 30;         // a kept connection's wait for its next request
    static constexpr int kWriteSeconds = 30;        // for an answer to be taken
    static constexpr int kStreamWriteSeconds = 10;  // for each frame of a stream
};

// Serves until the process ends; throws std::runtime_error with the reason
// when it cannot listen. `ready` is called once it listens.
void serve_http(const Listen& listen, Api& api, const Gate& gate, const std::string& ready_line);

}  // namespace vexa_serve
