// vexa serve's live channel: a WebSocket at /v1/live for each page, on the
// server's port and behind the same gate (token, Host, Origin, checked before
// the upgrade). It carries input as it happens (presses, moves and releases,
// keys down and up), each message run through its instance's lane in the
// order it came, and pushes the instances' states and the answers to the
// input. What a channel holds pressed is released when it closes.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api.h"
#include "lanes.h"

namespace vexa_serve {

class Channel;

class Live {
public:
    Live(Api& api, Lanes& lanes, boost::asio::io_context& io);

    // Takes over a connection that asked for the channel and passed the
    // gate; `hold` is kept for as long as the channel is open (the
    // connection's share of the server's bounds).
    void start(boost::beast::tcp_stream&& stream,
               boost::beast::http::request<boost::beast::http::string_body>&& ask,
               std::shared_ptr<void> hold);

private:
    friend class Channel;
    void join(const std::shared_ptr<Channel>& channel);
    void watch();
    void listed(const Response& listing);

    Api& api_;
    Lanes& lanes_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;  // the watch's
    boost::asio::steady_timer timer_;
    std::mutex lock_;
    std::vector<std::weak_ptr<Channel>> channels_;
    std::shared_ptr<const std::string> states_;  // the last "instances" event
    bool watching_ = false;
};

}  // namespace vexa_serve
