#include "metrics.h"

#include <cstdio>

#include "vesperline.h"

namespace vexa_serve {

namespace {

const char* reason_word(int32_t reason) {
    switch (reason) {
        case VEXA_FAILURE_ARGUMENTS:
            return "arguments";
        case VEXA_FAILURE_NO_CONNECTION:
            return "no_connection";
        case VEXA_FAILURE_GONE:
            return "gone";
        case VEXA_FAILURE_SILENT:
            return "silent";
        case VEXA_FAILURE_NOT_MADE:
            return "not_made";
        case VEXA_FAILURE_TURN:
            return "turn";
        case VEXA_FAILURE_SECTION_CHANGED:
            return "section_changed";
        case VEXA_FAILURE_FRAME_TOO_LARGE:
            return "frame_too_large";
        case VEXA_FAILURE_REFUSED:
            return "refused";
        case VEXA_FAILURE_RESOURCES:
            return "resources";
        default:
            return "unknown";  // a library that does not tell why
    }
}

// A label's value as the text format quotes it.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

void family(std::string& out, const char* name, const char* type, const char* help) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

Metrics& metrics() {
    static Metrics the;
    return the;
}

void Metrics::count(ByInstance& counts, int32_t index) {
    std::lock_guard<std::mutex> hold(lock_);
    ++counts[index];
}

void Metrics::call_failed(int32_t index, int32_t reason) {
    const bool late = reason == VEXA_FAILURE_SILENT || reason == VEXA_FAILURE_NOT_MADE;
    std::lock_guard<std::mutex> hold(lock_);
    ++(late ? late_ : failed_)[{index, reason_word(reason)}];
}

void Metrics::refused(const std::string& error) {
    std::lock_guard<std::mutex> hold(lock_);
    ++refusals_[error];
}

void Metrics::answered(const char* route, double seconds) {
    std::lock_guard<std::mutex> hold(lock_);
    Histogram& histogram = latency_[route];
    size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    if (bucket < kBuckets.size()) ++histogram.below[bucket];
    ++histogram.count;
    histogram.sum += seconds;
}

std::string Metrics::text(const std::vector<Up>& instances, int connections, int streams) const {
    std::string out;
    family(out, "vexa_serve_instance_up", "gauge",
           "1 when the instance's emulator answered at this scrape, 0 when not");
    for (const Up& instance : instances)
        out += "vexa_serve_instance_up{index=\"" + std::to_string(instance.index) +
               "\",name=" + quoted(instance.name) + "} " + (instance.up ? "1" : "0") + "\n";
    family(out, "vexa_serve_connections", "gauge", "HTTP connections open now");
    out += "vexa_serve_connections " + std::to_string(connections) + "\n";
    family(out, "vexa_serve_streams", "gauge", "streams of live frames sent now");
    out += "vexa_serve_streams " + std::to_string(streams) + "\n";

    std::lock_guard<std::mutex> hold(lock_);
    const auto by_instance = [&](const char* name, const char* help, const ByInstance& counts) {
        family(out, name, "counter", help);
        for (const auto& [index, value] : counts)
            out += std::string(name) + "{index=\"" + std::to_string(index) + "\"} " + std::to_string(value) +
                   "\n";
    };
    by_instance("vexa_serve_frames_total", "frames sent: each frame answered and each part of a stream",
                frames_);
    by_instance("vexa_serve_inputs_total", "input requests sent whole to the instance", inputs_);
    const auto by_reason = [&](const char* name, const char* help, const auto& counts) {
        family(out, name, "counter", help);
        for (const auto& [key, value] : counts)
            out += std::string(name) + "{index=\"" + std::to_string(key.first) + "\",reason=\"" + key.second +
                   "\"} " + std::to_string(value) + "\n";
    };
    by_reason("vexa_serve_late_calls_total",
              "library calls that did not come back within their deadline (silent) or were not made behind "
              "such a call (not_made)",
              late_);
    by_reason("vexa_serve_failed_calls_total", "library calls that failed otherwise, by the library's reason",
              failed_);
    family(out, "vexa_serve_refusals_total", "counter", "requests answered with an error, by its word");
    for (const auto& [error, value] : refusals_)
        out += "vexa_serve_refusals_total{error=" + quoted(error) + "} " + std::to_string(value) + "\n";
    family(out, "vexa_serve_request_duration_seconds", "histogram",
           "from a request's head to its answer, by route (streams are not timed)");
    for (const auto& [route, histogram] : latency_) {
        const std::string name = "vexa_serve_request_duration_seconds";
        uint64_t below = 0;
        for (size_t i = 0; i < kBuckets.size(); ++i) {
            below += histogram.below[i];
            out += name + "_bucket{route=\"" + route + "\",le=\"" + number(kBuckets[i]) + "\"} " +
                   std::to_string(below) + "\n";
        }
        out +=
            name + "_bucket{route=\"" + route + "\",le=\"+Inf\"} " + std::to_string(histogram.count) + "\n";
        out += name + "_sum{route=\"" + route + "\"} " + number(histogram.sum) + "\n";
        out += name + "_count{route=\"" + route + "\"} " + std::to_string(histogram.count) + "\n";
    }
    return out;
}

}  // namespace vexa_serve
