/*
 * Serves the API, the page and the JPEG streams over HTTP. The listener gives each connection a
 * Session on its own strand, which reads a request, has the gate check it, answers, and reads the
 * next. Calls that can block go to the worker pool and their results are posted back to the
 * strand, so only the strand touches the socket. A stream leaves this cycle: its session joins a
 * Feed shared by clients with equal settings and writes frames until the connection ends. Pending
 * handlers keep the sessions alive, and Shared must outlive them.
 */
#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "page.h"
#include "tool_common.h"

namespace vexa_serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kBoundary = "vexaframe";

struct Counters {
    std::atomic<int> connections{0};
    std::atomic<int> streams{0};
    std::atomic<int> long_requests{0};
};

// Holds one unit of a bounded count for as long as it lives; empty when the
// count was full.
class Slot {
public:
    // Adds first and then looks at the count before it, so two threads cannot both take the last
    // unit. With limit 2 the second caller sees 1 and keeps its unit; the third sees 2, takes its
    // own back and is left empty. Test the slot before relying on it.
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

    // Starts nothing: weak_from_this gives an empty pointer until a shared_ptr owns the feed, so
    // start() is called after make_shared.
    Feed(Api& api, asio::thread_pool& workers, asio::io_context& io, const StreamAsk& ask)
        : api_(api), workers_(workers), timer_(io), ask_(ask) {}

    void start() { capture(); }

    // Calls `deliver` once, with the first frame newer than number `seen`,
    // from a worker or an I/O thread.
    void next(uint64_t seen, Deliver deliver) {
        // The check and the push share one lock, so a frame finished in between cannot be missed:
        // it is either seen here or its delivery finds the callback in the list.
        std::unique_lock<std::mutex> hold(lock_);
        // number_ counts failures too, so a new client, with seen 0, gets the latest frame or
        // refusal at once. One that saw 5 and was writing while 6 and 7 came gets 7.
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
    void capture() {
        // Frames keep to their timeline; one more than a frame late starts it anew.
        const auto now = std::chrono::steady_clock::now();
        // At 10 fps the interval is 100 ms. A frame due at 0 that takes 150 ms leaves now at 150:
        // 200 is not below it, so due_ becomes 100 and the next frame is aimed at 200. Had it
        // taken 250, due_ would start anew at 250, so no burst of late frames follows.
        due_ = due_ + 2 * interval() < now ? now : due_ + interval();
        // The queued task holds the feed weakly, and strongly only while it runs. A feed whose
        // last client has left thus ends without a stop call: the pointer cannot be locked and no
        // capture follows.
        asio::post(workers_, [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            // A new string for each frame, since clients may still be writing the one before
            // through their own pointers.
            auto jpeg = std::make_shared<std::string>();
            Response refusal;
            // The slow part, done outside lock_ so that next() on an I/O thread does not wait for
            // a capture.
            const bool ok = self->api_.stream_frame(self->ask_, *jpeg, refusal);
            std::vector<Deliver> waiting;
            uint64_t number;
            {
                std::lock_guard<std::mutex> hold(self->lock_);
                number = ++self->number_;
                self->frame_ = ok ? jpeg : nullptr;
                self->failed_ = !ok;
                self->refusal_ = refusal;
                // Emptied in the same locked step that stores the frame, so each callback runs
                // once; a later one sees the new number in next().
                waiting.swap(self->waiting_);
            }
            for (Deliver& deliver : waiting) deliver(ok ? jpeg : nullptr, refusal, number);
            // Counted from when this frame was due, not from now, so the time spent capturing does
            // not slow the rate; a time already past fires at once. The next capture is set up
            // only here, so a feed has at most one under way.
            self->timer_.expires_at(self->due_ + self->interval());
            self->timer_.async_wait([weak](beast::error_code error) {
                auto again = weak.lock();
                if (!error && again) again->capture();
            });
        });
    }

    // Whole microseconds, rounded down: 60 fps gives 16666. check_stream keeps fps at 1 or more,
    // so there is no division by zero.
    std::chrono::microseconds interval() const { return std::chrono::microseconds(1000000 / ask_.fps); }

    Api& api_;
    asio::thread_pool& workers_;
    asio::steady_timer timer_;
    const StreamAsk ask_;
    std::chrono::steady_clock::time_point due_;  // when the frame under way was due
    // Guards the fields below it. due_ and timer_ need no lock, as only the one capture under way
    // uses them.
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
    // Gives the running feed for these settings or starts one. One lock covers the lookup and the
    // insert, so two clients that come together get the same feed. The map holds weak pointers:
    // the caller must keep the returned one for the frames to go on.
    std::shared_ptr<Feed> join(Api& api, asio::thread_pool& workers, asio::io_context& io,
                               const StreamAsk& ask) {
        const auto key = std::make_tuple(ask.index, ask.display, ask.fps, ask.scale, ask.quality);
        std::lock_guard<std::mutex> hold(lock_);
        // Entries of ended feeds stay until a later join sweeps them out here.
        for (auto it = feeds_.begin(); it != feeds_.end();)
            it = it->second.expired() ? feeds_.erase(it) : ++it;
        if (auto feed = feeds_[key].lock()) return feed;
        auto feed = std::make_shared<Feed>(api, workers, io, ask);
        feeds_[key] = feed;
        // Only posts to the workers, so the lock is not held during a capture.
        feed->start();
        return feed;
    }

private:
    std::mutex lock_;
    std::map<std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t>, std::weak_ptr<Feed>> feeds_;
};

struct Shared {
    Api& api;
    const Gate& gate;
    asio::thread_pool& workers;
    asio::io_context& io;
    Counters counters;
    Feeds feeds;
};

std::string header(const http::request<http::string_body>& request, http::field field) {
    const auto found = request.find(field);
    return found == request.end() ? std::string() : std::string(found->value());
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
    // Reached for allowed, which handle() does not send here.
    return error_response(500, "internal", "no refusal");
}

// One chain of operations for one connection. Each handler holds shared_from_this(), so the
// session lives while something is pending and is destroyed once nothing is. Handlers run on the
// socket's strand, so the fields need no lock; work done elsewhere must be posted back before it
// touches them.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket&& socket, Shared& shared) : stream_(std::move(socket)), shared_(shared) {}

    void start() {
        asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

private:
    // Reads the next request; bytes of it that came with the one before (a
    // pipelined request) are in the buffer already.
    void read() {
        // Cleared here, since a request that fails to parse never reaches the line that sets it
        // and would be answered as if it were the HEAD before it.
        head_ = false;
        parser_.emplace();
        parser_->header_limit(Limits::kHeaderBytes);
        parser_->body_limit(Limits::kBodyBytes);
        // One deadline for header and body together: read_body does not renew it. The idle time
        // between two requests counts too.
        stream_.expires_after(std::chrono::seconds(Limits::kIdleSeconds));
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, size_t) { self->on_header(error); });
    }

    // A client that asks to be told before it sends its body (curl does for
    // large ones) is told at once, within the same deadline.
    void on_header(beast::error_code error) {
        // A request without a body is complete already. An error goes the same way, so on_read
        // alone decides how to answer it.
        if (error || parser_->is_done()) return on_read(error);
        const auto& head = parser_->get();
        if (head.version() >= 11 && beast::iequals(head[http::field::expect], "100-continue")) {
            // Static, as the write goes on after this function returns; sizeof less 1 leaves out
            // the ending zero byte.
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
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, size_t) { self->on_read(error); });
    }

    void on_read(beast::error_code error) {
        if (error == http::error::end_of_stream || error == beast::error::timeout ||
            error == asio::error::connection_reset || error == asio::error::eof)
            return close();
        if (error == http::error::body_limit)
            return refuse_and_close(error_response(
                413, "too_large", "the body is over " + std::to_string(Limits::kBodyBytes) + " bytes"));
        if (error == http::error::header_limit)
            return refuse_and_close(error_response(
                431, "headers_too_large",
                "the request line and headers are over " + std::to_string(Limits::kHeaderBytes) + " bytes"));
        if (error)
            return refuse_and_close(
                error_response(400, "bad_http", "not an HTTP request: " + error.message()));
        request_ = parser_->release();
        handle();
    }

    // The order matters: the address is parsed, the gate judges, and only then is anything routed,
    // so a refused request reaches no page, stream or API call. A path through here must end in
    // one respond() or in start_stream, or the connection is left without a next step.
    void handle() {
        // This copy must stay in scope: parsed only points into its characters, and the loops
        // below still read them.
        const std::string target(request_.target());
        if (target.size() > Limits::kTargetBytes)
            return respond(
                error_response(414, "address_too_long",
                               "the address is over " + std::to_string(Limits::kTargetBytes) + " bytes"));
        auto parsed = boost::urls::parse_origin_form(target);
        if (!parsed) return respond(error_response(400, "bad_address", "the address cannot be read"));
        Request request;
        // HEAD is answered as GET, without the body.
        head_ = request_.method() == http::verb::head;
        request.method = head_ ? "GET" : std::string(request_.method_string());
        for (auto segment : parsed->segments()) request.path.push_back(std::string(segment));
        for (auto param : parsed->params()) request.query[std::string(param.key)] = std::string(param.value);
        request.body = std::move(request_.body());

        Asked asked;
        asked.method = request.method;
        asked.host = header(request_, http::field::host);
        asked.origin = header(request_, http::field::origin);
        asked.authorization = header(request_, http::field::authorization);
        asked.cookie = header(request_, http::field::cookie);
        const bool page = request.path.empty() || (request.path.size() == 1 && request.path[0].empty());
        const auto token = request.query.find("token");
        // Only the page takes a token from the address; on other addresses the gate is not shown
        // it.
        if (page && token != request.query.end()) asked.query_token = token->second;
        const Verdict verdict = shared_.gate.check(asked);
        if (verdict != Verdict::allowed) return respond(refusal_of(verdict));

        if (page || (request.path.size() == 2 && request.path[0] == "instance")) {
            if (request.method != "GET")
                return respond(
                    with_allow(error_response(405, "method_not_allowed", "the page is read with GET")));
            Response answer;
            if (!asked.query_token.empty()) {
                // The one-time address: its token becomes the page's cookie, and
                // the address without it is shown.
                answer.status = 303;
                answer.headers = {{"Set-Cookie", shared_.gate.cookie()}, {"Location", "/"}};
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
        // Taken before the post, so a request over the bound is refused at once and does not wait
        // in the workers' queue. It is shared because a Slot cannot be copied or moved into the
        // handler; the unit returns when the handler is dropped, after the call is done.
        std::shared_ptr<Slot> long_slot;
        if (Api::is_long(request)) {
            long_slot = std::make_shared<Slot>(shared_.counters.long_requests, Limits::kLongRequests);
            if (!*long_slot)
                return respond(error_response(503, "busy",
                                              "the server runs " + std::to_string(Limits::kLongRequests) +
                                                  " gestures and waits at once; try again"));
        }
        asio::post(shared_.workers, [self = shared_from_this(), request = std::move(request), long_slot]() {
            Response answer = self->shared_.api.answer(request);
            asio::post(self->stream_.get_executor(),
                       [self, answer = std::move(answer)]() mutable { self->respond(std::move(answer)); });
        });
    }

    http::response<http::string_body> message_of(Response&& answer) {
        http::response<http::string_body> message{static_cast<http::status>(answer.status),
                                                  request_.version()};
        message.set(http::field::server, "vexa");
        message.set(http::field::content_type, answer.content_type);
        message.set("X-Content-Type-Options", "nosniff");
        for (auto& [name, value] : answer.headers) message.set(name, value);
        message.body() = std::move(answer.body);
        // Sets Content-Length from the body, so the body must be in place first.
        message.prepare_payload();
        return message;
    }

    static Response with_allow(Response&& answer) {
        answer.headers.push_back({"Allow", kGetAllow});
        return std::move(answer);
    }

    // Call it on the strand, once a request: when the write is done it reads the next request or
    // closes. The connection stays only if both the caller and the client's request allow it.
    void respond(Response&& answer, bool keep_alive = true) {
        auto message = std::make_shared<http::response<http::string_body>>(message_of(std::move(answer)));
        message->keep_alive(keep_alive && request_.keep_alive());
        if (head_) {
            // The answer to HEAD tells the length of the body it leaves out.
            const size_t length = message->body().size();
            message->body().clear();
            // The length was taken before the body was cleared; measured now it would be 0.
            message->content_length(length);
        }
        stream_.expires_after(std::chrono::seconds(Limits::kWriteSeconds));
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message](beast::error_code error, size_t) {
                              if (error || !message->keep_alive()) return self->close();
                              self->read();
                          });
    }

    // For a request that could not be read whole. request_ may still hold an earlier one, so it is
    // replaced by an empty one with version 11, from which message_of takes HTTP/1.1. The
    // connection is not kept, since the rest of the broken request would be read as the next one.
    void refuse_and_close(Response&& answer) {
        request_ = {};
        request_.version(11);
        respond(std::move(answer), false);
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    // --- The stream: multipart/x-mixed-replace, one JPEG a part ----------

    void start_stream(const Request& request) {
        if (!shared_.api.check_stream(request, ask_, refusal_)) return respond(std::move(refusal_));
        // Taken before joining, so a client over the bound starts no capture. As a member it is
        // held until the session is destroyed.
        stream_slot_ = std::make_unique<Slot>(shared_.counters.streams, Limits::kStreams);
        if (!*stream_slot_)
            return respond(error_response(
                503, "busy",
                "the server sends " + std::to_string(Limits::kStreams) + " streams at once; try again"));
        feed_ = shared_.feeds.join(shared_.api, shared_.workers, shared_.io, ask_);
        next_frame(true);
    }

    // Written by hand, since the body has no length to announce: parts follow one another until
    // the connection closes.
    static std::string stream_head() {
        return std::string(
                   "HTTP/1.1 200 OK\r\nServer: vexa\r\nContent-Type: multipart/x-mixed-replace; boundary=") +
               kBoundary +
               "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    }

    // One round of the stream: ask for a frame newer than seen_, write it, ask again. Asking only
    // after the write is done lets a slow client skip frames rather than queue them.
    void next_frame(bool first) {
        // The feed holds the session until it delivers, at most a frame's
        // interval (or a call's deadline) later.
        feed_->next(seen_, [self = shared_from_this(), first](std::shared_ptr<const std::string> jpeg,
                                                              const Response& refusal, uint64_t number) {
            // The feed may call from a worker, so the rest is posted to the strand. refusal is a
            // reference that need not outlast the call, so a copy goes along.
            asio::post(self->stream_.get_executor(),
                       [self, first, jpeg, refusal = Response(refusal), number]() mutable {
                           self->seen_ = number;
                           // Before the first frame nothing has been written, so a failure can
                           // still be a proper error answer. Later the 200 is already out and
                           // closing is the only sign left.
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
        // The head goes out in one write with the first frame. part_ and jpeg_ are members because
        // the buffers only point at them and they must last until the write completes.
        part_ = first ? stream_head() : std::string();
        part_ += std::string("--") + kBoundary +
                 "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg->size()) +
                 "\r\n\r\n";
        jpeg_ = std::move(jpeg);
        const std::array<asio::const_buffer, 3> parts = {asio::buffer(part_), asio::buffer(*jpeg_),
                                                         asio::buffer("\r\n", 2)};
        stream_.expires_after(std::chrono::seconds(Limits::kStreamWriteSeconds));
        asio::async_write(stream_, parts, [self = shared_from_this()](beast::error_code error, size_t) {
            if (error) return self->close();
            self->next_frame(false);
        });
    }

    beast::tcp_stream stream_;
    Shared& shared_;
    beast::flat_buffer buffer_{Limits::kHeaderBytes + Limits::kBodyBytes};
    std::optional<http::request_parser<http::string_body>> parser_;
    http::request<http::string_body> request_;
    bool head_ = false;  // the request is HEAD: answers leave their body out
    StreamAsk ask_;
    Response refusal_;
    std::unique_ptr<Slot> stream_slot_;
    std::shared_ptr<Feed> feed_;
    uint64_t seen_ = 0;  // the number of the feed's last frame sent
    std::shared_ptr<const std::string> jpeg_;
    std::string part_;
};

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Opens, binds and listens with the throwing calls, so a port that cannot be had ends in an
    // exception. accept() is apart, as shared_from_this needs an owner first.
    Listener(asio::io_context& io, tcp::endpoint endpoint, Shared& shared)
        : io_(io), acceptor_(asio::make_strand(io)), shared_(shared) {
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(asio::socket_base::reuse_address(false));
        acceptor_.bind(endpoint);
        acceptor_.listen(asio::socket_base::max_listen_connections);
    }
    void accept() {
        // Each accepted socket gets a strand of its own, which keeps one session's handlers from
        // running at once on several I/O threads.
        acceptor_.async_accept(asio::make_strand(io_),
                               [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
                                   if (!error) self->admit(std::move(socket));
                                   self->accept();
                               });
    }

private:
    // A connection over the bound is closed at once; the others each hold a
    // count until their session ends.
    void admit(tcp::socket socket) {
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto slot = std::make_shared<Slot>(shared_.counters.connections, Limits::kConnections);
        if (!*slot) {
            socket.close(ignored);
            return;
        }
        // The deleter holds the slot, so the count falls when the session is destroyed, however it
        // ended.
        auto session = std::shared_ptr<Session>(new Session(std::move(socket), shared_),
                                                [slot](Session* s) { delete s; });
        session->start();
    }
    asio::io_context& io_;
    tcp::acceptor acceptor_;
    Shared& shared_;
};

}  // namespace

// Blocks the calling thread, which serves as one of the I/O threads. Throws std::runtime_error
// when the address cannot be read or listened on.
void serve_http(const Listen& listen, Api& api, const Gate& gate, const std::string& ready_line) {
    asio::io_context io(Limits::kIoThreads);
    asio::thread_pool workers(Limits::kWorkers);
    Shared shared{api, gate, workers, io, {}, {}};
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
    // Set up before run(), which returns at once when it has no work. The ready line follows the
    // bind, so whoever reads it can connect.
    listener->accept();
    vexa_tools::say(ready_line);
    std::vector<std::thread> threads;
    // Counts from 1 because this thread runs the context too: of 4 I/O threads, 3 are started
    // here.
    for (int i = 1; i < Limits::kIoThreads; ++i) threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& thread : threads) thread.join();
}

}  // namespace vexa_serve
