// vexa serve's addresses, described once: each route's method and path, its
// query parameters with their ranges and defaults, its body and its bound,
// its answers, and how the server runs it. The server finds a request's
// route here, the answers read their parameters by it, and the OpenAPI
// document is made of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vexa_serve {

class Api;
struct Request;
struct Response;

// How the server runs a route's requests.
enum class Runs {
    page,      // on the I/O thread: the page, or its one-time address
    document,  // on the I/O thread: the OpenAPI document
    metrics,   // on the general lane, with the server's own counts
    live,      // the connection becomes the live channel
    stream,    // the connection becomes a stream of frames
    listing,   // on the general lane
    call,      // on the instance's lane, beside its other calls
    input,     // on the instance's lane, one at a time in the order it came
    wait,      // on the instance's lane, as a wait
    search,    // as a wait when it waits (wait_ms above 0), else as a call
};

// A query parameter: its type, range or choices, and its default.
struct Param {
    enum class Type { integer, number, text, choice };
    const char* name = nullptr;
    Type type = Type::text;
    double low = 0, high = 0;          // integer and number
    const char* fallback = nullptr;    // the default as text, or null
    std::vector<const char*> choices;  // choice
    size_t longest = 0;                // text: at most this many bytes (0: any)
    bool required = false;
    const char* description = nullptr;
    const char* pattern = nullptr;  // text: the form it takes, as a regular expression
    const char* in = "query";       // or "header"
};

Param integer(const char* name, int64_t low, int64_t high, const char* fallback,
              const char* description = nullptr);
Param number(const char* name, double low, double high, const char* fallback,
             const char* description = nullptr);
Param text(const char* name, const char* description, size_t longest = 0, bool required = false);
Param choice(const char* name, std::vector<const char*> choices, const char* fallback,
             const char* description = nullptr);

// A content type of an answer or body, with its schema in the document's
// components (null: bytes).
struct Content {
    const char* type;
    const char* schema = nullptr;
};

struct Route {
    const char* method = nullptr;  // GET (which HEAD is answered as) or POST
    const char* path = nullptr;    // its segments, {index} for the instance's
    const char* label = nullptr;   // /metrics' route label; null: not timed
    Runs runs = Runs::call;
    const char* summary = nullptr;
    std::vector<Param> params;
    // The body: its content (type null: none), whether it is needed, and its bound.
    Content body{nullptr};
    bool body_required = false;
    size_t body_limit = 0;
    const char* body_description = nullptr;
    // The answer when it succeeds, and the statuses it may refuse with
    // besides those of every route (401, 421, 500; 403 for what changes
    // something; 413 for a body).
    unsigned status = 200;
    const char* answered = nullptr;
    std::vector<Content> content;
    std::vector<std::pair<const char*, const char*>> headers;  // name, type
    std::vector<unsigned> refusals;
    Response (Api::*answer)(const Request&) = nullptr;

    const Param& param(const char* name) const;  // one the route has
    bool changes() const;                        // POST, or the live channel
};

const std::vector<Route>& routes();

// The route of a request's path and method. `path` null: no route has the
// path; `allowed` false: one has, for another method (`allow` names them).
struct Matched {
    const Route* route = nullptr;
    bool allowed = false;
    std::string allow;
};
Matched match(const Request& request);

// The route of a path of the table.
const Route& route_at(const char* path);

}  // namespace vexa_serve
