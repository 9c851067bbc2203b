// The image search against an exhaustive reference over a corpus made the
// same way at every run: frames like a screen's (flat panels, gradients,
// texture, edges), templates cut from them (at their edges too), absent
// ones, near-duplicates a pixel apart, flat areas and flat templates, and
// masks. The reference is the score's formula in double precision at every
// place; each answer's best place must be the reference's (or one that the
// reference scores within 1e-6 of it), and the matches above a threshold
// the reference's greedy list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ops/image_search.h"
#include "screen_frame.h"

namespace vesperline {
namespace {

using screen_frame::Random;

Planes blank(int32_t width, int32_t height, int32_t channels) {
    Planes p;
    p.width = width, p.height = height, p.channels = channels;
    p.bytes.assign(static_cast<size_t>(width) * height * channels, 0);
    return p;
}

uint8_t& at(Planes& p, int32_t c, int32_t x, int32_t y) {
    return p.bytes[(static_cast<size_t>(c) * p.height + y) * p.width + x];
}
uint8_t at(const Planes& p, int32_t c, int32_t x, int32_t y) {
    return p.bytes[(static_cast<size_t>(c) * p.height + y) * p.width + x];
}

// A screen-like frame: a vertical gradient, flat panels, textured patches,
// and thin lines.
constexpr screen_frame::Style kScreen{
    40, 30, 2, 0, 12, 4, 3, {screen_frame::Kind::textured, screen_frame::Kind::flat}, 2, 6};

Planes screen(int32_t width, int32_t height, int32_t channels, uint32_t seed) {
    Planes p = blank(width, height, channels);
    screen_frame::draw(width, height, channels, seed, kScreen,
                       [&](int32_t x, int32_t y, int32_t c, uint8_t value) { at(p, c, x, y) = value; });
    return p;
}

Planes cut(const Planes& from, int32_t x0, int32_t y0, int32_t width, int32_t height) {
    Planes p = blank(width, height, from.channels);
    for (int32_t c = 0; c < from.channels; ++c)
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) at(p, c, x, y) = at(from, c, x0 + x, y0 + y);
    return p;
}

void paste(Planes& into, const Planes& what, int32_t x0, int32_t y0) {
    for (int32_t c = 0; c < what.channels; ++c)
        for (int32_t y = 0; y < what.height; ++y)
            for (int32_t x = 0; x < what.width; ++x) at(into, c, x0 + x, y0 + y) = at(what, c, x, y);
}

// A disc: the pixels within the ellipse the template's rectangle holds.
std::vector<uint8_t> disc(int32_t width, int32_t height) {
    std::vector<uint8_t> mask(static_cast<size_t>(width) * height);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double dx = (x + 0.5) / width - 0.5, dy = (y + 0.5) / height - 0.5;
            mask[static_cast<size_t>(y) * width + x] = dx * dx + dy * dy <= 0.25 ? 255 : 0;
        }
    return mask;
}

// The score at every place by the formula, in double precision.
std::vector<double> reference_scores(const Planes& image, const Planes& t, const std::vector<uint8_t>& mask) {
    const int32_t pw = image.width - t.width + 1, ph = image.height - t.height + 1;
    const auto counts = [&](int32_t x, int32_t y) {
        return mask.empty() || mask[static_cast<size_t>(y) * t.width + x];
    };
    double n = 0;
    for (int32_t y = 0; y < t.height; ++y)
        for (int32_t x = 0; x < t.width; ++x) n += counts(x, y) ? 1 : 0;
    std::vector<double> template_mean(static_cast<size_t>(t.channels), 0);
    double template_squares = 0;
    for (int32_t c = 0; c < t.channels; ++c) {
        for (int32_t y = 0; y < t.height; ++y)
            for (int32_t x = 0; x < t.width; ++x)
                if (counts(x, y)) template_mean[c] += at(t, c, x, y);
        template_mean[c] /= n;
        for (int32_t y = 0; y < t.height; ++y)
            for (int32_t x = 0; x < t.width; ++x)
                if (counts(x, y)) template_squares += std::pow(at(t, c, x, y) - template_mean[c], 2);
    }
    std::vector<double> scores(static_cast<size_t>(pw) * ph);
    for (int32_t py = 0; py < ph; ++py)
        for (int32_t px = 0; px < pw; ++px) {
            double product = 0, window_squares = 0;
            for (int32_t c = 0; c < t.channels; ++c) {
                double mean = 0;
                for (int32_t y = 0; y < t.height; ++y)
                    for (int32_t x = 0; x < t.width; ++x)
                        if (counts(x, y)) mean += at(image, c, px + x, py + y);
                mean /= n;
                for (int32_t y = 0; y < t.height; ++y)
                    for (int32_t x = 0; x < t.width; ++x)
                        if (counts(x, y)) {
                            const double d = at(image, c, px + x, py + y) - mean;
                            product += (at(t, c, x, y) - template_mean[c]) * d;
                            window_squares += d * d;
                        }
            }
            // A flat window, or a flat template, by the definition.
            const bool flat_window = window_squares < 1e-9, flat_template = template_squares < 1e-9;
            scores[static_cast<size_t>(py) * pw + px] =
                flat_template ? (flat_window ? 1.0 : 0.0)
                : flat_window ? 0.0
                              : product / std::sqrt(template_squares * window_squares);
        }
    return scores;
}

struct Case {
    std::string name;
    Planes image, pattern;
    std::vector<uint8_t> mask;
    double threshold;
    int32_t max_matches;
};

constexpr double kTie = 1e-6;

// What is wrong with `answer` against the reference's scores; empty when
// nothing is.
std::string faults(const Case& c, const std::vector<double>& scores, const SearchAnswer& answer) {
    const int32_t pw = c.image.width - c.pattern.width + 1, ph = c.image.height - c.pattern.height + 1;
    const size_t best = static_cast<size_t>(std::max_element(scores.begin(), scores.end()) - scores.begin());
    const auto score_at = [&](const SearchMatch& m) {
        return m.x >= 0 && m.y >= 0 && m.x < pw && m.y < ph ? scores[static_cast<size_t>(m.y) * pw + m.x]
                                                            : -9.0;
    };
    const auto where = [](int32_t x, int32_t y) { return std::to_string(x) + "," + std::to_string(y); };
    std::string wrong;
    const int32_t bx = static_cast<int32_t>(best % pw), by = static_cast<int32_t>(best / pw);
    if ((answer.best.x != bx || answer.best.y != by) && !(score_at(answer.best) >= scores[best] - kTie))
        wrong += "best at " + where(answer.best.x, answer.best.y) + " scoring " +
                 std::to_string(score_at(answer.best)) + ", the reference's at " + where(bx, by) +
                 " scoring " + std::to_string(scores[best]) + "; ";
    if (std::fabs(answer.best.score - score_at(answer.best)) > kTie)
        wrong += "best's score " + std::to_string(answer.best.score) + " is not its place's " +
                 std::to_string(score_at(answer.best)) + "; ";

    // The reference's greedy list: places in descending score, then row-major.
    std::vector<size_t> order(scores.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return scores[a] > scores[b] || (scores[a] == scores[b] && a < b); });
    std::vector<SearchMatch> expected;
    for (size_t i : order) {
        if (scores[i] < c.threshold || expected.size() >= static_cast<size_t>(c.max_matches)) break;
        const SearchMatch m{static_cast<int32_t>(i % pw), static_cast<int32_t>(i / pw), scores[i]};
        if (std::none_of(expected.begin(), expected.end(), [&](const SearchMatch& o) {
                return std::abs(o.x - m.x) < c.pattern.width && std::abs(o.y - m.y) < c.pattern.height;
            }))
            expected.push_back(m);
    }
    if (answer.matches.size() != expected.size())
        wrong += std::to_string(answer.matches.size()) + " matches, the reference " +
                 std::to_string(expected.size()) + "; ";
    for (size_t i = 0; i < answer.matches.size(); ++i) {
        const SearchMatch& m = answer.matches[i];
        if (score_at(m) < c.threshold - kTie)
            wrong += "match " + where(m.x, m.y) + " scores " + std::to_string(score_at(m)) +
                     " below the threshold; ";
        if (std::fabs(m.score - score_at(m)) > kTie)
            wrong += "match " + where(m.x, m.y) + "'s score is not its place's; ";
        if (i < expected.size() && std::fabs(m.score - expected[i].score) > kTie)
            wrong += "match " + std::to_string(i) + " at " + where(m.x, m.y) + ", the reference's at " +
                     where(expected[i].x, expected[i].y) + "; ";
        for (size_t j = 0; j < i; ++j)
            if (std::abs(answer.matches[j].x - m.x) < c.pattern.width &&
                std::abs(answer.matches[j].y - m.y) < c.pattern.height)
                wrong += "match " + where(m.x, m.y) + " overlaps an earlier one; ";
    }
    return wrong;
}

std::vector<Case> corpus() {
    std::vector<Case> cases;
    Random random{7};
    for (int32_t channels : {1, 3}) {
        const std::string kind = channels == 1 ? " grey" : " colour";
        for (uint32_t seed = 1; seed <= 4; ++seed) {
            const int32_t width = 90 + 10 * seed, height = 60 + 7 * seed;
            const Planes frame = screen(width, height, channels, seed * 31 + channels);
            const int32_t tw = 6 + random.below(20), th = 5 + random.below(18);
            const int32_t x = random.below(width - tw + 1), y = random.below(height - th + 1);
            cases.push_back({"present" + kind, frame, cut(frame, x, y, tw, th), {}, 0.8, 5});
            cases.push_back({"top left" + kind, frame, cut(frame, 0, 0, tw, th), {}, 0.9, 3});
            cases.push_back(
                {"bottom right" + kind, frame, cut(frame, width - tw, height - th, tw, th), {}, 0.9, 3});
            cases.push_back({"top right" + kind, frame, cut(frame, width - tw, 0, tw, th), {}, 0.5, 4});
            cases.push_back({"bottom left" + kind, frame, cut(frame, 0, height - th, tw, th), {}, 0.5, 4});
            cases.push_back(
                {"absent" + kind, frame, cut(screen(40, 40, channels, seed + 99), 3, 5, tw, th), {}, 0.7, 3});
            cases.push_back({"whole frame" + kind, frame, frame, {}, 0.5, 2});

            // The template twice, once with a pixel one step off: the exact copy wins.
            Planes twice = frame;
            const Planes pattern = cut(screen(60, 60, channels, seed + 7), 10, 10, tw, th);
            paste(twice, pattern, 0, 0);
            Planes near = pattern;
            at(near, channels - 1, tw / 2, th / 2) ^= 1;
            paste(twice, near, width - tw, height - th);
            cases.push_back({"near duplicate" + kind, twice, pattern, {}, 0.99, 4});

            // Flat: a template of one colour over a frame with flat panels,
            // and a textured template over a frame half flat.
            const Planes flat = blank(tw, th, channels);
            Planes flat_frame = frame;
            for (int32_t c = 0; c < channels; ++c)
                for (int32_t yy = 0; yy < height; ++yy)
                    for (int32_t xx = 0; xx < width / 2; ++xx) at(flat_frame, c, xx, yy) = 200;
            cases.push_back({"flat template" + kind, flat_frame, flat, {}, 0.5, 3});
            cases.push_back({"flat area" + kind, flat_frame, cut(frame, width - tw, y, tw, th), {}, 0.6, 3});

            // A disc mask: outside it the frame differs at the template's place.
            const std::vector<uint8_t> mask = disc(tw, th);
            Planes masked_frame = frame;
            for (int32_t yy = 0; yy < th; ++yy)
                for (int32_t xx = 0; xx < tw; ++xx)
                    if (!mask[static_cast<size_t>(yy) * tw + xx])
                        for (int32_t c = 0; c < channels; ++c)
                            at(masked_frame, c, x + xx, y + yy) = static_cast<uint8_t>(random.below(256));
            cases.push_back({"mask" + kind, masked_frame, cut(frame, x, y, tw, th), mask, 0.9, 3});
            std::vector<uint8_t> sparse(static_cast<size_t>(tw) * th, 0);
            for (size_t i = 0; i < sparse.size(); i += 3) sparse[i] = 1;
            cases.push_back({"sparse mask" + kind, frame, cut(frame, x, y, tw, th), sparse, 0.4, 6});
        }
        // A larger search, with blocks of the bound larger than 2.
        const Planes big = screen(220, 130, channels, 77 + channels);
        cases.push_back({"large template" + kind, big, cut(big, 101, 37, 48, 40), {}, 0.6, 4});
        cases.push_back({"low threshold" + kind, big, cut(big, 150, 80, 30, 26), {}, -1.0, 20});
    }
    // Enough places for the bound's largest blocks.
    const Planes wide = screen(380, 280, 1, 91);
    cases.push_back({"largest blocks grey", wide, cut(wide, 300, 200, 64, 64), {}, 0.8, 3});
    return cases;
}

TEST(ImageSearch, CorpusAnswersAsTheExhaustiveReference) {
    for (const Case& c : corpus()) {
        const std::vector<double> scores = reference_scores(c.image, c.pattern, c.mask);
        for (int32_t threads : {1, 3}) {
            const SearchAnswer answer =
                search_image(c.image, c.pattern, c.mask, c.threshold, c.max_matches, threads);
            EXPECT_EQ(faults(c, scores, answer), "")
                << c.name << " " << c.pattern.width << "x" << c.pattern.height << " in " << c.image.width
                << "x" << c.image.height << ", threads " << threads;
        }
    }
}

// The check itself: an answer a pixel off the best place, a score off by a
// little, a false match or a missing one are each caught.
TEST(ImageSearch, TheCheckCatchesANearMiss) {
    const Planes frame = screen(80, 60, 1, 5);
    const Case c{"near miss", frame, cut(frame, 30, 20, 12, 10), {}, 0.9, 3};
    const std::vector<double> scores = reference_scores(c.image, c.pattern, c.mask);
    const SearchAnswer right = search_image(c.image, c.pattern, c.mask, c.threshold, c.max_matches, 1);
    ASSERT_EQ(faults(c, scores, right), "");
    ASSERT_EQ(right.best.x, 30);
    ASSERT_EQ(right.best.y, 20);

    SearchAnswer off_by_one = right;
    off_by_one.best.x += 1;
    off_by_one.best.score = scores[static_cast<size_t>(20) * (80 - 12 + 1) + 31];
    EXPECT_NE(faults(c, scores, off_by_one), "");
    SearchAnswer score_off = right;
    score_off.best.score -= 1e-5;
    EXPECT_NE(faults(c, scores, score_off), "");
    SearchAnswer false_match = right;
    false_match.matches.push_back({0, 0, scores[0]});
    EXPECT_NE(faults(c, scores, false_match), "");
    SearchAnswer missing = right;
    missing.matches.clear();
    EXPECT_NE(faults(c, scores, missing), "");
}

TEST(ImageSearch, ThreadsAreFewForSmallSearches) {
    EXPECT_EQ(search_threads(100, 64), 1);
    EXPECT_GE(search_threads(1217 * 657, 4096), 1);
    EXPECT_LE(search_threads(int64_t{1} << 30, 4096), 16);
}

}  // namespace
}  // namespace vesperline
