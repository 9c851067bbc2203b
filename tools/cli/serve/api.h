// vexa serve's answers: each request of the API (its path already split from
// the query), answered through the instances' connections. Calls block for
// as long as the library's calls take, so the server runs them on its
// workers, never on the threads that read and write sockets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "instances.h"
#include "lanes.h"
#include "routes.h"

namespace vexa_serve {

class TemplateStore;

struct Request {
    std::string method;
    std::vector<std::string> path;             // the decoded segments
    std::map<std::string, std::string> query;  // decoded; the last of a repeated name
    std::string body;
    std::string accept_encoding;  // the Accept-Encoding header's value
};

struct Response {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string error;  // an error answer's word, which /metrics counts
};

// The methods of an address that is read: HEAD is answered as GET, without
// the body.
constexpr const char* kGetAllow = "GET, HEAD";

// A JSON error {"error": error, "reason": reason} with its status.
Response error_response(unsigned status, const std::string& error, const std::string& reason);

// What a stream asked for, checked.
struct StreamAsk {
    int32_t index = 0;
    int32_t display = 0;
    int32_t fps = 0;
    int32_t scale = 1;
    int32_t quality = 80;
};

// The longest a request may ask the server to spend on it (a gesture, a
// wait): the time a worker can be held.
constexpr int32_t kLongestMs = 60000;

class Api {
public:
    Api(Instances& instances, const TemplateStore& templates)
        : instances_(instances), templates_(templates) {}

    // A stream's asking read, or `refusal` holds why not.
    bool check_stream(const Request& request, StreamAsk& ask, Response& refusal);
    // One JPEG frame of the stream into `jpeg`; an error response when the
    // instance did not give one.
    bool stream_frame(const StreamAsk& ask, std::string& jpeg, Response& refusal);

    // The instance that a request of /v1/instances/{i}/... names, when it is
    // one that may be served.
    static std::optional<int32_t> instance_of(const Request& request);
    // The worker a request of the route takes: a search waits when it asks to.
    static Work work_of(const Route& route, const Request& request);
    // The answer of a route that the API answers (routes()' `answer`), or
    // the refusal of an address or method that has none.
    Response answer(const Request& request);
    // GET /metrics: the counts, with each instance probed now.
    Response scrape(int connections, int streams);

private:
    friend std::vector<Route> make_routes();
    // Each instance folder, and for one whose emulator answers display 0's size.
    struct Probed {
        InstanceFolder folder;
        bool running = false;
        int32_t width = 0, height = 0;
        std::optional<float> rotation;  // when the library tells it
    };
    std::vector<Probed> probe();
    Response instances(const Request& request);
    Response frame(const Request& request);
    Response input(const Request& request);
    Response wait(const Request& request);
    Response display_id(const Request& request);
    Response find(const Request& request);
    // A search: its asking read from the find address's query or a wait's
    // members, answered by one search that looks once or waits.
    struct SearchAsk;
    SearchAsk search_asked(const std::map<std::string, std::string>& values, const std::string* body,
                           int32_t wait_ms, bool waits) const;
    Response search(int32_t index, const SearchAsk& ask);
    Instances& instances_;
    const TemplateStore& templates_;
};

}  // namespace vexa_serve
