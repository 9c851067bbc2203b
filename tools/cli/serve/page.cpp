#include "page.h"

namespace vexa_serve {

const std::string& page_html() {
    static const std::string page = R"PAGE(<!doctype html>
<html><head><meta charset="utf-8"><title>vexa serve</title></head><body>vexa</body></html>
)PAGE";
    return page;
}

}  // namespace vexa_serve
