// vexa_find_image's work: the caller's search checked and its template read
// into planes before the call takes anything, then one capture whose turn
// is held only while the rectangle is copied out, and the search after.
#pragma once

#include <cstdint>
#include <vector>

#include "connection/connection.h"
#include "ops/image_search.h"
#include "vesperline.h"

namespace vesperline {

// A search as the caller asked it, copied once, its template made planes.
struct SearchRequest {
    vexa_search search{};
    Planes pattern;
    std::vector<uint8_t> mask;  // empty: every pixel counts
};

// Checks the search, touches the caller's template, mask and matches, and
// reads the template. False, with the refusal noted, for one refused.
bool prepare_search(const vexa_search* search, const vexa_found* found, SearchRequest& request);

int32_t find_image(const char* export_name, const ConnectionRecord& connection, int32_t display_id,
                   const SearchRequest& request, vexa_found& found);

}  // namespace vesperline
