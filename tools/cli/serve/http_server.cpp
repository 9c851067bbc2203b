#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "instances.h"
#include "lanes.h"
#include "live.h"
#include "metrics.h"
#include "page.h"
#include "tool_common.h"

namespace vexa_serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kBoundary = "vexaframe";
constexpr std::string_view kPartEnd = "\r\n--vexaframe\r\n";

struct Counters {
    std::atomic<int> connections{0};
    std::atomic<int> streams{0};
};

// The lane of an instance's calls; an index that no instance can have
// shares the lane of the requests that name none.
int32_t lane_of(int32_t index) {
    return index >= 0 && index <= Instances::kMaxIndex ? index : Lanes::kGeneral;
}

// The answer to a request that its lane did not take.
Response busy(Admitted why, int32_t lane) {
    const std::string whose =
        lane == Lanes::kGeneral ? std::string("the server's listing") : "instance " + std::to_string(lane);
    switch (why) {
        case Admitted::queue_full:
            return error_response(503, "busy",
                                  whose + " has " + std::to_string(Lanes::kQueued) +
                                      " requests waiting for its workers, which are all busy (its emulator "
                                      "may not be answering); try again");
        case Admitted::waits_full:
            return error_response(503, "busy",
                                  whose + " runs " + std::to_string(Lanes::kWaits) +
                                      " waits at once; try again once one has ended");
        case Admitted::no_worker:
        case Admitted::yes:
            break;
    }
    return error_response(503, "busy",
                          "all " + std::to_string(Lanes::kThreads) +
                              " of the server's workers are busy with other instances; try again");
}

// Holds one unit of a bounded count for as long as it lives; empty when the
// count was full.
class Slot {
public:
    Slot(std::atomic<int>& count, int limit) : count_(&count) {
        if (count_->fetch_add(1) >= limit) {
            count_->fetch_sub(1);
            count_ = nullptr;
        }
    }
    ~Slot() {
        if (count_) count_->fetch_sub(1);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    explicit operator bool() const { return count_ != nullptr; }

private:
    std::atomic<int>* count_;
};

// One stream's frames, captured and encoded once for every client that asks
// for the same instance, display, rate, scale and quality. It runs while a
// client holds it; a client that is still writing its last frame when the
// next one comes skips to the newest.
class Feed : public std::enable_shared_from_this<Feed> {
public:
    // The newest frame and its number, or null with the refusal when the
    // instance gave none.
    using Deliver = std::function<void(std::shared_ptr<const std::string>, const Response&, uint64_t)>;

    Feed(Api& api, Lanes& lanes, asio::io_context& io, const StreamAsk& ask)
        : api_(api), lanes_(lanes), timer_(io), ask_(ask) {}

    void start() { capture(); }

    // Calls `deliver` once, with the first frame newer than number `seen`,
    // from a worker or an I/O thread.
    void next(uint64_t seen, Deliver deliver) {
        std::unique_lock<std::mutex> hold(lock_);
        if (number_ > seen && (frame_ || failed_)) {
            auto frame = frame_;
            Response refusal = refusal_;
            const uint64_t number = number_;
            hold.unlock();
            deliver(frame, refusal, number);
            return;
        }
        waiting_.push_back(std::move(deliver));
    }

private:
    // The frame is captured in the instance's lane, beside its other calls;
    // the streams are bounded of their own, so the lane's queue does not
    // count it.
    void capture() {
        // Frames keep to their timeline; one more than a frame late starts it anew.
        const auto now = std::chrono::steady_clock::now();
        due_ = due_ + 2 * interval() < now ? now : due_ + interval();
        const int32_t lane = lane_of(ask_.index);
        const Admitted admitted = lanes_.run(
            lane, Work::call,
            [weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self) return;
                auto jpeg = std::make_shared<std::string>();
                Response refusal;
                const bool ok = self->api_.stream_frame(self->ask_, *jpeg, refusal);
                self->publish(ok ? jpeg : nullptr, refusal);
            },
            false);
        if (admitted != Admitted::yes) publish(nullptr, busy(admitted, lane));
    }

    // The frame captured (null: the refusal), to every client waiting for
    // one; the next is captured at its time.
    void publish(std::shared_ptr<const std::string> jpeg, const Response& refusal) {
        std::vector<Deliver> waiting;
        uint64_t number;
        {
            std::lock_guard<std::mutex> hold(lock_);
            number = ++number_;
            frame_ = jpeg;
            failed_ = !jpeg;
            refusal_ = refusal;
            waiting.swap(waiting_);
        }
        for (Deliver& deliver : waiting) deliver(jpeg, refusal, number);
        timer_.expires_at(due_ + interval());
        timer_.async_wait([weak = weak_from_this()](beast::error_code error) {
            auto again = weak.lock();
            if (!error && again) again->capture();
        });
    }

    std::chrono::microseconds interval() const { return std::chrono::microseconds(1000000 / ask_.fps); }

    Api& api_;
    Lanes& lanes_;
    asio::steady_timer timer_;
    const StreamAsk ask_;
    std::chrono::steady_clock::time_point due_;  // when the frame under way was due
    std::mutex lock_;
    uint64_t number_ = 0;
    std::shared_ptr<const std::string> frame_;
    bool failed_ = false;
    Response refusal_;
    std::vector<Deliver> waiting_;
};

// The feeds that run, by what they stream.
class Feeds {
public:
    std::shared_ptr<Feed> join(Api& api, Lanes& lanes, asio::io_context& io, const StreamAsk& ask) {
        const auto key = std::make_tuple(ask.index, ask.display, ask.fps, ask.scale, ask.quality);
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = feeds_.begin(); it != feeds_.end();)
            it = it->second.expired() ? feeds_.erase(it) : ++it;
        if (auto feed = feeds_[key].lock()) return feed;
        auto feed = std::make_shared<Feed>(api, lanes, io, ask);
        feeds_[key] = feed;
        feed->start();
        return feed;
    }

private:
    std::mutex lock_;
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t>, std::weak_ptr<Feed>> feeds_;
};

// The connections open from each remote address: an IPv4 address, or the
// /64 network of an IPv6 one, which one holder has whole.
class Addresses {
public:
    using Key = std::array<uint8_t, 8>;
    static Key key_of(const asio::ip::address& address) {
        Key key{};
        if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
            const auto bytes = address.to_v6().to_bytes();
            std::copy(bytes.begin(), bytes.begin() + 8, key.begin());
        } else {
            const auto bytes =
                address.is_v4() ? address.to_v4().to_bytes()
                                : asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
            key[0] = 4;  // apart from every IPv6 network that begins with these bytes
            std::copy(bytes.begin(), bytes.end(), key.begin() + 4);
        }
        return key;
    }
    bool take(const Key& key) {
        std::lock_guard<std::mutex> hold(lock_);
        int& count = open_[key];
        if (count >= Limits::kConnectionsPerAddress) return false;
        ++count;
        return true;
    }
    void give_back(const Key& key) {
        std::lock_guard<std::mutex> hold(lock_);
        const auto found = open_.find(key);
        if (found != open_.end() && --found->second <= 0) open_.erase(found);
    }

private:
    std::mutex lock_;
    std::map<Key, int> open_;
};

struct Shared {
    Api& api;
    const Gate& gate;
    Lanes& lanes;
    asio::io_context& io;
    Counters counters;
    Feeds feeds;
    Addresses addresses;
    const std::vector<std::string>& prefix;  // the public address's path
    Live& live;
};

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

// The answer to a request refused by the gate.
Response refusal_of(Verdict verdict) {
    switch (verdict) {
        case Verdict::bad_host:
            return error_response(421, "bad_host",
                                  "the Host header does not name this server (use its address or this "
                                  "machine's name, with its port)");
        case Verdict::no_token:
            return error_response(401, "no_token",
                                  "this server needs its token: an Authorization: Bearer header, or the "
                                  "address with ?token= that it printed");
        case Verdict::wrong_token:
            return error_response(401, "wrong_token", "the token given is not this server's");
        case Verdict::foreign_origin:
            return error_response(403, "foreign_origin",
                                  "a request that changes something is refused from another site's page");
        case Verdict::allowed:
            break;
    }
    return error_response(500, "internal", "no refusal");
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
        body_limit_ = Api::body_limit_of(request_);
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
        without_prefix(request_.path);
        started_ = std::chrono::steady_clock::now();
        route_ = Api::route_of(request_);

        Asked asked;
        asked.method = request_.method;
        asked.host = header(head, http::field::host);
        asked.origin = header(head, http::field::origin);
        asked.authorization = header(head, http::field::authorization);
        asked.cookie = header(head, http::field::cookie);
        asked.live = Live::is_live(request_);
        page_ = request_.path.empty() || (request_.path.size() == 1 && request_.path[0].empty());
        const auto token = request_.query.find("token");
        query_token_ = page_ && token != request_.query.end() ? token->second : std::string();
        asked.query_token = query_token_;
        asked.metrics = is_metrics(request_);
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

    static bool is_metrics(const Request& request) {
        return request.path.size() == 1 && request.path[0] == "metrics";
    }

    // GET /metrics: the instances are probed on the general lane, as the listing is.
    void metrics_answer() {
        if (request_.method != "GET")
            return respond(with_allow(error_response(405, "method_not_allowed", "read it with GET")));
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
        if (is_metrics(request)) return metrics_answer();
        if (page_ || (request.path.size() == 2 && request.path[0] == "instance")) {
            if (request.method != "GET")
                return respond(
                    with_allow(error_response(405, "method_not_allowed", "the page is read with GET")));
            Response answer;
            if (!query_token_.empty()) {
                // The one-time address: its token becomes the page's cookie, and
                // the address without it is shown.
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
            return respond(std::move(answer));
        }
        if (request.path.size() == 2 && request.path[0] == "v1" && request.path[1] == "openapi.json") {
            if (request.method != "GET")
                return respond(with_allow(error_response(405, "method_not_allowed", "read it with GET")));
            Response answer;
            answer.body = openapi_json();
            return respond(std::move(answer));
        }
        if (Api::is_stream(request)) return start_stream(request);
        if (Live::is_live(request)) return go_live();
        // The instance's lane runs it: input in the order it came, beside the
        // instance's other calls, and never behind another instance's.
        const int32_t lane = Api::instance_of(request).value_or(Lanes::kGeneral);
        const Work kind = Api::is_input(request)  ? Work::input
                          : Api::is_wait(request) ? Work::wait
                                                  : Work::call;
        const Admitted admitted =
            shared_.lanes.run(lane, kind, [self = shared_from_this(), request = std::move(request)]() {
                Response answer = self->shared_.api.answer(request);
                asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
                    self->respond(std::move(answer));
                });
            });
        if (admitted != Admitted::yes) respond(busy(admitted, lane));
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

    static Response with_allow(Response&& answer) {
        answer.headers.push_back({"Allow", kGetAllow});
        return std::move(answer);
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
        if (request_.method != "GET")
            return respond(
                with_allow(error_response(405, "method_not_allowed", "the live channel is asked with GET")));
        if (!boost::beast::websocket::is_upgrade(parser_->get()))
            return respond(error_response(426, "upgrade_required",
                                          "the live channel is a WebSocket: ask with Upgrade: websocket"));
        // The channel keeps the session, and with it the connection's counts.
        shared_.live.start(std::move(stream_), parser_->release(), shared_from_this());
    }

    // --- The stream: multipart/x-mixed-replace, one JPEG a part ----------

    void start_stream(const Request& request) {
        if (!shared_.api.check_stream(request, ask_, refusal_)) return respond(std::move(refusal_));
        stream_slot_ = std::make_unique<Slot>(shared_.counters.streams, Limits::kStreams);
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
        // Each part ends with the boundary that follows it, so that a browser
        // shows the picture as soon as it arrives, not when the next one comes.
        part_ = first ? stream_head() + std::string(kPartEnd.substr(2)) : std::string();
        part_ += "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg->size()) + "\r\n\r\n";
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
    std::unique_ptr<Slot> stream_slot_;
    std::shared_ptr<Feed> feed_;
    uint64_t seen_ = 0;  // the number of the feed's last frame sent
    std::shared_ptr<const std::string> jpeg_;
    std::string part_;
    std::chrono::steady_clock::time_point started_;  // when the request's head came
    const char* route_ = nullptr;                    // its route, until its answer is counted
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(asio::io_context& io, tcp::endpoint endpoint, Shared& shared)
        : io_(io), acceptor_(asio::make_strand(io)), shared_(shared) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(false));
        acceptor_.bind(endpoint);
        acceptor_.listen(asio::socket_base::max_listen_connections);
    }
    void accept() {
        acceptor_.async_accept(asio::make_strand(io_),
                               [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
                                   if (!error) self->admit(std::move(socket));
                                   self->accept();
                               });
    }

private:
    // A connection over a bound is told so and closed at once; the others
    // each hold a count, and one of their address's, until their session ends.
    void admit(tcp::socket socket) {
        beast::error_code error;
        socket.set_option(tcp::no_delay(true), error);
        const tcp::endpoint remote = socket.remote_endpoint(error);
        if (error) return;
        auto slot = std::make_shared<Slot>(shared_.counters.connections, Limits::kConnections);
        if (!*slot)
            return turn_away(std::move(socket), "the server holds " + std::to_string(Limits::kConnections) +
                                                    " connections at once; try again later");
        const Addresses::Key key = Addresses::key_of(remote.address());
        if (!shared_.addresses.take(key))
            return turn_away(std::move(socket), "the server holds at most " +
                                                    std::to_string(Limits::kConnectionsPerAddress) +
                                                    " connections at once from one address; close some");
        Shared* shared = &shared_;
        auto session = std::shared_ptr<Session>(new Session(std::move(socket), shared_),
                                                [slot, shared, key](Session* s) {
                                                    delete s;
                                                    shared->addresses.give_back(key);
                                                });
        session->start();
    }

    // 503 and the end, written with a short deadline of its own.
    static void turn_away(tcp::socket socket, const std::string& reason) {
        const Response answer = error_response(503, "busy", reason);
        metrics().refused(answer.error);
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        auto text = std::make_shared<std::string>(
            "HTTP/1.1 503 Service Unavailable\r\nServer: vexa\r\nContent-Type: application/json\r\n"
            "Content-Length: " +
            std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body);
        stream->expires_after(std::chrono::seconds(2));
        asio::async_write(*stream, asio::buffer(*text), [stream, text](beast::error_code, size_t) {
            beast::error_code ignored;
            stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
            stream->close();
        });
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    Shared& shared_;
};

}  // namespace

void serve_http(const Listen& listen, Api& api, const Gate& gate, const std::string& ready_line) {
    asio::io_context io(Limits::kIoThreads);
    Lanes lanes;
    Live live(api, lanes, io);
    Shared shared{api, gate, lanes, io, {}, {}, {}, listen.prefix, live};
    beast::error_code error;
    const auto address = asio::ip::make_address(listen.address, error);
    if (error) throw std::runtime_error(listen.address + " is not an IP address");
    std::shared_ptr<Listener> listener;
    try {
        listener = std::make_shared<Listener>(io, tcp::endpoint(address, listen.port), shared);
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("cannot listen on " + listen.address + ":" + std::to_string(listen.port) +
                                 ": " + e.code().message());
    }
    listener->accept();
    vexa_tools::say(ready_line);
    std::vector<std::thread> threads;
    for (int i = 1; i < Limits::kIoThreads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();
}

}  // namespace vexa_serve
