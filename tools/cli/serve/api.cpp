#include "api.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "content_encoding.h"
#include "jpeg.h"
#include "json_text.h"
#include "library_calls.h"
#include "metrics.h"
#include "pixel_format.h"
#include "png_file.h"
#include "request_values.h"

namespace vexa_serve {

using nlohmann::json;

Response error_response(unsigned status, const std::string& error, const std::string& reason) {
    Response response;
    response.status = status;
    response.body = json_body(json{{"error", error}, {"reason", reason}});
    response.error = error;
    return response;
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

Work Api::work_of(const Route& route, const Request& request) {
    switch (route.runs) {
        case Runs::input:
            return Work::input;
        case Runs::wait:
            return Work::wait;
        case Runs::search:
            try {
                return query_number(request, route.param("wait_ms")) > 0 ? Work::wait : Work::call;
            } catch (const Refusal&) {
                return Work::call;  // refused by its answer
            }
        default:
            return Work::call;
    }
}

bool Api::check_stream(const Request& request, StreamAsk& ask, Response& refusal) {
    try {
        static const Route& route = route_at("/v1/instances/{index}/stream");
        ask.index = instance_index(request);
        ask.display = query_number(request, route.param("display"));
        ask.fps = query_number(request, route.param("fps"));
        ask.scale = query_number(request, route.param("scale"));
        ask.quality = query_number(request, route.param("quality"));
        return true;
    } catch (const Refusal& r) {
        refusal = refusal_response(r);
        return false;
    }
}

// Runs once for each frame of a feed and asks for the connection anew each time, so none is held
// between frames. No exception may leave it: the feed calls it on a worker with no catch around
// it.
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
        const Matched matched = match(request);
        if (!matched.route || !matched.route->answer)
            throw Refusal{404, "not_found", "no such address; GET /v1/openapi.json lists them"};
        if (!matched.allowed)
            throw Refusal{405, "method_not_allowed", "this address takes " + matched.allow, matched.allow};
        return (this->*matched.route->answer)(request);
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

Response Api::instances(const Request&) {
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

Response Api::frame(const Request& request) {
    static const Route& route = route_at("/v1/instances/{index}/frame");
    const int32_t index = instance_index(request);
    const std::string format = query_choice(request, route.param("format"));
    const std::string pixels_name = query_choice(request, route.param("pixels"));
    const vexa_cli::RegionFormat* known = vexa_cli::find_region_format(!pixels_name.empty() ? pixels_name
                                                                       : format == "png"    ? "rgb"
                                                                                            : "bgra");
    if (!known) refuse("pixels names no pixel format");
    const vexa_cli::RegionFormat& pixels = *known;
    const int32_t display = query_number(request, route.param("display"));
    const vexa_region region = region_of(request, pixels.code, query_number(request, route.param("scale")));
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
        set_encoded_body(response, request.accept_encoding, frame.pixels,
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

Response Api::display_id(const Request& request) {
    static const Route& route = route_at("/v1/instances/{index}/display-id");
    const int32_t index = instance_index(request);
    const std::string package = query_text(request, route.param("package"));
    const int32_t app_index = query_number(request, route.param("index"));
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
