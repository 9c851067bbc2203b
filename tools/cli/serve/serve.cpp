/*
 * Turns the parsed command line into a running server: it settles the listen address, then the
 * token, and then hands both to the HTTP loop. The token is the given one, the first line of a
 * file, a random one when the address is not loopback, or none on loopback. An empty token means
 * that Gate asks for none, so every path to a non-loopback address must end with a filled one. Bad
 * arguments leave as UsageError, while failures of the system or the server go through fail().
 */
#include "serve.h"

#include <boost/asio/ip/address.hpp>

#include "api.h"
#include "commands.h"
#include "exit_codes.h"
#include "http_server.h"
#include "instances.h"
#include "security.h"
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

}  // namespace

void run_serve(const ServeRequest& request, const vesperline::Functions& functions) {
    vexa_cli::ListenAddress where;
    vexa_cli::parse_listen(request.listen, where);
    // With an error_code, make_address reports bad text here instead of throwing, so it can be
    // told as a usage error naming the option.
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(where.address, error);
    if (error)
        throw vexa_tools::UsageError("--listen " + request.listen + ": " + where.address +
                                     " is not an IP address");
    if (!request.token.empty() && !request.token_file.empty())
        throw vexa_tools::UsageError("give --token or --token-file, not both");
    std::string token = read_token(request);
    // Decides two things: whether a token has to be made, and whether Gate accepts loopback names
    // alone in the Host header.
    const bool loopback = address.is_loopback();
    const std::string shown = address.is_v6() ? "[" + where.address + "]" : where.address;
    const std::string url = "http://" + shown + ":" + std::to_string(where.port) + "/";
    bool made = false;
    if (!token.empty()) {
        check_token(token);
    } else if (!loopback) {
        // Any other address is reachable from elsewhere: never without a token.
        token = random_token();
        // random_token() returns an empty string on failure, and going on with it would serve a
        // reachable address with no token asked.
        if (token.empty()) vexa_tools::fail(vexa_cli::kFailed, "the system gave no random bytes for a token");
        made = true;
    }
    Instances instances(request.install, functions, request.timeout_ms);
    Api api(instances);
    Gate gate(token, where.port, loopback);
    std::string ready = "vexa: serving the instances of " + vexa_tools::narrow(request.install) + " at " +
                        url + (token.empty() ? "" : " (token needed)") + "; Ctrl-C to stop";
    // Only a token made here is printed, since the user has no other way to learn it; one they
    // gave is just mentioned as needed.
    if (made)
        ready +=
            "\nvexa: the page, with the token made for this run (shown once): " + url + "?token=" + token;
    try {
        serve_http({where.address, where.port}, api, gate, ready);
    } catch (const std::runtime_error& e) {
        vexa_tools::fail(vexa_cli::kFailed, e.what());
    }
}

}  // namespace vexa_serve
