#include "live.h"

#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <set>
#include <tuple>

#include "instances.h"
#include "json_text.h"

namespace vexa_serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using nlohmann::json;

namespace {

// What one channel can make the server hold: at most kWaiting messages of
// kMessageBytes (room for the longest text typed) and kUnsent answers.
constexpr size_t kMessageBytes = 8 * 1024;
constexpr size_t kWaiting = 64;
constexpr size_t kUnsent = 256;
// How often the instances' states are asked while a channel is open: a
// stopped or started emulator is told within about this and one listing.
constexpr std::chrono::milliseconds kWatchEvery{250};

// What a channel holds pressed: a touch (id 0), a finger or a key.
enum class Pressed { touch, finger, key };
using Held = std::tuple<int32_t, int32_t, Pressed, int32_t>;  // instance, display, what, id

Request input_request(int32_t instance, const std::string& body) {
    Request request;
    request.method = "POST";
    request.path = {"v1", "instances", std::to_string(instance), "input"};
    request.body = body;
    return request;
}

}  // namespace

// One page's channel. Its state is touched on its connection's strand only.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    Channel(beast::tcp_stream&& stream, Live& live, std::shared_ptr<void> hold)
        : ws_(std::move(stream)), live_(live), hold_(std::move(hold)) {}

    void start(http::request<http::string_body>&& ask) {
        beast::get_lowest_layer(ws_).expires_never();
        // Pings keep a quiet page's channel open; one that answers none for
        // the idle time is closed, and what it held released.
        ws_.set_option(
            websocket::stream_base::timeout{std::chrono::seconds(10), std::chrono::seconds(20), true});
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& answer) { answer.set(http::field::server, "vexa"); }));
        ws_.read_message_max(kMessageBytes);
        ws_.text(true);
        auto request = std::make_shared<http::request<http::string_body>>(std::move(ask));
        ws_.async_accept(*request, [self = shared_from_this(), request](beast::error_code error) {
            if (error) return;
            self->live_.join(self);
            self->read();
        });
    }

    // Sends a message, from any thread.
    void push(std::shared_ptr<const std::string> text) {
        asio::post(ws_.get_executor(), [self = shared_from_this(), text = std::move(text)] {
            if (self->closed_) return;
            if (self->unsent_.size() >= kUnsent) {
                // A page that takes nothing: its channel ends, and its presses.
                beast::get_lowest_layer(self->ws_).close();
                return;
            }
            self->unsent_.push_back(text);
            if (self->unsent_.size() == 1) self->write();
        });
    }

private:
    struct Input {
        int32_t instance;
        json body;
        json id;
    };

    void read() {
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code error, size_t) {
            if (error) return self->end();
            std::string text = beast::buffers_to_string(self->in_.data());
            self->in_.consume(self->in_.size());
            try {
                self->take(text);
            } catch (const std::exception&) {
                // Only memory can run out here: the message is not taken,
                // and the channel serves on.
            }
            self->read();
        });
    }

    void write() {
        ws_.async_write(asio::buffer(*unsent_.front()),
                        [self = shared_from_this()](beast::error_code error, size_t) {
                            if (error) return;
                            self->unsent_.pop_front();
                            if (!self->unsent_.empty()) self->write();
                        });
    }

    void tell(const json& id, unsigned status, json answer) {
        json event{{"event", "answer"}, {"status", status}, {"answer", std::move(answer)}};
        if (!id.is_null()) event["id"] = id;
        push(std::make_shared<const std::string>(json_text(event)));
    }

    // A move is a press at a new point while pressed; one that waits behind
    // another move of the same touch or finger gives way to it.
    static bool is_move(const json& body) {
        return (body.contains("touch") && body["touch"] == "move") ||
               (body.contains("finger") && body.contains("action") && body["action"] == "move");
    }
    static json as_press(json body) {
        if (body.contains("touch"))
            body["touch"] = "down";
        else
            body["action"] = "down";
        return body;
    }

    void take(const std::string& text) {
        json message = json::parse(text, nullptr, false);
        json id = message.is_object() && message.contains("id") ? message["id"] : json();
        if (!message.is_object() || !message.contains("instance") ||
            !message["instance"].is_number_integer() || message["instance"].get<int64_t>() < 0 ||
            message["instance"].get<int64_t>() > Instances::kMaxIndex)
            return tell(id, 400,
                        {{"error", "bad_request"},
                         {"reason", "a message is a JSON object with instance (0 to " +
                                        std::to_string(Instances::kMaxIndex) + ") and an input action"}});
        Input input{message["instance"].get<int32_t>(), message, id};
        input.body.erase("instance");
        input.body.erase("id");
        if (is_move(input.body) && !waiting_.empty()) {
            Input& last = waiting_.back();
            const auto which = [](const json& body) {
                return body.contains("touch") ? json() : body["finger"];
            };
            if (is_move(last.body) && last.instance == input.instance &&
                which(last.body) == which(input.body) &&
                last.body.value("display", json(0)) == input.body.value("display", json(0))) {
                last = std::move(input);
                return;
            }
        }
        if (waiting_.size() >= kWaiting)
            return tell(id, 503,
                        {{"error", "busy"},
                         {"reason", "the channel has " + std::to_string(kWaiting) +
                                        " inputs waiting for their instances; this one is dropped"}});
        waiting_.push_back(std::move(input));
        next();
    }

    // One input of the channel at a time, in the order they came, in its
    // instance's lane beside the HTTP input.
    void next() {
        if (running_ || waiting_.empty()) return;
        Input input = std::move(waiting_.front());
        waiting_.pop_front();
        if (is_move(input.body)) input.body = as_press(std::move(input.body));
        running_ = true;
        Request request = input_request(input.instance, json_text(input.body));
        const Admitted admitted = live_.lanes_.run(
            input.instance, Work::input,
            [self = shared_from_this(), request = std::move(request), instance = input.instance,
             id = input.id] {
                Response answer = self->live_.api_.answer(request);
                asio::post(self->ws_.get_executor(), [self, instance, id, answer = std::move(answer)] {
                    self->answered(instance, id, answer);
                });
            });
        if (admitted != Admitted::yes)
            answered(
                input.instance, input.id,
                error_response(503, "busy",
                               "instance " + std::to_string(input.instance) +
                                   "'s workers are all busy (its emulator may not be answering); try again"));
    }

    // What the answer says was pressed or released is what the channel holds.
    void note(int32_t instance, const json& sent) {
        const std::string action = sent.value("action", "");
        const int32_t display = sent.value("display", 0);
        if (action == "release") {
            for (auto it = held_.begin(); it != held_.end();)
                it = std::get<0>(*it) == instance ? held_.erase(it) : ++it;
            return;
        }
        std::string how;
        Held held;
        if (action == "touch") {
            how = sent.value("touch", "");
            held = {instance, display, Pressed::touch, 0};
        } else if (action == "finger") {
            how = sent.value("finger_action", "");
            held = {instance, display, Pressed::finger, sent.value("finger", 0)};
        } else if (action == "key") {
            how = sent.value("key_action", "");
            held = {instance, display, Pressed::key, sent.value("key", 0)};
        } else {
            return;
        }
        if (how == "down") held_.insert(held);
        if (how == "up") held_.erase(held);
    }

    void answered(int32_t instance, const json& id, const Response& answer) {
        running_ = false;
        json body = json::parse(answer.body, nullptr, false);
        if (answer.status == 200 && body.is_object() && body.contains("sent") && body["sent"].is_object())
            note(instance, body["sent"]);
        if (closed_) {
            if (waiting_.empty()) release();
        } else {
            tell(id, answer.status, body.is_discarded() ? json() : std::move(body));
        }
        next();
    }

    // The page is gone: what it had sent and not yet run is dropped, and
    // once the input under way has answered, what it holds is released,
    // nothing that other clients hold.
    void end() {
        closed_ = true;
        waiting_.clear();
        if (!running_) release();
    }

    void release() {
        for (const auto& [instance, display, what, id] : held_) {
            json body{{"display", display}};
            if (what == Pressed::touch) body["touch"] = "up";
            if (what == Pressed::finger) body["finger"] = id, body["action"] = "up";
            if (what == Pressed::key) body["key"] = id, body["action"] = "up";
            // Out of the lane's queue bound: a release is never refused for a full queue.
            live_.lanes_.run(
                instance, Work::input,
                [api = &live_.api_, request = input_request(instance, json_text(body))] {
                    api->answer(request);
                },
                false);
        }
        held_.clear();
    }

    websocket::stream<beast::tcp_stream> ws_;
    Live& live_;
    std::shared_ptr<void> hold_;
    beast::flat_buffer in_;
    std::deque<Input> waiting_;
    bool running_ = false;  // an input of the channel is in its lane
    bool closed_ = false;
    std::deque<std::shared_ptr<const std::string>> unsent_;  // the front is being written
    std::set<Held> held_;
};

Live::Live(Api& api, Lanes& lanes, asio::io_context& io)
    : api_(api), lanes_(lanes), strand_(asio::make_strand(io)), timer_(strand_) {}

void Live::start(beast::tcp_stream&& stream, http::request<http::string_body>&& ask,
                 std::shared_ptr<void> hold) {
    std::make_shared<Channel>(std::move(stream), *this, std::move(hold))->start(std::move(ask));
}

// A channel that joins is told the states at once, and then each change.
void Live::join(const std::shared_ptr<Channel>& channel) {
    std::lock_guard<std::mutex> hold(lock_);
    channels_.push_back(channel);
    if (states_) channel->push(states_);
    if (!watching_) {
        watching_ = true;
        asio::post(strand_, [this] { watch(); });
    }
}

// The listing, asked in the lane of the server's listing while any channel
// is open.
void Live::watch() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = channels_.begin(); it != channels_.end();)
            it = it->expired() ? channels_.erase(it) : ++it;
        if (channels_.empty()) {
            watching_ = false;
            states_.reset();
            return;
        }
    }
    Request request;
    request.method = "GET";
    request.path = {"v1", "instances"};
    const Admitted admitted = lanes_.run(Lanes::kGeneral, Work::call, [this, request] {
        Response listing = api_.answer(request);
        asio::post(strand_, [this, listing = std::move(listing)] { listed(listing); });
    });
    if (admitted != Admitted::yes) listed(error_response(503, "busy", "the listing's workers are busy"));
}

void Live::listed(const Response& listing) {
    json body = json::parse(listing.body, nullptr, false);
    if (listing.status == 200 && body.is_object()) {
        body["event"] = "instances";
        auto text = std::make_shared<const std::string>(json_text(body));
        std::vector<std::shared_ptr<Channel>> told;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (!states_ || *states_ != *text) {
                states_ = text;
                for (auto& weak : channels_)
                    if (auto channel = weak.lock()) told.push_back(channel);
            }
        }
        for (auto& channel : told) channel->push(text);
    }
    timer_.expires_after(kWatchEvery);
    timer_.async_wait([this](beast::error_code error) {
        if (!error) watch();
    });
}

}  // namespace vexa_serve
