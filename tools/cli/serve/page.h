// The page that vexa serve shows at /: a tile per instance, and a live view
// of one that sends the mouse and keys to it. HTML, CSS and script in one
// text; nothing fetched from elsewhere.
#pragma once

#include <string>

namespace vexa_serve {

const std::string& page_html();

// The OpenAPI 3 document of the API, as GET /v1/openapi.json gives it.
const std::string& openapi_json();

}  // namespace vexa_serve
