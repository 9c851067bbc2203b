// vexa serve's counts for a fleet's monitoring: what it served, how long its
// answers took and why it refused, as GET /metrics gives them in
// Prometheus's text format. One set for the process, counted by the server
// as it answers; every count is bounded in the memory it takes (its labels
// are instance indexes, routes and error words of the server's own).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexa_serve {

class Metrics {
public:
    // The upper bounds of the latency histograms' buckets, in seconds.
    static constexpr std::array<double, 14> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                        0.25,  0.5,    1,     2.5,  5,     10,   30};

    // An instance as a probe found it: answering or not.
    struct Up {
        int32_t index;
        std::string name;
        bool up;
    };

    void frame_served(int32_t index) { count(frames_, index); }
    void input_served(int32_t index) { count(inputs_, index); }
    // A library call failed with `reason` (VEXA_FAILURE_*): one past its
    // deadline or not made behind such one is late, the others failed.
    void call_failed(int32_t index, int32_t reason);
    // A request answered with an error word (no_token, busy, ...).
    void refused(const std::string& error);
    // A request of `route` answered `seconds` after its head came.
    void answered(const char* route, double seconds);

    // The text of GET /metrics, with the instances as probed now and the
    // server's open connections and streams.
    std::string text(const std::vector<Up>& instances, int connections, int streams) const;

private:
    using ByInstance = std::map<int32_t, uint64_t>;
    void count(ByInstance& counts, int32_t index);
    struct Histogram {
        std::array<uint64_t, kBuckets.size()> below{};  // not cumulative; summed as written
        uint64_t count = 0;
        double sum = 0;
    };
    mutable std::mutex lock_;
    ByInstance frames_, inputs_;
    std::map<std::pair<int32_t, std::string>, uint64_t> late_, failed_;
    std::map<std::string, uint64_t> refusals_;
    std::map<std::string, Histogram> latency_;
};

// The server's one set.
Metrics& metrics();

}  // namespace vexa_serve
