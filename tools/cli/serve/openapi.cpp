#include "page.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <string>

#include "routes.h"
#include "vesperline.hpp"

namespace vexa_serve {

using nlohmann::json;

namespace {

// The schemas and refusals that the routes' answers name.
json components() {
    return json::parse(R"JSON({
  "openapi": "3.0.3",
  "info": {
    "title": "vexa serve",
    "version": "1",
    "description": "Every emulator instance of one install directory, through the vesperline DLL. Errors are {\"error\": word, \"reason\": text}. With a token, every request carries it as Authorization: Bearer TOKEN (or the page's cookie)."
  },
  "components": {
    "securitySchemes": {
      "bearer": {"type": "http", "scheme": "bearer"},
      "cookie": {"type": "apiKey", "in": "cookie", "name": "vexa_token"}
    },
    "parameters": {
      "index": {"name": "index", "in": "path", "required": true, "description": "the instance index", "schema": {"type": "integer", "minimum": 0}}
    },
    "schemas": {
      "Error": {
        "type": "object", "required": ["error", "reason"],
        "properties": {"error": {"type": "string"}, "reason": {"type": "string"}}
      },
      "Instance": {
        "type": "object", "required": ["index", "name", "running"],
        "properties": {
          "index": {"type": "integer"},
          "name": {"type": "string", "description": "the instance folder's name under vms"},
          "running": {"type": "boolean"},
          "width": {"type": "integer", "description": "display 0's, when running"},
          "height": {"type": "integer"},
          "rotation": {"type": "number", "nullable": true, "description": "display 0's rotation in degrees (0, 90, 180 or 270); null from a library that does not report it"}
        }
      },
      "Instances": {
        "type": "object", "required": ["instances"],
        "properties": {"instances": {"type": "array", "items": {"$ref": "#/components/schemas/Instance"}}}
      },
      "Point": {"type": "array", "items": {"type": "integer", "minimum": 0}, "minItems": 2, "maxItems": 2},
      "Input": {
        "type": "object",
        "description": "exactly one action: {\"tap\": [x, y]}, {\"long_press\": [x, y], \"ms\": T}, {\"swipe\": [[x1, y1], [x2, y2]], \"ms\": T}, {\"pinch\": [cx, cy], \"from\": R1, \"to\": R2, \"ms\": T, \"finger_ids\": [a, b] (default [1, 2])}, {\"drag\": [[x, y], ...], \"ms\": T}, {\"fingers\": [{\"finger\": 1-10, \"path\": [[x, y], ...]}, ...], \"ms\": T} (paths of as many points, played together), {\"touch\": \"down\", \"at\": [x, y]}, {\"touch\": \"up\"}, {\"finger\": 1-10, \"action\": \"down\", \"at\": [x, y]}, {\"finger\": 1-10, \"action\": \"up\"}, {\"key\": \"enter\" or a code, \"action\": \"down\"|\"up\"|\"press\"}, {\"text\": \"...\"}, {\"release\": \"all\"} (everything the server pressed on the instance and has not released, for any client); each but text and release takes \"display\". ms at most 60000.",
        "properties": {
          "tap": {"$ref": "#/components/schemas/Point"},
          "long_press": {"$ref": "#/components/schemas/Point"},
          "swipe": {"type": "array", "items": {"$ref": "#/components/schemas/Point"}, "minItems": 2, "maxItems": 2},
          "pinch": {"$ref": "#/components/schemas/Point"},
          "finger_ids": {"type": "array", "items": {"type": "integer", "minimum": 1, "maximum": 10}, "minItems": 2, "maxItems": 2},
          "drag": {"type": "array", "items": {"$ref": "#/components/schemas/Point"}, "minItems": 1, "maxItems": 4096},
          "fingers": {"type": "array", "minItems": 1, "maxItems": 10, "items": {
            "type": "object", "required": ["finger", "path"],
            "properties": {"finger": {"type": "integer", "minimum": 1, "maximum": 10},
                           "path": {"type": "array", "items": {"$ref": "#/components/schemas/Point"}, "minItems": 1}}}},
          "from": {"type": "integer", "minimum": 0, "maximum": 100000},
          "to": {"type": "integer", "minimum": 0, "maximum": 100000},
          "touch": {"type": "string", "enum": ["down", "up"]},
          "finger": {"type": "integer", "minimum": 1, "maximum": 10},
          "at": {"$ref": "#/components/schemas/Point"},
          "key": {"oneOf": [{"type": "integer", "minimum": 0}, {"type": "string", "enum": []}]},
          "action": {"type": "string", "enum": ["down", "up", "press"]},
          "text": {"type": "string", "maxLength": 4096},
          "release": {"type": "string", "enum": ["all"]},
          "ms": {"type": "integer", "minimum": 0, "maximum": 60000},
          "display": {"type": "integer", "minimum": 0}
        }
      },
      "Sent": {
        "type": "object", "required": ["sent"],
        "properties": {"sent": {
          "type": "object", "required": ["action"],
          "description": "what was sent: the action, its display, and its points, times, key code or byte count",
          "properties": {
            "action": {"type": "string"}, "display": {"type": "integer"},
            "at": {"$ref": "#/components/schemas/Point"}, "from": {}, "to": {},
            "centre": {"$ref": "#/components/schemas/Point"}, "ms": {"type": "integer"},
            "touch": {"type": "string"}, "finger": {"type": "integer"}, "finger_action": {"type": "string"},
            "key": {"type": "integer"}, "key_action": {"type": "string"}, "bytes": {"type": "integer"},
            "finger_ids": {"type": "array", "items": {"type": "integer"}}, "points": {"type": "integer"},
            "fingers": {"type": "integer"}
          }
        }}
      },
      "Wait": {
        "type": "object", "required": ["until"],
        "properties": {
          "until": {"type": "string", "enum": ["change", "settle", "image"]},
          "template": {"type": "string", "description": "image: the stored template's name"},
          "scale": {"type": "integer", "minimum": 1, "maximum": 4, "default": 1, "description": "image: the frame scaled down by it"},
          "threshold": {"type": "number", "minimum": -1, "maximum": 1, "default": 0.9, "description": "image"},
          "all": {"type": "boolean", "default": false, "description": "image: list every place that matches"},
          "region": {"type": "string", "description": "X,Y,W,H; the whole frame without it"},
          "for_ms": {"type": "integer", "minimum": 1, "maximum": 60000, "default": 500, "description": "settle: unchanged this long"},
          "timeout_ms": {"type": "integer", "minimum": 0, "maximum": 60000, "default": 10000},
          "display": {"type": "integer", "minimum": 0}
        }
      },
      "Waited": {
        "type": "object", "required": ["outcome", "elapsed_ms", "captures"],
        "properties": {
          "outcome": {"type": "string", "enum": ["changed", "settled", "timed_out"]},
          "elapsed_ms": {"type": "integer"}, "captures": {"type": "integer"}
        }
      },
      "Match": {
        "type": "object", "required": ["x", "y", "width", "height", "score"],
        "properties": {"x": {"type": "integer"}, "y": {"type": "integer"}, "width": {"type": "integer"}, "height": {"type": "integer"}, "score": {"type": "number"}}
      },
      "Found": {
        "type": "object", "required": ["found", "template", "display", "region", "scale", "threshold", "best", "matches"],
        "description": "as vexa find --json writes it, and elapsed_ms when the search waited",
        "properties": {
          "found": {"type": "boolean", "description": "the best place scores the threshold or more"},
          "template": {"type": "string", "nullable": true, "description": "the stored template's name; null for one sent as the body"},
          "display": {"type": "integer"},
          "region": {"type": "array", "nullable": true, "items": {"type": "integer"}, "description": "[x, y, width, height], or null for the whole frame"},
          "scale": {"type": "integer"},
          "threshold": {"type": "number"},
          "best": {"$ref": "#/components/schemas/Match"},
          "matches": {"type": "array", "nullable": true, "items": {"$ref": "#/components/schemas/Match"}, "description": "with all=1: every place that matches, none overlapping another, best first (at most 1000); else null"},
          "elapsed_ms": {"type": "integer"}
        }
      },
      "WaitAnswer": {"oneOf": [{"$ref": "#/components/schemas/Waited"}, {"$ref": "#/components/schemas/Found"}]},
      "Document": {"type": "object"},
      "DisplayId": {
        "type": "object", "required": ["package", "index", "display"],
        "properties": {"package": {"type": "string"}, "index": {"type": "integer"}, "display": {"type": "integer"}}
      }
    },
    "responses": {
      "Refused": {"description": "bad request: the reason says which value and why", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Unauthorized": {"description": "no token, or a wrong one (no_token, wrong_token)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Forbidden": {"description": "a state-changing request from another site's page (foreign_origin)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "NotFound": {"description": "no such address, instance or stored template (not_found, no_instance, no_display, no_template)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "BadHost": {"description": "the Host header does not name this server (bad_host)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "TooLarge": {"description": "the body is over the bound its requestBody states (too_large)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Rejected": {"description": "the instance rejected the request (rejected)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "NotRunning": {"description": "the instance's emulator does not answer, or the server is busy (not_running, busy)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "TimedOut": {"description": "a library call passed its deadline (timed_out)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "UpgradeRequired": {"description": "asked without Upgrade: websocket (upgrade_required)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Internal": {"description": "the server failed at the request; it goes on serving (internal)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
    }
  }
}
)JSON");
}

// The document's name of each refusal status.
const char* refusal_name(unsigned status) {
    switch (status) {
        case 400:
            return "Refused";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "NotFound";
        case 413:
            return "TooLarge";
        case 421:
            return "BadHost";
        case 426:
            return "UpgradeRequired";
        case 502:
            return "Rejected";
        case 503:
            return "NotRunning";
        case 504:
            return "TimedOut";
        default:
            return "Internal";
    }
}

json schema_of(const Content& content) {
    if (!content.schema) return {{"type", "string"}, {"format", "binary"}};
    return {{"$ref", std::string("#/components/schemas/") + content.schema}};
}

// A fallback as its parameter's type gives it.
json typed(const Param& p, const char* text) {
    if (p.type == Param::Type::integer) return std::stoll(text);
    if (p.type == Param::Type::number) return std::stod(text);
    return text;
}

json parameter(const Param& p) {
    json schema;
    switch (p.type) {
        case Param::Type::integer:
        case Param::Type::number:
            schema = {{"type", p.type == Param::Type::integer ? "integer" : "number"}};
            if (p.type == Param::Type::integer) {
                schema["minimum"] = static_cast<int64_t>(p.low);
                schema["maximum"] = static_cast<int64_t>(p.high);
            } else {
                schema["minimum"] = p.low;
                schema["maximum"] = p.high;
            }
            break;
        case Param::Type::text:
            schema = {{"type", "string"}};
            if (p.longest) schema["maxLength"] = p.longest;
            if (p.pattern) schema["pattern"] = p.pattern;
            break;
        case Param::Type::choice:
            schema = {{"type", "string"}, {"enum", json::array()}};
            for (const char* c : p.choices) schema["enum"].push_back(c);
            break;
    }
    if (p.fallback) schema["default"] = typed(p, p.fallback);
    json out{{"name", p.name}, {"in", p.in}, {"schema", schema}};
    if (p.required) out["required"] = true;
    if (p.description) out["description"] = p.description;
    return out;
}

json refusal(unsigned status) {
    return {{"$ref", std::string("#/components/responses/") + refusal_name(status)}};
}

json operation(const Route& route) {
    json op{{"summary", route.summary}, {"parameters", json::array()}};
    if (std::strstr(route.path, "{index}"))
        op["parameters"].push_back({{"$ref", "#/components/parameters/index"}});
    for (const Param& p : route.params) op["parameters"].push_back(parameter(p));
    if (op["parameters"].empty()) op.erase("parameters");
    if (route.body.type) {
        json body{{"required", route.body_required},
                  {"content", {{route.body.type, {{"schema", schema_of(route.body)}}}}}};
        body["description"] = std::string(route.body_description ? route.body_description : "the request") +
                              "; at most " + std::to_string(route.body_limit) + " bytes";
        op["requestBody"] = body;
    }
    json answered{{"description", route.answered}};
    for (const Content& content : route.content)
        answered["content"][content.type] = {{"schema", schema_of(content)}};
    for (const auto& [name, type] : route.headers) answered["headers"][name] = {{"schema", {{"type", type}}}};
    json& responses = op["responses"];
    responses[std::to_string(route.status)] = answered;
    // Every request passes the gate, and may meet a fault of the server.
    std::vector<unsigned> refusals = route.refusals;
    refusals.insert(refusals.end(), {401, 421, 500});
    if (route.changes()) refusals.push_back(403);
    if (route.body.type) refusals.push_back(413);
    for (unsigned status : refusals) responses[std::to_string(status)] = refusal(status);
    return op;
}

}  // namespace

// Every address, parameter, answer and error of the API, made of the routes'
// table; the serve test checks the server's real answers against it.
const std::string& openapi_json() {
    static const std::string document = [] {
        json parsed = components();
        parsed["security"] =
            json::array({{{"bearer", json::array()}}, {{"cookie", json::array()}}, json::object()});
        // The key names the server takes: the C++ header's table.
        json& names = parsed["components"]["schemas"]["Input"]["properties"]["key"]["oneOf"][1]["enum"];
        for (const vesperline::key::Name& key : vesperline::key::names) names.push_back(key.name);
        for (const Route& route : routes()) {
            std::string method = route.method;
            for (char& c : method) c = static_cast<char>(c - 'A' + 'a');
            json& operations = parsed["paths"][route.path];
            operations[method] = operation(route);
            // HEAD answers as GET without the body.
            if (method != "get") continue;
            json head = operations["get"];
            head["summary"] = std::string("the head of GET ") + route.path + ", without its body";
            for (auto& [status, response] : head["responses"].items())
                if (response.contains("content")) response.erase("content");
            operations["head"] = std::move(head);
        }
        return parsed.dump();
    }();
    return document;
}

}  // namespace vexa_serve
