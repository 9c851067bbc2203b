// The streams' frames, each captured and encoded once for every client that
// asks for the same instance, display, rate, scale and quality.
#pragma once

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "api.h"
#include "lanes.h"
#include "server_refusals.h"

namespace vexa_serve {

// One stream's frames, captured and encoded once for every client that asks
// for the same instance, display, rate, scale and quality. It runs while a
// client holds it; a client that is still writing its last frame when the
// next one comes skips to the newest.
class Feed : public std::enable_shared_from_this<Feed> {
public:
    // The newest frame and its number, or null with the refusal when the
    // instance gave none.
    using Deliver = std::function<void(std::shared_ptr<const std::string>, const Response&, uint64_t)>;

    Feed(Api& api, Lanes& lanes, boost::asio::io_context& io, const StreamAsk& ask)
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
        const int32_t lane = Lanes::lane_of(ask_.index);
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
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code error) {
            auto again = weak.lock();
            if (!error && again) again->capture();
        });
    }

    std::chrono::microseconds interval() const { return std::chrono::microseconds(1000000 / ask_.fps); }

    Api& api_;
    Lanes& lanes_;
    boost::asio::steady_timer timer_;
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
    std::shared_ptr<Feed> join(Api& api, Lanes& lanes, boost::asio::io_context& io, const StreamAsk& ask) {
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

}  // namespace vexa_serve
