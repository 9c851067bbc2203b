#include "page.h"

namespace vexa_serve {

const std::string& openapi_json() {
    static const std::string document = R"JSON({"openapi": "3.0.3"})JSON";
    return document;
}

}  // namespace vexa_serve
