#include "find_commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "commands.h"
#include "exit_codes.h"
#include "found_json.h"
#include "region_asked.h"
#include "template_file.h"
#include "tool_common.h"

namespace vexa_cli {

using vesperline::Point;
using vexa_tools::CommandLine;
using vexa_tools::fail;
using vexa_tools::say;
using vexa_tools::widen;

namespace {

// The most places --all lists.
constexpr size_t kMostMatches = 1000;

std::string match_text(const vesperline::Match& m) {
    char score[32];
    std::snprintf(score, sizeof score, "%.3f", m.score);
    return std::to_string(m.x) + "," + std::to_string(m.y) + " (" + std::to_string(m.width) + "x" +
           std::to_string(m.height) + ", score " + score + ")";
}

// What find, wait image and tap-image look for, the template read before
// anything is connected.
struct FindAsked {
    std::string name;
    std::shared_ptr<const TemplateFile> file;
    RegionAsked asked;
    double threshold = 0.9;
    size_t most = 0;  // the matches listed: --all's kMostMatches, else none

    vesperline::Found find(const Session& s) const {
        const vexa_region& r = asked.region;
        return refusing_outside(s, [&] {
            return s.connection.find(file->image(), threshold, most, s.display,
                                     vesperline::Region{r.x, r.y, r.width, r.height}, r.scale);
        });
    }
    std::string where(const Session& s) const { return on(s) + asked.named; }
    std::string not_found(const Session& s, const vesperline::Found& found) const {
        return name + " not found" + where(s) + ": the best place, " + match_text(found.best) +
               ", scores below --threshold";
    }
};

FindAsked find_asked(const CommandLine& line) {
    FindAsked find;
    find.name = line.arguments()[0];
    auto file = std::make_shared<TemplateFile>();
    std::string why;
    if (!read_template(widen(find.name), *file, why)) fail(kFailed, "the template " + find.name + ": " + why);
    find.file = std::move(file);
    find.asked = region_asked(line);
    find.threshold = threshold_value(line.value("--threshold"));
    find.most = line.has("--all") ? kMostMatches : 0;
    return find;
}

Json found_json(const Session& s, const FindAsked& find, const vesperline::Found& found) {
    const vexa_region& r = find.asked.region;
    std::optional<vesperline::Region> region;
    if (!find.asked.named.empty()) region = vesperline::Region{r.x, r.y, r.width, r.height};
    return vexa_serve::found_json({find.name, s.display, region, r.scale, find.threshold, find.most != 0},
                                  found);
}

}  // namespace

// vexa find: found: 0, not found: kFailed, as for an app on no display.
Action prepare_find(const CommandLine& line) {
    const FindAsked find = find_asked(line);
    const bool json = line.has("--json");
    return [find, json](const Session& s) {
        const vesperline::Found found = find.find(s);
        if (json) {
            print_json(found_json(s, find, found));
        } else if (found.found) {
            say("vexa: found " + find.name + " at " + match_text(found.best) + find.where(s));
            for (const vesperline::Match& m : found.matches) say("vexa: match at " + match_text(m));
        }
        if (!found.found) fail(kFailed, find.not_found(s, found));
    };
}

// vexa wait image: searches at most every kWaitIntervalMs until the template
// is found (0) or --timeout has passed (kTimedOut, as a wait that ends at it).
Action prepare_wait_image(const CommandLine& line) {
    const FindAsked find = find_asked(line);
    const bool json = line.has("--json");
    const int32_t timeout_s = line.number("--timeout");
    const std::chrono::milliseconds timeout(timeout_s > 0 ? int64_t{timeout_s} * 1000 : INT32_MAX);
    return [find, json, timeout](const Session& s) {
        const auto start = std::chrono::steady_clock::now();
        int32_t searches = 0;
        for (;;) {
            const auto searched = std::chrono::steady_clock::now();
            const vesperline::Found found = find.find(s);
            ++searches;
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            const bool over = searched - start >= timeout;
            if (found.found || over) {
                if (json) {
                    Json answer = found_json(s, find, found);
                    answer["elapsed_ms"] = elapsed.count();
                    answer["searches"] = searches;
                    print_json(answer);
                } else if (found.found) {
                    say("vexa: found " + find.name + " at " + match_text(found.best) + find.where(s) +
                        " in " + std::to_string(elapsed.count()) + " ms (" + std::to_string(searches) +
                        " searches)");
                }
                if (found.found) return;
                fail(kTimedOut,
                     find.not_found(s, found) + " within " + std::to_string(timeout.count()) + " ms");
            }
            const auto next = searched + std::chrono::milliseconds(kWaitIntervalMs);
            std::this_thread::sleep_until((std::min)(next, start + timeout));
        }
    };
}

// vexa tap-image: a tap at the centre of the best place; not found: kFailed,
// nothing tapped.
Action prepare_tap_image(const CommandLine& line) {
    const FindAsked find = find_asked(line);
    return [find](const Session& s) {
        const vesperline::Found found = find.find(s);
        if (!found.found) fail(kFailed, find.not_found(s, found) + "; nothing tapped");
        const Point p{found.best.x + found.best.width / 2, found.best.y + found.best.height / 2};
        s.connection.tap(p, s.display);
        say("vexa: tapped " + at(p) + on(s) + ", the centre of " + find.name + " at " +
            match_text(found.best));
    };
}

}  // namespace vexa_cli
