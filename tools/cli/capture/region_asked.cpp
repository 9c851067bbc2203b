#include "region_asked.h"

#include "commands.h"

namespace vexa_cli {

using vexa_tools::CommandLine;

// The library's format codes, as pixel_format.h writes them.
static_assert(kRegionFormats[0].code == VEXA_FORMAT_RGB && kRegionFormats[1].code == VEXA_FORMAT_BGR &&
                  kRegionFormats[2].code == VEXA_FORMAT_GREY && kRegionFormats[3].code == VEXA_FORMAT_RGBA &&
                  kRegionFormats[4].code == VEXA_FORMAT_BGRA,
              "the region formats' codes differ from the library's");

Json region_json(const RegionAsked& asked) {
    if (asked.named.empty()) return nullptr;
    const vexa_region& r = asked.region;
    return Json::array({r.x, r.y, r.width, r.height});
}

RegionAsked region_asked(const CommandLine& line) {
    RegionAsked asked;
    asked.format =
        line.has("--format") ? find_region_format(line.value("--format")) : &default_region_format();
    asked.region.format = asked.format->code;
    asked.region.scale = line.has("--scale") ? line.number("--scale") : 1;
    asked.region.report_changes = 0;
    if (line.has("--region")) {
        RegionRect rect;
        parse_region(line.value("--region"), rect);
        asked.region.x = rect.x;
        asked.region.y = rect.y;
        asked.region.width = rect.width;
        asked.region.height = rect.height;
        asked.named = " region " + line.value("--region");
    }
    return asked;
}

vesperline::Frame region_frame(const RegionAsked& asked) {
    const vexa_region& r = asked.region;
    return vesperline::Frame(vesperline::Region{r.x, r.y, r.width, r.height},
                             static_cast<vesperline::Format>(r.format), r.scale);
}

}  // namespace vexa_cli
