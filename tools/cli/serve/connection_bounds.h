// The bounds on what clients hold of vexa serve: connections and streams
// open at once, and each remote address's share of the connections.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "http_server.h"

namespace vexa_serve {

// What the server holds now, against its bounds.
struct Counters {
    std::atomic<int> connections{0};
    std::atomic<int> streams{0};
};

// Holds one unit of a bounded count for as long as it lives; empty when the
// count was full.
class CountHold {
public:
    CountHold(std::atomic<int>& count, int limit) : count_(&count) {
        if (count_->fetch_add(1) >= limit) {
            count_->fetch_sub(1);
            count_ = nullptr;
        }
    }
    ~CountHold() {
        if (count_) count_->fetch_sub(1);
    }
    CountHold(const CountHold&) = delete;
    CountHold& operator=(const CountHold&) = delete;
    explicit operator bool() const { return count_ != nullptr; }

private:
    std::atomic<int>* count_;
};

// The connections open from each remote address: an IPv4 address, or the
// /64 network of an IPv6 one, which one holder has whole.
class Addresses {
public:
    using Key = std::array<uint8_t, 8>;
    static Key key_of(const boost::asio::ip::address& address) {
        Key key{};
        if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
            const auto bytes = address.to_v6().to_bytes();
            std::copy(bytes.begin(), bytes.begin() + 8, key.begin());
        } else {
            const auto bytes = address.is_v4() ? address.to_v4().to_bytes()
                                               : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                                                  address.to_v6())
                                                     .to_bytes();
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

}  // namespace vexa_serve
