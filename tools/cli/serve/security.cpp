#include "security.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cctype>

namespace vexa_serve {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A literal IPv4 or bracketed IPv6 address, which no DNS rebinding can use.
bool ip_literal(const std::string& name) {
    in_addr v4;
    in6_addr v6;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        return InetPtonA(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1;
    return InetPtonA(AF_INET, name.c_str(), &v4) == 1;
}

// A name of this machine's loopback that no DNS answer can stand for: an
// IPv4 address of 127.0.0.0/8 written as one (127.attacker.example is a
// name anyone can point anywhere), [::1], or localhost.
bool loopback_literal(const std::string& name) {
    in_addr v4;
    if (name == "localhost" || name == "[::1]") return true;
    return InetPtonA(AF_INET, name.c_str(), &v4) == 1 &&
           reinterpret_cast<const unsigned char*>(&v4)[0] == 127;
}

std::string computer_name(COMPUTER_NAME_FORMAT format) {
    char name[256];
    DWORD size = sizeof name;
    if (!GetComputerNameExA(format, name, &size)) return std::string();
    return lower(std::string(name, size));
}

// The value of `name` among the cookies "a=1; b=2".
std::string cookie_value(const std::string& cookies, const std::string& name) {
    size_t at = 0;
    while (at < cookies.size()) {
        while (at < cookies.size() && cookies[at] == ' ') ++at;
        const size_t end = std::min(cookies.find(';', at), cookies.size());
        const size_t equals = cookies.find('=', at);
        if (equals < end && cookies.compare(at, equals - at, name) == 0)
            return cookies.substr(equals + 1, end - equals - 1);
        at = end + 1;
    }
    return std::string();
}

// The name of a Host value, without its port.
std::string name_of(const std::string& host) {
    const size_t colon = host.rfind(':');
    const size_t bracket = host.find(']');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return host;
    return host.substr(0, colon);
}

std::string trimmed(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::string();
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// The last of a list "a, b": the one that the nearest proxy added.
std::string last_of(const std::string& list) { return trimmed(list.substr(list.rfind(',') + 1)); }

// The client's address as a trusted proxy told it: the host and scheme of
// the Forwarded header's last element, or else of X-Forwarded-Host and
// X-Forwarded-Proto; the scheme http unless https is named.
struct Told {
    std::string host;
    std::string scheme = "http";
};

Told told_by(const Asked& asked) {
    Told told;
    std::string proto;
    const std::string element = last_of(asked.forwarded);
    size_t at = 0;
    while (at <= element.size()) {
        const size_t end = std::min(element.find(';', at), element.size());
        const std::string pair = trimmed(element.substr(at, end - at));
        const size_t equals = pair.find('=');
        if (equals != std::string::npos) {
            const std::string key = lower(trimmed(pair.substr(0, equals)));
            std::string value = trimmed(pair.substr(equals + 1));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            if (key == "host") told.host = value;
            if (key == "proto") proto = value;
        }
        at = end + 1;
    }
    if (told.host.empty()) {
        told.host = last_of(asked.forwarded_host);
        proto = last_of(asked.forwarded_proto);
    }
    told.host = lower(told.host);
    if (lower(proto) == "https") told.scheme = "https";
    return told;
}

}  // namespace

bool same_secret(const std::string& given, const std::string& expected) {
    // Every byte of the expected secret is compared, whatever was given.
    unsigned char differ = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i)
        differ |= static_cast<unsigned char>(expected[i] ^ (i < given.size() ? given[i] : ~expected[i]));
    return differ == 0;
}

std::string random_token() {
    unsigned char bytes[32];
    if (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

Gate::Gate(std::string token, uint16_t port, bool loopback_only, Reached reached)
    : token_(std::move(token)), port_(port), loopback_only_(loopback_only), reached_(std::move(reached)) {
    reached_.public_origin = lower(reached_.public_origin);
    const size_t slashes = reached_.public_origin.find("://");
    if (slashes != std::string::npos) {
        // The authority as clients send it, and with the scheme's port named.
        const std::string authority = reached_.public_origin.substr(slashes + 3);
        public_hosts_.push_back(authority);
        if (name_of(authority) == authority)
            public_hosts_.push_back(authority +
                                    (reached_.public_origin.compare(0, 5, "https") == 0 ? ":443" : ":80"));
    }
    for (COMPUTER_NAME_FORMAT format :
         {ComputerNameDnsHostname, ComputerNameDnsFullyQualified, ComputerNameNetBIOS}) {
        std::string name = computer_name(format);
        if (!name.empty()) own_names_.push_back(name);
    }
}

const char* Gate::cookie_name() { return "vexa_token"; }

std::string Gate::cookie() const {
    return std::string(cookie_name()) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

// The Host header must be this server as its clients name it: its port, and
// an address (loopback ones when only loopback is served) or this machine's
// own name; any other name may be an attacker's that resolves here.
bool Gate::host_allowed(const std::string& header) const {
    const std::string host = lower(header);
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos || (host.find(']') != std::string::npos && colon < host.find(']')))
        return false;  // browsers send the port of a server that is not on port 80
    if (host.substr(colon + 1) != std::to_string(port_)) return false;
    const std::string name = host.substr(0, colon);
    if (loopback_literal(name)) return true;
    if (loopback_only_) return false;
    if (ip_literal(name)) return true;
    return std::find(own_names_.begin(), own_names_.end(), name) != own_names_.end();
}

bool Gate::public_host(const std::string& host) const {
    return std::find(public_hosts_.begin(), public_hosts_.end(), lower(host)) != public_hosts_.end();
}

// A host that a trusted proxy was asked for, on any port: the public
// address, or one that no DNS answer can stand for, or this machine's name.
bool Gate::forwarded_host_allowed(const std::string& host) const {
    if (public_host(host)) return true;
    const std::string name = name_of(host);
    return loopback_literal(name) || ip_literal(name) ||
           std::find(own_names_.begin(), own_names_.end(), name) != own_names_.end();
}

Verdict Gate::check(const Asked& asked) const {
    // The address the client used: the Host header, or what a trusted
    // proxy said it was asked for; from anyone else, forwarded headers are
    // ignored.
    Told told;
    const bool trusted = std::find(reached_.trusted_proxies.begin(), reached_.trusted_proxies.end(),
                                   asked.peer) != reached_.trusted_proxies.end();
    if (trusted) told = told_by(asked);
    if (!told.host.empty()) {
        if (!forwarded_host_allowed(told.host)) return Verdict::bad_host;
    } else {
        told.host = lower(asked.host);
        if (!host_allowed(asked.host) && !public_host(asked.host)) return Verdict::bad_host;
    }
    // Only a request that changes something is refused from another origin;
    // a page elsewhere cannot read what a GET answers, having no CORS, but
    // it can open the live channel, which no CORS guards.
    const bool changes = asked.live || (asked.method != "GET" && asked.method != "HEAD");
    const std::string origin = lower(asked.origin);
    if (changes && !origin.empty() && origin != told.scheme + "://" + told.host &&
        (reached_.public_origin.empty() || origin != reached_.public_origin))
        return Verdict::foreign_origin;
    if (token_.empty() || (asked.metrics && reached_.metrics_public)) return Verdict::allowed;
    std::string given;
    // The scheme's name is case-insensitive ("bearer" is "Bearer"), and
    // spaces part it from the token.
    const std::string& authorization = asked.authorization;
    const std::string bearer = "bearer ";
    if (lower(authorization.substr(0, bearer.size())) == bearer) {
        const size_t start = authorization.find_first_not_of(' ', bearer.size());
        if (start != std::string::npos) given = authorization.substr(start);
    } else if (!asked.query_token.empty())
        given = asked.query_token;
    else
        given = cookie_value(asked.cookie, cookie_name());
    if (given.empty()) return Verdict::no_token;
    return same_secret(given, token_) ? Verdict::allowed : Verdict::wrong_token;
}

}  // namespace vexa_serve
