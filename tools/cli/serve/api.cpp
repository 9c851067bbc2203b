#include "api.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "commands.h"
#include "http_server.h"
#include "jpeg.h"
#include "json_text.h"
#include "library_calls.h"
#include "metrics.h"
#include "pixel_format.h"
#include "png_file.h"
#include "request_values.h"

namespace vexa_serve {

using nlohmann::json;

namespace {

// The longest package name looked up.
constexpr size_t kLongestPackage = 256;

const vexa_cli::RegionFormat& pixels_asked(const Request& request, const char* fallback) {
    const auto found = request.query.find("pixels");
    const std::string name = found == request.query.end() ? fallback : found->second;
    const vexa_cli::RegionFormat* format = vexa_cli::find_region_format(name);
    if (!format) refuse("pixels must be one of bgra, rgba, bgr, rgb, grey");
    return *format;
}

}  // namespace

Response error_response(unsigned status, const std::string& error, const std::string& reason) {
    Response response;
    response.status = status;
    response.body = json_text(json{{"error", error}, {"reason", reason}});
    response.error = error;
    return response;
}

const char* Api::route_of(const Request& request) {
    const auto& path = request.path;
    if (path.empty() || (path.size() == 1 && path[0].empty()) || (path.size() == 2 && path[0] == "instance"))
        return "page";
    if (path.size() == 1 && path[0] == "metrics") return "metrics";
    if (is_stream(request)) return nullptr;
    if (path.size() == 2 && path[0] == "v1" && path[1] == "openapi.json") return "openapi";
    if (path.size() == 2 && path[0] == "v1" && path[1] == "instances") return "instances";
    if (instance_of(request)) {
        for (const char* route : {"frame", "input", "wait", "find", "display-id"})
            if (path[3] == route) return route;
    }
    return "other";
}

size_t Api::body_limit_of(const Request& request) {
    return request.path.size() == 4 && request.path[3] == "find" ? Limits::kImageBodyBytes
                                                                 : Limits::kBodyBytes;
}

bool Api::is_stream(const Request& request) {
    return request.path.size() == 4 && request.path[0] == "v1" && request.path[1] == "instances" &&
           request.path[3] == "stream";
}

std::optional<int32_t> Api::instance_of(const Request& request) {
    if (request.path.size() != 4 || request.path[0] != "v1" || request.path[1] != "instances")
        return std::nullopt;
    try {
        return whole_number(request.path[2], 0, Instances::kMaxIndex, "the instance index");
    } catch (const Refusal&) {
        return std::nullopt;
    }
}

bool Api::is_input(const Request& request) {
    return request.path.size() == 4 && request.method == "POST" && request.path[3] == "input";
}

bool Api::is_wait(const Request& request) {
    return request.path.size() == 4 && request.method == "POST" &&
           (request.path[3] == "wait" || (request.path[3] == "find" && search_waits(request)));
}

bool Api::check_stream(const Request& request, StreamAsk& ask, Response& refusal) {
    try {
        if (request.method != "GET")
            throw Refusal{405, "method_not_allowed", "a stream is read with GET", kGetAllow};
        ask.index = whole_number(request.path[2], 0, kLargest, "the instance index");
        ask.display = query_number(request, "display", 0, kLargest, 0);
        ask.fps = query_number(request, "fps", 1, 60, 10);
        ask.scale = query_number(request, "scale", 1, 4, 1);
        ask.quality = query_number(request, "quality", 10, 100, 80);
        return true;
    } catch (const Refusal& r) {
        refusal = refusal_response(r);
        return false;
    }
}

bool Api::stream_frame(const StreamAsk& ask, std::string& jpeg, Response& refusal) {
    try {
        Instances::Use use = connected(instances_, ask.index);
        vexa_region region{};
        region.format = VEXA_FORMAT_RGB;
        region.scale = ask.scale;
        Captured frame = capture(use, ask.display, region);
        jpeg.clear();
        if (!append_jpeg(frame.pixels, frame.info.width, frame.info.height, ask.quality, jpeg))
            throw Refusal{500, "encode_failed", "the frame could not be encoded"};
        return true;
    } catch (const Refusal& r) {
        refusal = refusal_response(r);
        return false;
    } catch (const std::exception& e) {
        refusal = error_response(500, "internal", std::string("the frame failed: ") + e.what());
        return false;
    }
}

Response Api::answer(const Request& request) {
    try {
        const auto& path = request.path;
        const bool get = request.method == "GET", post = request.method == "POST";
        auto only = [&](bool allowed, const char* method) {
            if (!allowed)
                throw Refusal{405, "method_not_allowed", std::string("this address takes ") + method,
                              method == std::string("GET") ? kGetAllow : method};
        };
        if (path.size() >= 2 && path[0] == "v1" && path[1] == "instances") {
            if (path.size() == 2) {
                only(get, "GET");
                return instances();
            }
            if (path.size() == 4) {
                const int32_t index = whole_number(path[2], 0, kLargest, "the instance index");
                if (path[3] == "frame") return only(get, "GET"), frame(index, request);
                if (path[3] == "input") return only(post, "POST"), input(index, request);
                if (path[3] == "wait") return only(post, "POST"), wait(index, request);
                if (path[3] == "find") return only(post, "POST"), find(index, request);
                if (path[3] == "display-id") return only(get, "GET"), display_id(index, request);
            }
        }
        throw Refusal{404, "not_found", "no such address; GET /v1/openapi.json lists them"};
    } catch (const Refusal& r) {
        return refusal_response(r);
    } catch (const vesperline::Error& e) {
        return error_response(e.code().value() == RESULT_TIMED_OUT ? 504 : 503,
                              e.code().value() == RESULT_TIMED_OUT ? "timed_out" : "not_running", e.what());
    } catch (const std::bad_alloc&) {
        return error_response(503, "out_of_memory", "the server ran out of memory");
    } catch (const std::exception& e) {
        // Whatever else: an answer, never the end of the worker (and of the server).
        return error_response(500, "internal", std::string("the request failed: ") + e.what());
    }
}

std::vector<Api::Probed> Api::probe() {
    std::vector<Probed> found;
    for (const InstanceFolder& folder : instances_.list()) {
        Probed probed;
        probed.folder = folder;
        // A renderer silent to the listing's check is not called: the
        // listing waits for no hung instance's call deadline.
        if (!folder.renderer_answers) {
            found.push_back(probed);
            continue;
        }
        Instances::Use use = instances_.use(folder.index);
        if (use.connection()) {
            const Shown shown = shown_display(use, 0);
            const int32_t result = shown.result;
            probed.running = result == RESULT_OK;
            probed.width = shown.width;
            probed.height = shown.height;
            probed.rotation = shown.rotation;
            if (!probed.running) {
                // Only an emulator that is gone is connected anew, not one
                // whose capture turn is busy.
                const Failure failure = failure_of(use);
                metrics().call_failed(folder.index, failure.reason);
                if (failure.reason == VEXA_FAILURE_GONE || failure.reason == VEXA_FAILURE_NO_CONNECTION ||
                    failure.reason == VEXA_FAILURE_FRAME_TOO_LARGE ||
                    (failure.reason == VEXA_FAILURE_NONE &&
                     (result == RESULT_RPC_FAILED || result == RESULT_NO_CONNECTION)))
                    use.lost();
            }
        }
        found.push_back(probed);
    }
    return found;
}

Response Api::instances() {
    json list = json::array();
    for (const Probed& probed : probe()) {
        json item{{"index", probed.folder.index}, {"name", probed.folder.name}, {"running", probed.running}};
        if (probed.running) {
            item["width"] = probed.width;
            item["height"] = probed.height;
            if (probed.rotation)
                item["rotation"] = *probed.rotation;
            else
                item["rotation"] = nullptr;
        }
        list.push_back(item);
    }
    return json_response(json{{"instances", list}});
}

Response Api::scrape(int connections, int streams) {
    std::vector<Metrics::Up> up;
    for (const Probed& probed : probe())
        up.push_back({probed.folder.index, probed.folder.name, probed.running});
    Response response;
    response.content_type = "text/plain; version=0.0.4; charset=utf-8";
    response.body = metrics().text(up, connections, streams);
    response.headers = {{"Cache-Control", "no-store"}};
    return response;
}

Response Api::frame(int32_t index, const Request& request) {
    const auto found = request.query.find("format");
    const std::string format = found == request.query.end() ? "png" : found->second;
    if (format != "png" && format != "raw") refuse("format must be png or raw");
    const vexa_cli::RegionFormat& pixels = pixels_asked(request, format == "png" ? "rgb" : "bgra");
    const int32_t display = query_number(request, "display", 0, kLargest, 0);
    const vexa_region region = region_of(request, pixels.code, query_number(request, "scale", 1, 4, 1));
    Instances::Use use = connected(instances_, index);
    Captured frame = capture(use, display, region);
    Response response;
    response.headers = {{"X-Width", std::to_string(frame.info.width)},
                        {"X-Height", std::to_string(frame.info.height)},
                        {"X-Pixels", pixels.pixels.name},
                        {"X-Frame-Width", std::to_string(frame.info.frame_width)},
                        {"X-Frame-Height", std::to_string(frame.info.frame_height)},
                        {"Cache-Control", "no-store"}};
    if (format == "raw") {
        response.content_type = "application/octet-stream";
        response.body.assign(reinterpret_cast<const char*>(frame.pixels),
                             static_cast<size_t>(frame.info.bytes));
        metrics().frame_served(index);
        return response;
    }
    thread_local vexa_cli::PngScratch scratch;
    const size_t size =
        vexa_cli::encode_png(scratch, frame.pixels, frame.info.width, frame.info.height, 0, pixels.pixels);
    if (size == 0) throw Refusal{503, "out_of_memory", "the PNG could not be encoded: out of memory"};
    response.content_type = "image/png";
    response.body.assign(reinterpret_cast<const char*>(scratch.encoded()), size);
    metrics().frame_served(index);
    return response;
}

Response Api::display_id(int32_t index, const Request& request) {
    const auto found = request.query.find("package");
    if (found == request.query.end() || found->second.empty())
        refuse("package is needed: the app's package name");
    const std::string package = found->second;
    if (package.size() > kLongestPackage || package.find('\0') != std::string::npos)
        refuse("package must be a name of at most " + std::to_string(kLongestPackage) + " bytes");
    const int32_t app_index = query_number(request, "index", 0, kLargest, 0);
    Instances::Use use = connected(instances_, index);
    int32_t display = -1;
    const int32_t result = use.functions().find_display(use.handle(), package.c_str(), app_index, &display);
    if (result == RESULT_REJECTED)
        throw Refusal{
            404, "no_display",
            "the instance shows " + package + " (index " + std::to_string(app_index) + ") on no display"};
    if (result != RESULT_OK) library_failed(use, result, "vexa_find_display");
    return json_response(json{{"package", package}, {"index", app_index}, {"display", display}});
}

}  // namespace vexa_serve
