#include "page.h"

#include <nlohmann/json.hpp>

#include "vesperline.hpp"

namespace vexa_serve {

// Every address, parameter, answer and error of the API; the serve test
// checks the server's real answers against it.
const std::string& openapi_json() {
    static const std::string document = [] {
        nlohmann::json parsed = nlohmann::json::parse(R"JSON({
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
      "index": {"name": "index", "in": "path", "required": true, "description": "the instance index", "schema": {"type": "integer", "minimum": 0}},
      "display": {"name": "display", "in": "query", "schema": {"type": "integer", "minimum": 0, "default": 0}}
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
        "description": "exactly one action: {\"tap\": [x, y]}, {\"long_press\": [x, y], \"ms\": T}, {\"swipe\": [[x1, y1], [x2, y2]], \"ms\": T}, {\"pinch\": [cx, cy], \"from\": R1, \"to\": R2, \"ms\": T}, {\"touch\": \"down\", \"at\": [x, y]}, {\"touch\": \"up\"}, {\"finger\": 1-10, \"action\": \"down\", \"at\": [x, y]}, {\"finger\": 1-10, \"action\": \"up\"}, {\"key\": \"enter\" or a code, \"action\": \"down\"|\"up\"|\"press\"}, {\"text\": \"...\"}, {\"release\": \"all\"} (everything the server pressed on the instance and has not released, for any client); each but text and release takes \"display\". ms at most 60000.",
        "properties": {
          "tap": {"$ref": "#/components/schemas/Point"},
          "long_press": {"$ref": "#/components/schemas/Point"},
          "swipe": {"type": "array", "items": {"$ref": "#/components/schemas/Point"}, "minItems": 2, "maxItems": 2},
          "pinch": {"$ref": "#/components/schemas/Point"},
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
            "key": {"type": "integer"}, "key_action": {"type": "string"}, "bytes": {"type": "integer"}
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
      "TooLarge": {"description": "the body is over the address's bound: 64 KiB of JSON, 1 MiB of PNG (too_large)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Rejected": {"description": "the instance rejected the request (rejected)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "NotRunning": {"description": "the instance's emulator does not answer, or the server is busy (not_running, busy)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "TimedOut": {"description": "a library call passed its deadline (timed_out)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Internal": {"description": "the server failed at the request; it goes on serving (internal)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
    }
  },
  "security": [{"bearer": []}, {"cookie": []}, {}],
  "paths": {
    "/v1/instances": {
      "get": {
        "summary": "each instance folder of the install directory, and whether it runs",
        "responses": {
          "200": {"description": "the instances", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Instances"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "421": {"$ref": "#/components/responses/BadHost"}
        }
      }
    },
    "/v1/instances/{index}/frame": {
      "get": {
        "summary": "one frame, or a region of it",
        "parameters": [
          {"$ref": "#/components/parameters/index"}, {"$ref": "#/components/parameters/display"},
          {"name": "format", "in": "query", "schema": {"type": "string", "enum": ["png", "raw"], "default": "png"}},
          {"name": "pixels", "in": "query", "schema": {"type": "string", "enum": ["bgra", "rgba", "bgr", "rgb", "grey"]}, "description": "raw's byte order (default bgra); a PNG is RGB, or grey"},
          {"name": "region", "in": "query", "schema": {"type": "string"}, "description": "X,Y,W,H within the frame"},
          {"name": "scale", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 4, "default": 1}}
        ],
        "responses": {
          "200": {
            "description": "the frame; X-Width, X-Height and X-Pixels describe it, X-Frame-Width and X-Frame-Height the whole frame",
            "headers": {
              "X-Width": {"schema": {"type": "integer"}}, "X-Height": {"schema": {"type": "integer"}},
              "X-Pixels": {"schema": {"type": "string"}}
            },
            "content": {"image/png": {"schema": {"type": "string", "format": "binary"}}, "application/octet-stream": {"schema": {"type": "string", "format": "binary"}}}
          },
          "400": {"$ref": "#/components/responses/Refused"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "404": {"$ref": "#/components/responses/NotFound"},
          "421": {"$ref": "#/components/responses/BadHost"},
          "502": {"$ref": "#/components/responses/Rejected"},
          "503": {"$ref": "#/components/responses/NotRunning"},
          "504": {"$ref": "#/components/responses/TimedOut"}
        }
      }
    },
    "/v1/instances/{index}/stream": {
      "get": {
        "summary": "live frames as multipart/x-mixed-replace JPEG parts, for an img element",
        "parameters": [
          {"$ref": "#/components/parameters/index"}, {"$ref": "#/components/parameters/display"},
          {"name": "fps", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 60, "default": 10}},
          {"name": "scale", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 4, "default": 1}},
          {"name": "quality", "in": "query", "schema": {"type": "integer", "minimum": 10, "maximum": 100, "default": 80}}
        ],
        "responses": {
          "200": {"description": "frames until the client goes, or stops taking them for 10 s", "content": {"multipart/x-mixed-replace": {"schema": {"type": "string", "format": "binary"}}}},
          "400": {"$ref": "#/components/responses/Refused"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "404": {"$ref": "#/components/responses/NotFound"},
          "421": {"$ref": "#/components/responses/BadHost"},
          "503": {"$ref": "#/components/responses/NotRunning"}
        }
      }
    },
    "/v1/instances/{index}/input": {
      "post": {
        "summary": "one input action; answers once it has been sent whole",
        "parameters": [{"$ref": "#/components/parameters/index"}],
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Input"}}}},
        "responses": {
          "200": {"description": "what was sent", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Sent"}}}},
          "400": {"$ref": "#/components/responses/Refused"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "404": {"$ref": "#/components/responses/NotFound"},
          "413": {"$ref": "#/components/responses/TooLarge"},
          "421": {"$ref": "#/components/responses/BadHost"},
          "502": {"$ref": "#/components/responses/Rejected"},
          "503": {"$ref": "#/components/responses/NotRunning"},
          "504": {"$ref": "#/components/responses/TimedOut"}
        }
      }
    },
    "/v1/instances/{index}/wait": {
      "post": {
        "summary": "until the frame (or a region) changes or settles, as the library's wait",
        "parameters": [{"$ref": "#/components/parameters/index"}],
        "requestBody": {"required": true, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Wait"}}}},
        "responses": {
          "200": {"description": "the outcome; a wait that timed out is an answer too; for an image, what a find answers", "content": {"application/json": {"schema": {"oneOf": [{"$ref": "#/components/schemas/Waited"}, {"$ref": "#/components/schemas/Found"}]}}}},
          "400": {"$ref": "#/components/responses/Refused"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "404": {"$ref": "#/components/responses/NotFound"},
          "413": {"$ref": "#/components/responses/TooLarge"},
          "421": {"$ref": "#/components/responses/BadHost"},
          "503": {"$ref": "#/components/responses/NotRunning"},
          "504": {"$ref": "#/components/responses/TimedOut"}
        }
      }
    },
    "/v1/instances/{index}/find": {
      "post": {
        "summary": "where a template is in the frame, as vexa find finds it: once, or on fresh captures until found or wait_ms has passed",
        "parameters": [
          {"$ref": "#/components/parameters/index"}, {"$ref": "#/components/parameters/display"},
          {"name": "region", "in": "query", "schema": {"type": "string"}, "description": "X,Y,W,H within the frame; the whole frame without it"},
          {"name": "scale", "in": "query", "schema": {"type": "integer", "minimum": 1, "maximum": 4, "default": 1}},
          {"name": "threshold", "in": "query", "schema": {"type": "number", "minimum": -1, "maximum": 1, "default": 0.9}},
          {"name": "all", "in": "query", "schema": {"type": "integer", "enum": [0, 1], "default": 0}, "description": "1: list every place that matches"},
          {"name": "wait_ms", "in": "query", "schema": {"type": "integer", "minimum": 0, "maximum": 60000, "default": 0}, "description": "0: look once"},
          {"name": "template", "in": "query", "schema": {"type": "string", "pattern": "^[A-Za-z0-9_-][A-Za-z0-9_.-]*\\.png$", "maxLength": 128}, "description": "a stored template's file name (vexa serve --templates), instead of a body"}
        ],
        "requestBody": {"required": false, "description": "the template as a PNG file of at most 1 MiB; its alpha, if any, says which pixels count", "content": {"image/png": {"schema": {"type": "string", "format": "binary"}}}},
        "responses": {
          "200": {"description": "found or not", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Found"}}}},
          "400": {"$ref": "#/components/responses/Refused"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "404": {"$ref": "#/components/responses/NotFound"},
          "413": {"$ref": "#/components/responses/TooLarge"},
          "421": {"$ref": "#/components/responses/BadHost"},
          "502": {"$ref": "#/components/responses/Rejected"},
          "503": {"$ref": "#/components/responses/NotRunning"},
          "504": {"$ref": "#/components/responses/TimedOut"}
        }
      }
    },
    "/v1/instances/{index}/display-id": {
      "get": {
        "summary": "the display that shows an app",
        "parameters": [
          {"$ref": "#/components/parameters/index"},
          {"name": "package", "in": "query", "required": true, "schema": {"type": "string", "maxLength": 256}},
          {"name": "index", "in": "query", "schema": {"type": "integer", "minimum": 0, "default": 0}, "description": "the app's index"}
        ],
        "responses": {
          "200": {"description": "its display", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/DisplayId"}}}},
          "400": {"$ref": "#/components/responses/Refused"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "404": {"$ref": "#/components/responses/NotFound"},
          "421": {"$ref": "#/components/responses/BadHost"},
          "503": {"$ref": "#/components/responses/NotRunning"},
          "504": {"$ref": "#/components/responses/TimedOut"}
        }
      }
    },
    "/metrics": {
      "get": {
        "summary": "the server's counts in Prometheus's text format: instances up, frames and inputs served, late and failed library calls, refusals by error word, request latency histograms, connections and streams open; with --metrics-public, without the token",
        "responses": {
          "200": {"description": "the counts", "content": {"text/plain": {"schema": {"type": "string"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "421": {"$ref": "#/components/responses/BadHost"},
          "503": {"$ref": "#/components/responses/NotRunning"}
        }
      }
    },
    "/v1/live": {
      "get": {
        "summary": "the live channel: a WebSocket of JSON texts, input as it happens and the instances' states (docs/serve.md)",
        "responses": {
          "101": {"description": "the WebSocket is open"},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "421": {"$ref": "#/components/responses/BadHost"},
          "426": {"description": "asked without Upgrade: websocket (upgrade_required)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
        }
      }
    },
    "/v1/openapi.json": {
      "get": {"summary": "this document", "responses": {"200": {"description": "OpenAPI 3", "content": {"application/json": {"schema": {"type": "object"}}}}}}
    }
  }
}
)JSON");
        // The key names the server takes: the C++ header's table.
        nlohmann::json& names =
            parsed["components"]["schemas"]["Input"]["properties"]["key"]["oneOf"][1]["enum"];
        for (const vesperline::key::Name& key : vesperline::key::names) names.push_back(key.name);
        // Any request may meet a fault of the server, and HEAD answers as GET without the body.
        for (auto& [path, operations] : parsed["paths"].items()) {
            for (auto& [method, operation] : operations.items())
                operation["responses"]["500"] = {{"$ref", "#/components/responses/Internal"}};
            if (!operations.contains("get")) continue;
            nlohmann::json head = operations["get"];
            head["summary"] = "the head of GET " + path + ", without its body";
            for (auto& [status, response] : head["responses"].items())
                if (response.contains("content")) response.erase("content");
            operations["head"] = std::move(head);
        }
        return parsed.dump();
    }();
    return document;
}

}  // namespace vexa_serve
