// vexa serve: every instance of an install directory over HTTP (docs/serve.md).
#pragma once

#include <cstdint>
#include <string>

#include "vesperline.hpp"

namespace vexa_serve {

struct ServeRequest {
    std::wstring install;
    std::string listen;           // ADDR:PORT as --listen gives it
    std::string token;            // --token, or empty
    std::wstring token_file;      // --token-file, or empty
    std::string public_url;       // --public-url, or empty
    std::string trusted_proxies;  // --trusted-proxy's comma-separated addresses, or empty
    bool metrics_public = false;  // --metrics-public
    std::wstring templates;       // --templates, or empty
    int32_t timeout_ms = 0;       // each library call's deadline
};

// Serves until Ctrl-C ends the process (the call guard releases what was
// pressed); throws vexa_tools::UsageError or Exit when it cannot start.
void run_serve(const ServeRequest& request, const vesperline::Functions& functions);

}  // namespace vexa_serve
