#include "api.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <tuple>

#include "command_line.h"
#include "commands.h"
#include "content_encoding.h"
#include "jpeg.h"
#include "json_text.h"
#include "metrics.h"
#include "pixel_format.h"
#include "png_file.h"

namespace vexa_serve {

using nlohmann::json;
using vesperline::Point;

namespace {

// A request refused: its status, error word and reason, and for a 405 the
// methods the address takes.
struct Refusal {
    unsigned status;
    std::string error;
    std::string reason;
    std::string allow = std::string();
};

Response refusal_response(const Refusal& r) {
    Response response = error_response(r.status, r.error, r.reason);
    if (!r.allow.empty()) response.headers.push_back({"Allow", r.allow});
    return response;
}

[[noreturn]] void refuse(const std::string& reason) { throw Refusal{400, "bad_request", reason}; }

// The longest text typed, and package name looked up.
constexpr size_t kLongestText = 4096;
constexpr size_t kLongestPackage = 256;
constexpr int32_t kLargest = INT32_MAX;

int32_t whole_number(const std::string& text, int64_t low, int64_t high, const std::string& name) {
    const std::string range =
        name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (text.empty() || text.size() > 11) refuse(range);
    size_t at = text[0] == '-' ? 1 : 0;
    if (at == text.size()) refuse(range);
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') refuse(range);
        value = value * 10 + (text[at] - '0');
    }
    if (text[0] == '-') value = -value;
    if (value < low || value > high) refuse(range);
    return static_cast<int32_t>(value);
}

int32_t query_number(const Request& request, const char* name, int64_t low, int64_t high, int32_t fallback) {
    const auto found = request.query.find(name);
    return found == request.query.end() ? fallback : whole_number(found->second, low, high, name);
}

int32_t json_number(const json& value, int64_t low, int64_t high, const std::string& name) {
    const std::string range =
        name + " must be a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    if (!value.is_number_integer()) refuse(range);
    const int64_t number =
        value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX ? INT64_MAX : value.get<int64_t>();
    if (number < low || number > high) refuse(range);
    return static_cast<int32_t>(number);
}

int32_t member_number(const json& body, const char* name, int64_t low, int64_t high, int32_t fallback) {
    const auto found = body.find(name);
    return found == body.end() ? fallback : json_number(*found, low, high, name);
}

Point json_point(const json& value, const std::string& name) {
    if (!value.is_array() || value.size() != 2) refuse(name + " must be a point [x, y]");
    return {json_number(value[0], 0, kLargest, name + "'s x"),
            json_number(value[1], 0, kLargest, name + "'s y")};
}

std::string at(Point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }

json point_json(Point p) { return json::array({p.x, p.y}); }

// The instance's connection, or why there is none: no such folder (404) or
// an emulator that does not answer (503).
Instances::Use connected(Instances& instances, int32_t index) {
    Instances::Use use = instances.use(index);
    if (use.connection()) return use;
    for (const InstanceFolder& folder : instances.list())
        if (folder.index == index)
            throw Refusal{503, "not_running",
                          "instance " + std::to_string(index) + " (" + folder.name +
                              ") does not answer: its emulator is not running"};
    throw Refusal{404, "no_instance", "the install directory has no instance " + std::to_string(index)};
}

// A library failure as the answer, told by the library's reason: the
// instance's emulator gone (the next request connects anew), a frame that no
// longer fits (the same), the capture turn busy, the call past its deadline
// or not made, the request rejected or its arguments refused. The reason and
// its sentence are the calling thread's, read right after the failed call.
struct Failure {
    int32_t reason = VEXA_FAILURE_NONE;
    std::string sentence;
};

Failure failure_of(const Instances::Use& use) {
    Failure failure;
    if (!use.functions().last_failure) return failure;
    char sentence[512] = {};
    failure.reason = use.functions().last_failure(sentence, static_cast<int32_t>(sizeof sentence));
    failure.sentence = sentence;
    return failure;
}

[[noreturn]] void library_failed(const Instances::Use& use, int32_t result, const std::string& function,
                                 const Failure& failure) {
    metrics().call_failed(use.index(), failure.reason);
    const std::string said = failure.sentence.empty() ? std::string() : " (" + failure.sentence + ")";
    switch (failure.reason) {
        case VEXA_FAILURE_GONE:
        case VEXA_FAILURE_NO_CONNECTION:
            use.lost();
            throw Refusal{503, "not_running",
                          function + " failed: the instance's emulator does not answer" + said};
        case VEXA_FAILURE_FRAME_TOO_LARGE:
            use.lost();
            throw Refusal{503, "not_running",
                          function + " failed: the display grew; connecting again" + said};
        case VEXA_FAILURE_TURN:
        case VEXA_FAILURE_SECTION_CHANGED:
            throw Refusal{503, "busy", function + " found the capture turn busy; try again" + said};
        case VEXA_FAILURE_SILENT:
        case VEXA_FAILURE_NOT_MADE:
            throw Refusal{504, "timed_out", function + " did not come back within the call deadline" + said};
        case VEXA_FAILURE_ARGUMENTS:
            throw Refusal{400, "bad_request", function + " refused its arguments" + said};
        case VEXA_FAILURE_REFUSED:
        case VEXA_FAILURE_RESOURCES:
            throw Refusal{502, "rejected", function + ": the instance rejected the request" + said};
    }
    // A library that does not tell why: by the result alone.
    switch (result) {
        case RESULT_RPC_FAILED:
        case RESULT_NO_CONNECTION:
            use.lost();
            throw Refusal{503, "not_running", function + " failed: the instance's emulator does not answer"};
        case RESULT_TIMED_OUT:
            throw Refusal{504, "timed_out", function + " did not come back within the call deadline"};
        case RESULT_INVALID_ARGUMENT:
            throw Refusal{400, "bad_request", function + " refused its arguments"};
        default:
            throw Refusal{502, "rejected", function + ": the instance rejected the request"};
    }
}

[[noreturn]] void library_failed(const Instances::Use& use, int32_t result, const std::string& function) {
    library_failed(use, result, function, failure_of(use));
}

// The display as the renderer answers it now: by vexa_display_geometry, or,
// from a library without it, by a capture that copies nothing, which tells
// no rotation.
struct Shown {
    int32_t result = RESULT_OK;
    const char* function;
    int32_t width = 0, height = 0;
    std::optional<float> rotation;
};

Shown shown_display(const Instances::Use& use, int32_t display) {
    Shown shown;
    if (use.functions().display_geometry) {
        float rotation = 0.0f;
        shown.function = "vexa_display_geometry";
        shown.result =
            use.functions().display_geometry(use.handle(), display, &shown.width, &shown.height, &rotation);
        if (shown.result == RESULT_OK) shown.rotation = rotation;
    } else {
        shown.function = "vexa_capture_display";
        shown.result =
            use.functions().capture_display(use.handle(), display, 0, &shown.width, &shown.height, nullptr);
    }
    return shown;
}

std::pair<int32_t, int32_t> display_size(const Instances::Use& use, int32_t display) {
    const Shown shown = shown_display(use, display);
    if (shown.result != RESULT_OK) library_failed(use, shown.result, shown.function);
    return {shown.width, shown.height};
}

void refuse_off_display(const Instances::Use& use, int32_t display, const std::vector<Point>& points) {
    int32_t width = 0, height = 0;
    if (!use.known_size(display, width, height)) {
        std::tie(width, height) = display_size(use, display);
        use.note_size(display, width, height);
    }
    for (Point p : points)
        if (p.x >= width || p.y >= height)
            refuse("the point " + at(p) + " is outside display " + std::to_string(display) + ", which is " +
                   std::to_string(width) + "x" + std::to_string(height));
}

// A key by its Android code, or by a name of the C++ header's table, which
// vexa and its scripts read too.
int32_t key_code(const json& value) {
    if (value.is_string()) {
        const std::string name = value.get<std::string>();
        if (const std::optional<int32_t> code = vesperline::key::code_of(name)) return *code;
        std::vector<std::string> names;
        for (const vesperline::key::Name& key : vesperline::key::names) names.push_back(key.name);
        const std::string meant = vexa_tools::closest_word(name, names);
        refuse("no key named " + vexa_tools::quoted_word(name) +
               (meant.empty() ? "; send an Android key code or a key name, such as enter or KEYCODE_ENTER"
                              : "; did you mean " + vexa_tools::quoted_word(meant) + "?"));
    }
    return json_number(value, 0, kLargest, "key");
}

// The region capture that every frame, stream frame and wait makes.
struct Captured {
    vexa_region_info info{};
    const uint8_t* pixels = nullptr;
};

vexa_region region_of(const Request& request, int32_t format, int32_t scale) {
    vexa_region region{};
    region.format = format;
    region.scale = scale;
    const auto found = request.query.find("region");
    if (found != request.query.end()) {
        vexa_cli::RegionRect rect;
        if (!vexa_cli::parse_region(found->second, rect))
            refuse("region must be X,Y,W,H: the rectangle's top left corner and its size in pixels");
        region.x = rect.x;
        region.y = rect.y;
        region.width = rect.width;
        region.height = rect.height;
    }
    return region;
}

// A region call this thread made was refused: the library's sentence on why
// ("region 0,0 3x3 is empty at scale 4"), which names the numbers.
[[noreturn]] void region_refused(const Instances::Use& use, int32_t display) {
    char why[256] = {};
    if (use.functions().region_refusal)
        (void)use.functions().region_refusal(why, static_cast<int32_t>(sizeof why));
    refuse("display " + std::to_string(display) + ": " + (why[0] ? why : "the region was refused"));
}

// Captures into a buffer of the worker thread's own, grown when a frame
// needs more, so that a steady frame size costs one call.
Captured capture(const Instances::Use& use, int32_t display, const vexa_region& region) {
    thread_local std::vector<uint8_t> buffer;
    Captured out;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const int32_t result = use.functions().capture_region(
            use.handle(), display, &region, static_cast<int32_t>(buffer.size()), buffer.data(), &out.info);
        if (result == RESULT_OK) {
            out.pixels = buffer.data();
            return out;
        }
        if (result == RESULT_INVALID_ARGUMENT && out.info.bytes > static_cast<int32_t>(buffer.size())) {
            buffer.resize(static_cast<size_t>(out.info.bytes));
            continue;
        }
        if (result == RESULT_INVALID_ARGUMENT) region_refused(use, display);
        library_failed(use, result, "vexa_capture_region");
    }
    throw Refusal{503, "frame_changing", "the frame kept changing size; try again"};
}

const vexa_cli::RegionFormat& pixels_asked(const Request& request, const char* fallback) {
    const auto found = request.query.find("pixels");
    const std::string name = found == request.query.end() ? fallback : found->second;
    const vexa_cli::RegionFormat* format = vexa_cli::find_region_format(name);
    if (!format) refuse("pixels must be one of bgra, rgba, bgr, rgb, grey");
    return *format;
}

Response json_response(const json& value, unsigned status = 200) {
    Response response;
    response.status = status;
    response.body = json_text(value);
    return response;
}

json body_object(const Request& request) {
    json body;
    try {
        body = json::parse(request.body);
    } catch (const json::exception& error) {
        // A syntax error, or a number beyond a double's range (1e400).
        throw Refusal{400, "bad_json", std::string("the body is not JSON that can be read: ") + error.what()};
    }
    if (!body.is_object()) throw Refusal{400, "bad_json", "the body must be a JSON object"};
    return body;
}

void only_members(const json& body, std::initializer_list<const char*> allowed) {
    for (auto it = body.begin(); it != body.end(); ++it) {
        bool known = false;
        for (const char* name : allowed) known = known || it.key() == name;
        if (!known) refuse("unknown member \"" + it.key() + "\" for this action");
    }
}

std::chrono::milliseconds gesture_ms(const json& body, int32_t fallback) {
    return std::chrono::milliseconds(member_number(body, "ms", 0, kLongestMs, fallback));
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
        for (const char* route : {"frame", "input", "wait", "display-id"})
            if (path[3] == route) return route;
    }
    return "other";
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
    return request.path.size() == 4 && request.method == "POST" && request.path[3] == "wait";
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
        Probed probed{folder};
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

Response Api::input(int32_t index, const Request& request) {
    const json body = body_object(request);
    const int32_t display = member_number(body, "display", 0, kLargest, 0);
    static const char* const kActions[] = {"tap",    "long_press", "swipe", "pinch",  "touch",
                                           "finger", "key",        "text",  "release"};
    const char* action = nullptr;
    for (const char* name : kActions) {
        if (!body.contains(name)) continue;
        if (action) refuse(std::string("one action a request: both ") + action + " and " + name + " given");
        action = name;
    }
    if (!action)
        refuse("no action: send one of tap, long_press, swipe, pinch, touch, finger, key, text, release");
    const std::string verb = action;
    json sent{{"action", verb}, {"display", display}};
    Instances::Use use = connected(instances_, index);
    const vesperline::Connection& c = *use.connection();
    // A gesture, a tap or a key press runs on a handle of its own: one that
    // fails releases what it pressed, never what other requests hold.
    std::unique_ptr<vesperline::Connection> own;
    auto gesture = [&]() -> const vesperline::Connection& {
        own = instances_.open_own(index);
        return own ? *own : c;
    };
    try {
        if (verb == "tap") {
            only_members(body, {"tap", "display"});
            const Point p = json_point(body["tap"], "tap");
            refuse_off_display(use, display, {p});
            gesture().tap(p, display);
            sent["at"] = point_json(p);
        } else if (verb == "long_press") {
            only_members(body, {"long_press", "ms", "display"});
            const Point p = json_point(body["long_press"], "long_press");
            const auto ms = gesture_ms(body, 1000);
            refuse_off_display(use, display, {p});
            gesture().long_press(p, ms, display);
            sent["at"] = point_json(p);
            sent["ms"] = ms.count();
        } else if (verb == "swipe") {
            only_members(body, {"swipe", "ms", "display"});
            const json& ends = body["swipe"];
            if (!ends.is_array() || ends.size() != 2) refuse("swipe must be [[x1, y1], [x2, y2]]");
            const Point from = json_point(ends[0], "swipe's start"), to = json_point(ends[1], "swipe's end");
            const auto ms = gesture_ms(body, 300);
            refuse_off_display(use, display, {from, to});
            gesture().swipe(from, to, ms, display);
            sent["from"] = point_json(from);
            sent["to"] = point_json(to);
            sent["ms"] = ms.count();
        } else if (verb == "pinch") {
            only_members(body, {"pinch", "from", "to", "ms", "display"});
            const Point centre = json_point(body["pinch"], "pinch");
            if (!body.contains("from") || !body.contains("to"))
                refuse(
                    "a pinch needs from and to: the fingers' distance from the centre at its start and end");
            const int32_t from = json_number(body["from"], 0, 100000, "from");
            const int32_t to = json_number(body["to"], 0, 100000, "to");
            const int32_t reach = std::max(from, to);
            if (centre.x < reach) refuse("the pinch puts a finger left of the display");
            const auto ms = gesture_ms(body, 500);
            refuse_off_display(use, display, {{centre.x - reach, centre.y}, {centre.x + reach, centre.y}});
            gesture().pinch(centre, vesperline::PinchRadii{from, to}, ms, display);
            sent["centre"] = point_json(centre);
            sent["from"] = from;
            sent["to"] = to;
            sent["ms"] = ms.count();
        } else if (verb == "touch" || verb == "finger") {
            const bool finger = verb == "finger";
            only_members(body, {action, "action", "at", "display"});
            int32_t id = 0;
            std::string how;
            if (finger) {
                id = json_number(body["finger"], 1, 10, "finger");
                if (!body.contains("action") || !body["action"].is_string())
                    refuse("a finger needs action \"down\" or \"up\"");
                how = body["action"].get<std::string>();
            } else {
                if (!body["touch"].is_string()) refuse("touch must be \"down\" or \"up\"");
                how = body["touch"].get<std::string>();
            }
            if (how == "down") {
                if (!body.contains("at")) refuse("a press needs at: [x, y]");
                const Point p = json_point(body["at"], "at");
                refuse_off_display(use, display, {p});
                finger ? c.finger_down(id, p, display) : c.touch_down(p, display);
                sent["at"] = point_json(p);
            } else if (how == "up") {
                if (body.contains("at")) refuse("a release takes no at");
                finger ? c.finger_up(id, display) : c.touch_up(display);
            } else {
                refuse("the action must be \"down\" or \"up\"");
            }
            if (finger) sent["finger"] = id;
            sent[finger ? "finger_action" : "touch"] = how;
        } else if (verb == "key") {
            only_members(body, {"key", "action", "display"});
            const int32_t code = key_code(body["key"]);
            std::string how = "press";
            if (body.contains("action")) {
                if (!body["action"].is_string()) refuse("action must be \"down\", \"up\" or \"press\"");
                how = body["action"].get<std::string>();
            }
            if (how == "down")
                c.key_down(code, display);
            else if (how == "up")
                c.key_up(code, display);
            else if (how == "press")
                gesture().key_press(code, display);
            else
                refuse("action must be \"down\", \"up\" or \"press\"");
            sent["key"] = code;
            sent["key_action"] = how;
        } else if (verb == "release") {
            // The single presses of every client are on the server's one
            // handle to the instance (each gesture released its own).
            only_members(body, {"release"});
            if (body["release"] != "all") refuse("release must be \"all\"");
            c.release_all();
            sent.erase("display");
        } else {
            only_members(body, {"text"});
            if (!body["text"].is_string()) refuse("text must be a string");
            const std::string text = body["text"].get<std::string>();
            if (text.size() > kLongestText)
                refuse("text is " + std::to_string(text.size()) + " bytes; at most " +
                       std::to_string(kLongestText) + " a request");
            c.text(text);
            sent["bytes"] = text.size();
            sent.erase("display");
        }
    } catch (const vesperline::Error& e) {
        // The header read the library's reason as it threw.
        library_failed(use, e.code().value(), e.function(), Failure{e.reason(), e.what()});
    }
    metrics().input_served(index);
    return json_response(json{{"sent", sent}});
}

Response Api::wait(int32_t index, const Request& request) {
    const json body = body_object(request);
    only_members(body, {"until", "region", "for_ms", "timeout_ms", "display"});
    vexa_wait wait{};
    const std::string until =
        body.contains("until") && body["until"].is_string() ? body["until"].get<std::string>() : "";
    if (until == "change")
        wait.until = VEXA_WAIT_CHANGE;
    else if (until == "settle")
        wait.until = VEXA_WAIT_SETTLE;
    else
        refuse("until must be \"change\" or \"settle\"");
    wait.settle_ms = member_number(body, "for_ms", 1, kLongestMs, 500);
    wait.timeout_ms = member_number(body, "timeout_ms", 0, kLongestMs, 10000);
    wait.interval_ms = 16;
    const int32_t display = member_number(body, "display", 0, kLargest, 0);
    Request region_request;
    if (body.contains("region")) {
        if (!body["region"].is_string()) refuse("region must be the text \"X,Y,W,H\"");
        region_request.query["region"] = body["region"].get<std::string>();
    }
    // Grey, the least to compare, since only the outcome is answered.
    const vexa_region region = region_of(region_request, VEXA_FORMAT_GREY, 1);
    Instances::Use use = connected(instances_, index);
    // Room for one capture: a first one tells its size.
    Captured first = capture(use, display, region);
    std::vector<uint8_t> pixels(static_cast<size_t>(first.info.bytes));
    vexa_region_info info{};
    const int32_t result = use.functions().wait_region(
        use.handle(), display, &region, &wait, static_cast<int32_t>(pixels.size()), pixels.data(), &info);
    if (result == RESULT_INVALID_ARGUMENT) region_refused(use, display);
    if (result != RESULT_OK) library_failed(use, result, "vexa_wait_region");
    const char* outcome = wait.outcome == VEXA_WAITED_CHANGED   ? "changed"
                          : wait.outcome == VEXA_WAITED_SETTLED ? "settled"
                                                                : "timed_out";
    return json_response(
        json{{"outcome", outcome}, {"elapsed_ms", wait.elapsed_ms}, {"captures", wait.captures}});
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
