#include "http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/url/src.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "connection_bounds.h"
#include "live.h"
#include "metrics.h"
#include "session.h"
#include "tool_common.h"

namespace vexa_serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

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
    // A connection over a bound is told so and closed at once; the others
    // each hold a count, and one of their address's, until their session ends.
    void admit(tcp::socket socket) {
        beast::error_code error;
        socket.set_option(tcp::no_delay(true), error);
        const tcp::endpoint remote = socket.remote_endpoint(error);
        if (error) return;
        auto slot = std::make_shared<CountHold>(shared_.counters.connections, Limits::kConnections);
        if (!*slot)
            return turn_away(std::move(socket), "the server holds " + std::to_string(Limits::kConnections) +
                                                    " connections at once; try again later");
        const Addresses::Key key = Addresses::key_of(remote.address());
        if (!shared_.addresses.take(key))
            return turn_away(std::move(socket), "the server holds at most " +
                                                    std::to_string(Limits::kConnectionsPerAddress) +
                                                    " connections at once from one address; close some");
        Shared* shared = &shared_;
        start_session(std::move(socket), shared_, [slot, shared, key] { shared->addresses.give_back(key); });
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
