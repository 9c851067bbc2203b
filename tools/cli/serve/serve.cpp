#include "serve.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <windows.h>

#include "api.h"
#include "commands.h"
#include "exit_codes.h"
#include "http_server.h"
#include "instances.h"
#include "security.h"
#include "templates.h"
#include "tool_common.h"

namespace vexa_serve {

namespace {

constexpr size_t kShortestToken = 16;
constexpr size_t kLongestToken = 1024;

// A named file wins over request.token, so run_serve refuses both together before calling this.
std::string read_token(const ServeRequest& request) {
    if (request.token_file.empty()) return request.token;
    std::string text;
    if (!vexa_tools::read_file(request.token_file, text))
        vexa_tools::fail(vexa_cli::kFailed,
                         "cannot read the token file " + vexa_tools::narrow(request.token_file));
    // Only the first line counts, so the line end an editor adds is not part of the token:
    // "abc\r\n" gives "abc". Without a line end `end` is npos and substr takes the whole text.
    const size_t end = text.find_first_of("\r\n");
    return text.substr(0, end);
}

// Both length limits are allowed values: 16 and 1024 characters pass, 15 and 1025 do not.
void check_token(const std::string& token) {
    if (token.size() < kShortestToken || token.size() > kLongestToken)
        throw vexa_tools::UsageError("the token must be " + std::to_string(kShortestToken) + " to " +
                                     std::to_string(kLongestToken) + " characters long");
    // The token travels in a cookie as well as in a header, so it must survive both unquoted.
    // cookie_value() stops at ';', so "abc;def" would come back as "abc" and never match.
    for (unsigned char c : token)
        if (c <= ' ' || c >= 127 || c == ';' || c == ',' || c == '"' || c == '\\')
            throw vexa_tools::UsageError(
                "the token must be printable ASCII without spaces, quotes, commas, semicolons or "
                "backslashes");
}

// --public-url: its origin, which the Host and Origin checks take as the
// server's own, and its path's segments, which requests may carry before the
// API's when the proxy passes them on.
struct PublicUrl {
    std::string origin;
    std::string shown;  // the address with a slash at its end
    std::vector<std::string> prefix;
};

PublicUrl parse_public_url(const std::string& text) {
    PublicUrl url;
    if (text.empty()) return url;
    const std::string usage = "--public-url " + text +
                              ": an http or https address with a host and perhaps a path, such as "
                              "https://host.example/vexa";
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) throw vexa_tools::UsageError(usage);
    const std::string scheme(parsed->scheme());
    if ((scheme != "http" && scheme != "https") || parsed->encoded_host().empty() || parsed->has_userinfo() ||
        parsed->has_query() || parsed->has_fragment())
        throw vexa_tools::UsageError(usage);
    std::string authority(parsed->encoded_host_and_port());
    const std::string port(parsed->port());
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
        authority = std::string(parsed->encoded_host());
    url.origin = scheme + "://" + authority;
    for (auto segment : parsed->segments())
        if (!segment.empty()) url.prefix.push_back(std::string(segment));
    url.shown = url.origin + std::string(parsed->encoded_path());
    if (url.shown.back() != '/') url.shown += '/';
    return url;
}

std::vector<std::string> parse_proxies(const std::string& text) {
    std::vector<std::string> proxies;
    size_t at = 0;
    while (!text.empty() && at <= text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string one = text.substr(at, end - at);
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(one, error);
        if (error)
            throw vexa_tools::UsageError("--trusted-proxy " + text + ": " + one +
                                         " is not an IP address (give addresses, comma-separated)");
        proxies.push_back(address.to_string());
        at = end + 1;
    }
    return proxies;
}

}  // namespace

void run_serve(const ServeRequest& request, const vesperline::Functions& functions) {
    vexa_cli::ListenAddress where;
    vexa_cli::parse_listen(request.listen, where);
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(where.address, error);
    if (error)
        throw vexa_tools::UsageError("--listen " + request.listen + ": " + where.address +
                                     " is not an IP address");
    if (!request.token.empty() && !request.token_file.empty())
        throw vexa_tools::UsageError("give --token or --token-file, not both");
    std::string token = read_token(request);
    const PublicUrl public_url = parse_public_url(request.public_url);
    Reached reached{public_url.origin, parse_proxies(request.trusted_proxies), request.metrics_public};
    const bool loopback = address.is_loopback();
    const std::string shown = address.is_v6() ? "[" + where.address + "]" : where.address;
    const std::string url = "http://" + shown + ":" + std::to_string(where.port) + "/";
    bool made = false;
    if (!token.empty()) {
        check_token(token);
    } else if (!loopback) {
        // Any other address is reachable from elsewhere: never without a token.
        token = random_token();
        if (token.empty()) vexa_tools::fail(vexa_cli::kFailed, "the system gave no random bytes for a token");
        made = true;
    }
    if (!request.templates.empty()) {
        const DWORD attributes = GetFileAttributesW(request.templates.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw vexa_tools::UsageError("--templates " + vexa_tools::narrow(request.templates) +
                                         ": there is no such folder");
    }
    const TemplateStore templates(request.templates);
    Instances instances(request.install, functions, request.timeout_ms);
    Api api(instances, templates);
    Gate gate(token, where.port, loopback, reached);
    std::string ready = "vexa: serving the instances of " + vexa_tools::narrow(request.install) + " at " +
                        url + (public_url.shown.empty() ? "" : " (reached at " + public_url.shown + ")") +
                        (token.empty() ? "" : " (token needed)") + "; Ctrl-C to stop";
    const std::string page = public_url.shown.empty() ? url : public_url.shown;
    if (made)
        ready +=
            "\nvexa: the page, with the token made for this run (shown once): " + page + "?token=" + token;
    try {
        serve_http({where.address, where.port, public_url.prefix}, api, gate, ready);
    } catch (const std::runtime_error& e) {
        vexa_tools::fail(vexa_cli::kFailed, e.what());
    }
}

}  // namespace vexa_serve
