// Who may use vexa serve: the token, the Host header and the Origin of a
// request, checked once its head is read and its framing and address found
// sound, before any of its body is read or its route run (for the live
// channel, before the upgrade).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa_serve {

struct Asked {
    std::string method;
    std::string host;           // the Host header
    std::string origin;         // the Origin header, empty when none
    std::string authorization;  // the Authorization header
    std::string cookie;         // the Cookie header
    std::string query_token;    // ?token= of the page's one-time address
    bool metrics = false;       // the request is for /metrics
    bool live = false;          // asks for the live channel, which changes things whatever its method
    // What a proxy said of the client's address, believed only from a
    // trusted proxy: the remote address, and the Forwarded, X-Forwarded-Host
    // and X-Forwarded-Proto headers.
    std::string peer;
    std::string forwarded;
    std::string forwarded_host;
    std::string forwarded_proto;
};

// How clients reach the server besides its own address.
struct Reached {
    std::string public_origin;                 // "https://host[:port]" of --public-url, or empty
    std::vector<std::string> trusted_proxies;  // the addresses whose forwarded headers are believed
    bool metrics_public = false;               // /metrics without the token
};

enum class Verdict {
    allowed,
    bad_host,        // 421: the Host header names another server (DNS rebinding)
    no_token,        // 401
    wrong_token,     // 401
    foreign_origin,  // 403: a state-changing request from another site's page (CSRF)
};

class Gate {
public:
    // `token` empty: none asked (loopback only). `port`: the one listened on.
    Gate(std::string token, uint16_t port, bool loopback_only, Reached reached = {});
    Verdict check(const Asked& asked) const;
    bool needs_token() const { return !token_.empty(); }
    const std::string& token() const { return token_; }
    // The Set-Cookie value that lets the page's later requests in.
    std::string cookie() const;
    // The cookie's name, "vexa_token".
    static const char* cookie_name();

private:
    bool host_allowed(const std::string& host) const;
    bool forwarded_host_allowed(const std::string& host) const;
    bool public_host(const std::string& host) const;
    std::string token_;
    uint16_t port_;
    bool loopback_only_;
    std::vector<std::string> own_names_;  // this machine's names, lower case
    Reached reached_;
    std::vector<std::string> public_hosts_;  // the Host headers that name the public address
};

// Equal bytes, in a time that depends on the lengths alone.
bool same_secret(const std::string& given, const std::string& expected);

// 32 random bytes from the system, as 64 hex digits; empty if the system
// gives none.
std::string random_token();

}  // namespace vexa_serve
