#include "session.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "metrics.h"
#include "page.h"
#include "routes.h"
#include "server_refusals.h"

namespace vexa_serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kBoundary = "vexaframe";
// What follows each picture of a stream: the boundary and the next part's
// headers, so that a browser, which ends a part only once the next one has
// begun, shows the picture as soon as it arrives rather than a frame later.
// The parts are framed by the boundary alone.
constexpr std::string_view kPartEnd = "\r\n--vexaframe\r\nContent-Type: image/jpeg\r\n\r\n";

using Head = http::request_parser<http::string_body>::value_type;

std::string header(const Head& request, http::field field) {
    const auto found = request.find(field);
    return found == request.end() ? std::string() : std::string(found->value());
}

// Why the request's framing cannot be trusted, or empty: a body is framed by
// one Content-Length or by a lone chunked, never both, and one Host names the
// server, or a proxy before this server and the server could read two
// different requests in the same bytes.
std::string framing_fault(const Head& head) {
    size_t hosts = 0, lengths = 0, encodings = 0;
    std::string encoding;
    for (const auto& field : head) {
        if (field.name() == http::field::host) ++hosts;
        if (field.name() == http::field::content_length) {
            ++lengths;
            if (field.value().find(',') != beast::string_view::npos) return "a Content-Length that is a list";
        }
        if (field.name() == http::field::transfer_encoding) {
            ++encodings;
            encoding = std::string(field.value());
        }
    }
    if (hosts > 1) return "more than one Host header";
    if (lengths > 1) return "more than one Content-Length header";
    if (encodings > 1) return "more than one Transfer-Encoding header";
    if (encodings == 1 && !beast::iequals(encoding, "chunked"))
        return "a Transfer-Encoding other than chunked alone";
    if (encodings == 1 && lengths == 1) return "both Transfer-Encoding and Content-Length";
    return std::string();
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}

    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

private:
    // Waits for the next request on a kept connection; bytes of it that came
    // with the one before (a pipelined request) are in the buffer already.
    void read() {
        if (buffer_.size() > 0) return read_header();
        stream_.expires_after(std::chrono::seconds(Limits::kIdleSeconds));
        stream_.async_read_some(buffer_.prepare(Limits::kHeaderBytes),
                                [self = shared_from_this()](beast::error_code error, size_t got) {
                                    if (error) return self->close();
                                    self->buffer_.commit(got);
                                    self->read_header();
                                });
    }

    // The request line and headers, within their own deadline: a client that
    // trickles them holds its connection for seconds, not for good.
    void read_header() {
        head_ = false;
        version_ = 11;
        keep_alive_ = true;
        parser_.emplace();
        parser_->header_limit(Limits::kHeaderBytes);
        parser_->body_limit(Limits::kImageBodyBytes);
        stream_.expires_after(std::chrono::seconds(Limits::kHeaderSeconds));
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, size_t) { self->on_header(error); });
    }

    // The request is checked, the token first, before any of its body is
    // read; a client that asks to be told before it sends its body (curl does
    // for large ones) is told then.
    void on_header(beast::error_code error) {
        if (error) return on_read_error(error);
        const Head& head = parser_->get();
        version_ = head.version();
        keep_alive_ = head.keep_alive();
        head_ = head.method() == http::verb::head;
        if (!screen(head)) return;
        // The route's bound on its body, told before the body is read when
        // its length is given.
        body_limit_ =
            matched_.route && matched_.route->body_limit ? matched_.route->body_limit : Limits::kBodyBytes;
        const auto length = parser_->content_length();
        if (length && *length > body_limit_) return refuse(too_large());
        parser_->body_limit(body_limit_);
        if (parser_->is_done()) return dispatch();
        if (version_ >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
            static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
            asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                              [self = shared_from_this()](beast::error_code error, size_t) {
                                  if (error) return self->close();
                                  self->read_body();
                              });
            return;
        }
        read_body();
    }

    void read_body() {
        stream_.expires_after(std::chrono::seconds(Limits::kBodySeconds));
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, size_t) {
                             if (error) return self->on_read_error(error);
                             self->request_.body = std::move(self->parser_->get().body());
                             self->dispatch();
                         });
    }

    void on_read_error(beast::error_code error) {
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::connection_reset || error == asio::error::eof)
            return close();
        if (error == http::error::body_limit) return refuse(too_large());
        if (error == http::error::header_limit)
            return refuse(error_response(
                431, "headers_too_large",
                "the request line and headers are over " + std::to_string(Limits::kHeaderBytes) + " bytes"));
        refuse(error_response(400, "bad_http", "not an HTTP request: " + error.message()));
    }

    Response too_large() const {
        return error_response(
            413, "too_large",
            "the body is over " + std::to_string(body_limit_) + " bytes, this address's bound");
    }

    // The checks that need no body: the framing, the address, and the gate.
    // A request refused here is answered and its connection closed.
    bool screen(const Head& head) {
        const std::string fault = framing_fault(head);
        if (!fault.empty()) return refuse(error_response(400, "bad_http", "the request has " + fault)), false;
        const std::string target(head.target());
        if (target.size() > Limits::kTargetBytes)
            return refuse(error_response(
                       414, "address_too_long",
                       "the address is over " + std::to_string(Limits::kTargetBytes) + " bytes")),
                   false;
        auto parsed = boost::urls::parse_origin_form(target);
        if (!parsed) return refuse(error_response(400, "bad_address", "the address cannot be read")), false;
        request_ = Request();
        // HEAD is answered as GET, without the body.
        request_.method = head_ ? "GET" : std::string(head.method_string());
        for (auto segment : parsed->segments()) request_.path.push_back(std::string(segment));
        for (auto param : parsed->params()) request_.query[std::string(param.key)] = std::string(param.value);
        request_.accept_encoding = std::string(head[http::field::accept_encoding]);
        without_prefix(request_.path);
        started_ = std::chrono::steady_clock::now();
        matched_ = match(request_);
        route_ = matched_.route ? matched_.route->label : "other";

        Asked asked;
        asked.method = request_.method;
        asked.host = header(head, http::field::host);
        asked.origin = header(head, http::field::origin);
        asked.authorization = header(head, http::field::authorization);
        asked.cookie = header(head, http::field::cookie);
        asked.live = runs(Runs::live);
        page_ = request_.path.empty() || (request_.path.size() == 1 && request_.path[0].empty());
        const auto token = request_.query.find("token");
        query_token_ = page_ && token != request_.query.end() ? token->second : std::string();
        asked.query_token = query_token_;
        asked.metrics = runs(Runs::metrics);
        note_proxy(head, asked);
        const Verdict verdict = shared_.gate.check(asked);
        if (verdict != Verdict::allowed) return refuse(refusal_of(verdict)), false;
        return true;
    }

    // --- Behind a proxy, and the counts of /metrics ------------------------

    // A path that begins with the public address's path (a proxy that passes
    // it on) is the API's path after it.
    void without_prefix(std::vector<std::string>& path) const {
        const auto& prefix = shared_.prefix;
        if (prefix.empty() || path.size() < prefix.size() ||
            !std::equal(prefix.begin(), prefix.end(), path.begin()))
            return;
        path.erase(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
        if (path.empty()) path.push_back(std::string());  // "/prefix" is "/prefix/", the page
    }

    // The remote address and what a proxy there says of the client's, which
    // the gate believes only from a trusted proxy.
    void note_proxy(const Head& head, Asked& asked) {
        beast::error_code error;
        auto address = stream_.socket().remote_endpoint(error).address();
        if (!error && address.is_v6() && address.to_v6().is_v4_mapped())
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        if (!error) asked.peer = address.to_string();
        const auto named = [&head](beast::string_view name) {
            const auto found = head.find(name);
            return found == head.end() ? std::string() : std::string(found->value());
        };
        asked.forwarded = header(head, http::field::forwarded);
        asked.forwarded_host = named("X-Forwarded-Host");
        asked.forwarded_proto = named("X-Forwarded-Proto");
    }

    // The request's path is the route's that runs so (whatever its method).
    bool runs(Runs how) const { return matched_.route && matched_.route->runs == how; }

    // GET /metrics: the instances are probed on the general lane, as the listing is.
    void metrics_answer() {
        const Admitted admitted =
            shared_.lanes.run(Lanes::kGeneral, Work::call, [self = shared_from_this()]() {
                Response answer = self->shared_.api.scrape(self->shared_.counters.connections.load(),
                                                           self->shared_.counters.streams.load());
                asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
                    self->respond(std::move(answer));
                });
            });
        if (admitted != Admitted::yes) respond(busy(admitted, Lanes::kGeneral));
    }

    // An answer about to go: its error word counted, and its time from the
    // head (a stream has no route, and is not timed).
    void count(const Response& answer) {
        if (!answer.error.empty()) metrics().refused(answer.error);
        if (route_)
            metrics().answered(
                route_, std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
        route_ = nullptr;
    }

    void dispatch() {
        Request& request = request_;
        const Route* route = matched_.route;
        if (route && !matched_.allowed) return refuse_method();
        switch (route ? route->runs : Runs::call) {
            case Runs::page:
                return page_answer();
            case Runs::document: {
                Response answer;
                answer.body = openapi_json();
                return respond(std::move(answer));
            }
            case Runs::metrics:
                return metrics_answer();
            case Runs::live:
                return go_live();
            case Runs::stream:
                return start_stream(request);
            default:
                break;
        }
        // The instance's lane runs it: input in the order it came, beside the
        // instance's other calls, and never behind another instance's.
        const int32_t lane = Api::instance_of(request).value_or(Lanes::kGeneral);
        const Work kind = route ? Api::work_of(*route, request) : Work::call;
        const Admitted admitted =
            shared_.lanes.run(lane, kind, [self = shared_from_this(), request = std::move(request)]() {
                Response answer = self->shared_.api.answer(request);
                asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
                    self->respond(std::move(answer));
                });
            });
        if (admitted != Admitted::yes) respond(busy(admitted, lane));
    }

    // The page, or its one-time address: its token becomes the page's
    // cookie, and the address without it is shown.
    void page_answer() {
        Response answer;
        if (!query_token_.empty()) {
            answer.status = 303;
            answer.headers = {{"Set-Cookie", shared_.gate.cookie()}, {"Location", "./"}};
            answer.content_type = "text/plain";
            return respond(std::move(answer));
        }
        answer.content_type = "text/html; charset=utf-8";
        answer.body = page_html();
        answer.headers = {{"Content-Security-Policy",
                           "default-src 'self'; img-src 'self' blob:; style-src 'unsafe-inline' 'self'; "
                           "script-src 'unsafe-inline' 'self'; frame-ancestors 'none'"},
                          {"X-Frame-Options", "DENY"},
                          {"Cache-Control", "no-store"}};
        respond(std::move(answer));
    }

    http::response<http::string_body> message_of(Response&& answer) {
        http::response<http::string_body> message{static_cast<http::status>(answer.status), version_};
        message.set(http::field::server, "vexa");
        message.set(http::field::content_type, answer.content_type);
        message.set("X-Content-Type-Options", "nosniff");
        for (auto& [name, value] : answer.headers) message.set(name, value);
        message.body() = std::move(answer.body);
        message.prepare_payload();
        return message;
    }

    // 405, naming the methods the address takes.
    void refuse_method() {
        Response answer = error_response(405, "method_not_allowed", "this address takes " + matched_.allow);
        answer.headers.push_back({"Allow", matched_.allow});
        respond(std::move(answer));
    }

    void respond(Response&& answer, bool keep_alive = true) {
        count(answer);
        auto message = std::make_shared<http::response<http::string_body>>(message_of(std::move(answer)));
        message->keep_alive(keep_alive && keep_alive_);
        if (head_) {
            // The answer to HEAD tells the length of the body it leaves out.
            const size_t length = message->body().size();
            message->body().clear();
            message->content_length(length);
        }
        stream_.expires_after(std::chrono::seconds(Limits::kWriteSeconds));
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message](beast::error_code error, size_t) {
                              if (error || !message->keep_alive()) return self->close();
                              self->read();
                          });
    }

    // A request refused before its body: answered, and the connection closed,
    // so that nothing the client sent after the head is read as a request.
    void refuse(Response&& answer) { respond(std::move(answer), false); }

    // The answer went out whole before the end: only the sending side is shut
    // first, so that the client reads it before it finds the end.
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    // --- The live channel: the connection becomes its WebSocket ----------

    void go_live() {
        if (!boost::beast::websocket::is_upgrade(parser_->get()))
            return respond(error_response(426, "upgrade_required",
                                          "the live channel is a WebSocket: ask with Upgrade: websocket"));
        // The channel keeps the session, and with it the connection's counts.
        shared_.live.start(std::move(stream_), parser_->release(), shared_from_this());
    }

    // --- The stream: multipart/x-mixed-replace, one JPEG a part ----------

    void start_stream(const Request& request) {
        if (!shared_.api.check_stream(request, ask_, refusal_)) return respond(std::move(refusal_));
        stream_slot_ = std::make_unique<CountHold>(shared_.counters.streams, Limits::kStreams);
        if (!*stream_slot_)
            return respond(error_response(
                503, "busy",
                "the server sends " + std::to_string(Limits::kStreams) + " streams at once; try again"));
        feed_ = shared_.feeds.join(shared_.api, shared_.lanes, shared_.io, ask_);
        next_frame(true);
    }

    static std::string stream_head() {
        return std::string(
                   "HTTP/1.1 200 OK\r\nServer: vexa\r\nContent-Type: multipart/x-mixed-replace; boundary=") +
               kBoundary +
               "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    }

    void next_frame(bool first) {
        // The feed holds the session until it delivers, at most a frame's
        // interval (or a call's deadline) later.
        feed_->next(seen_, [self = shared_from_this(), first](std::shared_ptr<const std::string> jpeg,
                                                              const Response& refusal, uint64_t number) {
            asio::post(self->stream_.get_executor(),
                       [self, first, jpeg, refusal = Response(refusal), number]() mutable {
                           self->seen_ = number;
                           if (!jpeg && first) return self->respond(std::move(refusal), false);
                           if (!jpeg) return self->close();
                           self->send_frame(first, std::move(jpeg));
                       });
        });
    }

    void send_frame(bool first, std::shared_ptr<const std::string> jpeg) {
        if (head_) {
            // HEAD: the head alone, once the first frame came as for GET, and
            // the end of the connection, as a stream's.
            part_ = stream_head();
            asio::async_write(stream_, asio::buffer(part_),
                              [self = shared_from_this()](beast::error_code, size_t) { self->close(); });
            return;
        }
        part_ = first ? stream_head() + std::string(kPartEnd.substr(2)) : std::string();

        jpeg_ = std::move(jpeg);
        metrics().frame_served(ask_.index);
        const std::array<asio::const_buffer, 3> parts = {asio::buffer(part_), asio::buffer(*jpeg_),
                                                         asio::buffer(kPartEnd.data(), kPartEnd.size())};
        stream_.expires_after(std::chrono::seconds(Limits::kStreamWriteSeconds));
        asio::async_write(stream_, parts, [self = shared_from_this()](beast::error_code error, size_t) {
            if (error) return self->close();
            self->next_frame(false);
        });
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    beast::flat_buffer buffer_{Limits::kHeaderBytes + Limits::kImageBodyBytes};
    size_t body_limit_ = Limits::kBodyBytes;  // the request's route's
    std::optional<http::request_parser<http::string_body>> parser_;
    Request request_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool head_ = false;        // the request is HEAD: answers leave their body out
    bool page_ = false;        // the request is for the page
    std::string query_token_;  // the page's one-time ?token=
    StreamAsk ask_;
    Response refusal_;
    std::unique_ptr<CountHold> stream_slot_;
    std::shared_ptr<Feed> feed_;
    uint64_t seen_ = 0;  // the number of the feed's last frame sent
    std::shared_ptr<const std::string> jpeg_;
    std::string part_;
    std::chrono::steady_clock::time_point started_;  // when the request's head came
    Matched matched_;                                // the request's route
    const char* route_ = nullptr;                    // its route's label, until its answer is counted
};

}  // namespace

void start_session(tcp::socket&& socket, Shared& shared, std::function<void()> ended) {
    auto session = std::shared_ptr<Session>(new Session(std::move(socket), shared), [ended](Session* s) {
        delete s;
        ended();
    });
    session->start();
}

}  // namespace vexa_serve
