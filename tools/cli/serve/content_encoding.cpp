#include "content_encoding.h"

#include <zstd.h>

#include <memory>
#include <new>
#include <vector>

namespace vexa_serve {

namespace {

// zstd's level 1: a 1280x720 frame's bytes in a few milliseconds.
constexpr int kZstdLevel = 1;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool same_word(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A weight ("q=0.5") of zero: 0, 0., 0.0, 0.00 or 0.000.
bool zero_weight(std::string_view value) {
    if (value.empty() || value[0] != '0') return false;
    if (value.size() == 1) return true;
    if (value[1] != '.' || value.size() > 5) return false;
    for (size_t i = 2; i < value.size(); ++i)
        if (value[i] != '0') return false;
    return true;
}

// A thread's compression context, reused for every frame it compresses.
struct ContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};

}  // namespace

bool accepts_zstd(std::string_view accept_encoding) {
    bool named = false, named_taken = false, any_taken = false;
    while (!accept_encoding.empty()) {
        const size_t comma = accept_encoding.find(',');
        std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size() : comma + 1);
        const size_t semicolon = item.find(';');
        const std::string_view coding = trimmed(item.substr(0, semicolon));
        // The parameters after the coding; only the weight counts.
        std::string_view parameters = semicolon == std::string_view::npos ? "" : item.substr(semicolon + 1);
        bool taken = true;
        while (!parameters.empty()) {
            const size_t next = parameters.find(';');
            const std::string_view parameter = trimmed(parameters.substr(0, next));
            parameters.remove_prefix(next == std::string_view::npos ? parameters.size() : next + 1);
            if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=')
                taken = !zero_weight(trimmed(parameter.substr(2)));
        }
        if (same_word(coding, "zstd")) {
            named = true;
            named_taken = taken;
        } else if (coding == "*") {
            any_taken = taken;
        }
    }
    return named ? named_taken : any_taken;
}

bool append_zstd(const uint8_t* bytes, size_t size, std::string& out) {
    try {
        thread_local std::unique_ptr<ZSTD_CCtx, ContextFree> context(ZSTD_createCCtx());
        thread_local std::vector<char> buffer;
        if (!context) return false;
        const size_t bound = ZSTD_compressBound(size);
        if (ZSTD_isError(bound)) return false;
        if (buffer.size() < bound) {
            buffer.clear();
            buffer.shrink_to_fit();
            buffer.resize(bound);
        }
        const size_t written =
            ZSTD_compressCCtx(context.get(), buffer.data(), buffer.size(), bytes, size, kZstdLevel);
        if (ZSTD_isError(written)) return false;
        out.append(buffer.data(), written);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void set_encoded_body(Response& response, std::string_view accept_encoding, const uint8_t* bytes,
                      size_t size) {
    response.headers.push_back({"Vary", "Accept-Encoding"});
    response.body.clear();
    if (accepts_zstd(accept_encoding) && append_zstd(bytes, size, response.body)) {
        response.headers.push_back({"Content-Encoding", "zstd"});
        return;
    }
    response.body.assign(reinterpret_cast<const char*>(bytes), size);
}

}  // namespace vexa_serve
