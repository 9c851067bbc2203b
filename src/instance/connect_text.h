// Why a connect failed, in one sentence: the step that vexa_explain_connect
// found failing, with the path or name it involves and what to do, in UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesperline {

// A check of vexa_explain_connect and the connect it explains, its wide texts
// as UTF-16.
struct ConnectFailure {
    std::u16string_view install;  // the install path as the caller gave it
    int32_t index = 0;
    int32_t step = 0, reason = 0;
    std::u16string_view path;
    std::string_view name;
    int32_t display_width = 0, display_height = 0;
    uint32_t section_bytes = 0, needed_bytes = 0;
};

// The sentence for `failure`; false for a step, or a reason of
// VEXA_CONNECT_NO_NAME, that vexa_explain_connect never gives.
bool connect_failure_sentence(const ConnectFailure& failure, std::string& sentence);

// UTF-8 of UTF-16 text; an unpaired surrogate becomes U+FFFD.
std::string utf8_of(std::u16string_view text);

// Writes as much of `text` as fits size - 1 bytes (size 1 or more) without
// cutting a character of several bytes, then a zero.
void copy_cut(std::string_view text, char* out, size_t size);

}  // namespace vesperline
