// Randomised differential test: the fast stages against the plain ones in
// tests/oracle, bit for bit, on generated drawings full of ties, exact
// threshold distances, near-coincident ends, splits within one pass, and
// crowds: copies, stubs on one long target, nested collinear segments.
// LINEREPAIR_DIFF_CASES and LINEREPAIR_DIFF_SEED set up a long hunt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hard_families.h"
#include "raster.h"
#include "repair.h"
#include "oracle/reference_stages.h"
#include "test_support.h"
#include "topology_check.h"

namespace linerepair {
namespace {

using Lines = std::vector<Line2d>;

struct Case {
    Lines lines;
    double threshold;
};

using test_support::env_number;
using test_support::same_bits;
using test_support::Topology;
using test_support::to_lines;
using test_support::to_segments;

// Snapping and attachment pass by pass on the double list itself, fast and
// plain side by side; returns a description of the first divergence. The
// fast stages run four times: walking every key in every pass, looking
// only at the region of change wherever they can, choosing as the
// pipeline does, and so again with every target scan on the box tree.
// After every stage the structures the list keeps must agree with it, so
// that a fault there is named before any bit differs.
std::string stage_mismatch(const Case &c) {
    const struct {
        Walk walk;
        Search search;
        const char *name;
    } walks[] = {{Walk::every_key, Search::automatic, "every key"},
                 {Walk::changed_only, Search::automatic, "region of change"},
                 {Walk::automatic, Search::automatic, "automatic walk"},
                 {Walk::automatic, Search::boxes, "box tree scans"}};
    for (const auto &w : walks) {
        std::vector<Segment> plain = to_segments(c.lines);
        const double squared = c.threshold * c.threshold;
        Probe probe;
        probe.walk = w.walk;
        probe.search = w.search;
        Topology fast(plain, squared, nullptr, &probe);
        const std::string where = std::string(", ") + w.name;
        for (int pass = 0; pass < 12; ++pass) {
            const bool fast_snapped = fast.snap();
            const std::string broken_by_snapping = test_support::check_topology(fast.list);
            if (!broken_by_snapping.empty()) {
                return broken_by_snapping + " after snapping in pass " + std::to_string(pass) + where;
            }
            const bool plain_snapped = reference::snap_endpoints(plain, squared);
            if (fast_snapped != plain_snapped || !same_bits(to_lines(fast.list.segments()), to_lines(plain))) {
                return "snapping differs in pass " + std::to_string(pass) + where;
            }
            const bool fast_attached = fast.attach();
            const std::string broken_by_attachment = test_support::check_topology(fast.list);
            if (!broken_by_attachment.empty()) {
                return broken_by_attachment + " after attachment in pass " + std::to_string(pass) + where;
            }
            const bool plain_attached = reference::attach_dangling_ends(plain, squared);
            if (fast_attached != plain_attached || !same_bits(to_lines(fast.list.segments()), to_lines(plain))) {
                return "attachment differs in pass " + std::to_string(pass) + where;
            }
            if (!fast_snapped && !fast_attached) {
                break;
            }
        }
    }
    return {};
}

// The thread counts every pipeline comparison runs with. With more than one,
// the raster pass shares even one segment or one row of work, so that the
// small generated drawings do run threaded.
constexpr int thread_counts[] = {1, 2, 8};

std::string pipeline_mismatch(const Case &c, const std::vector<int> &threads_to_try) {
    const reference::PipelineResult plain = reference::run_pipeline(
        c.lines.data(), static_cast<std::int32_t>(c.lines.size()), c.threshold, 40);
    for (const int threads : threads_to_try) {
        Lines fast;
        PipelineStats stats;
        if (threads == 1) {
            std::int32_t count = -1;
            Line2d *raw = run_pipeline(c.lines.data(), static_cast<std::int32_t>(c.lines.size()),
                                       c.threshold, &count, nullptr, 40, &stats);
            fast.assign(raw, raw + count);
            free_lines(raw);
        } else {
            RepairOptions options;
            options.parallel = Parallelism::finest(threads);
            const RepairOutcome outcome = repair_to_segments(
                c.lines.data(), static_cast<std::int32_t>(c.lines.size()), c.threshold, nullptr, 40, options);
            fast = to_lines(outcome.segments);
            stats = outcome.stats;
        }
        const std::string with = " with " + std::to_string(threads) + " threads";
        if (!same_bits(fast, plain.lines)) {
            return "pipeline result differs" + with;
        }
        if (stats.passes != plain.passes) {
            return "pass count differs" + with;
        }
    }
    return {};
}

std::string pipeline_mismatch(const Case &c) {
    return pipeline_mismatch(c, std::vector<int>(std::begin(thread_counts), std::end(thread_counts)));
}

// Greedy removal of segments while the mismatch persists, then the rest as
// a C array literal that pastes into a regression test.
std::string shrink_and_print(Case c, const std::function<std::string(const Case &)> &check) {
    std::string what = check(c);
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            Case smaller = c;
            smaller.lines.erase(smaller.lines.begin() + static_cast<std::ptrdiff_t>(i));
            const std::string found = check(smaller);
            if (!found.empty()) {
                c = smaller;
                what = found;
                progress = true;
                --i;
            }
        }
    }
    std::string text = what + "\nconst Line2d lines[] = {\n";
    char buffer[160];
    for (const Line2d &l : c.lines) {
        std::snprintf(buffer, sizeof buffer, "    {%.17g, %.17g, %.17g, %.17g},\n", l.x1, l.y1,
                      l.x2, l.y2);
        text += buffer;
    }
    std::snprintf(buffer, sizeof buffer, "};\nconst double threshold = %.17g;\n", c.threshold);
    return text + buffer;
}

// Drawings built to hit the hard cases: lattice points give exact ties and
// exact threshold distances; offsets of 1e-6 and just below it test owner
// tolerance; chains just under the threshold make overlapping clusters;
// long walls with many ends near them split several times in one pass.
class CaseGenerator {
public:
    explicit CaseGenerator(std::uint64_t seed) : rng_(seed) {}

    Case next(bool integer_friendly) {
        Case c;
        c.threshold = pick_threshold();
        const int scene = uniform(0, 8);
        const int count = uniform(1, uniform(0, 9) == 0 ? 400 : 40);
        switch (scene) {
        case 0: lattice(c, count, 1.0); break;
        case 1: lattice(c, count, 0.5); break;
        case 2: long_targets(c, count); break;
        case 3: chains(c, count); break;
        case 4: near_ends(c, count); break;
        case 5: copies(c, count); break;
        case 6: stubs(c, count); break;
        case 7: nested(c, count); break;
        default: floor_plan(c, count); break;
        }
        sprinkle(c);
        if (integer_friendly) {
            for (Line2d &l : c.lines) {
                l.x1 *= 4.0; l.y1 *= 4.0; l.x2 *= 4.0; l.y2 *= 4.0;
            }
            if (std::isfinite(c.threshold)) {
                c.threshold *= 4.0;
            }
        }
        return c;
    }

private:
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }

    double pick_threshold() {
        static constexpr double table[] = {0.0, -1.0, 1.0, 2.0, 1.4142135623730951, 2.23606797749979,
                                           3.0, 5.0, 0.5, 1e-6, 1e-3, 1e9, -2.0};
        const int choice = uniform(0, 16);
        if (choice < 13) {
            return table[choice];
        }
        if (choice == 13) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (choice == 14) {
            return std::numeric_limits<double>::infinity();
        }
        return real(0.1, 4.0);
    }

    Point2d lattice_point(double step) {
        return {uniform(0, 8) * step, uniform(0, 8) * step};
    }

    void add(Case &c, Point2d a, Point2d b) { c.lines.push_back({a.x, a.y, b.x, b.y}); }

    void lattice(Case &c, int count, double step) {
        for (int i = 0; i < count; ++i) {
            add(c, lattice_point(step), lattice_point(step));
        }
    }

    void long_targets(Case &c, int count) {
        const double y = uniform(0, 4);
        add(c, {0.0, y}, {uniform(20, 60) * 1.0, y + uniform(-1, 1) * 0.5});
        for (int i = 1; i < count; ++i) {
            const double x = uniform(0, 120) * 0.5;
            const double off = static_cast<double>(uniform(-4, 4)) * 0.5;
            add(c, {x, y + off}, {x + uniform(-3, 3), y + off + uniform(1, 6) * (off < 0 ? -1 : 1)});
        }
    }

    void chains(Case &c, int count) {
        const double t = std::isfinite(c.threshold) && c.threshold != 0.0 && std::fabs(c.threshold) < 10.0
                             ? std::fabs(c.threshold)
                             : 1.0;
        const double gap = std::nextafter(t, 0.0);
        Point2d p{real(0, 5), real(0, 5)};
        for (int i = 0; i < count; ++i) {
            const Point2d q{p.x + gap, p.y + (uniform(0, 3) == 0 ? gap : 0.0)};
            add(c, p, {p.x, p.y + uniform(1, 5)});
            add(c, q, {q.x + uniform(-2, 2), q.y - uniform(1, 5)});
            p = q;
        }
    }

    void near_ends(Case &c, int count) {
        static constexpr double offsets[] = {0.0, 1e-6, 9.99e-7, 5e-7, 1.0000001e-6, 7.0710678e-7};
        for (int i = 0; i < count; ++i) {
            const Point2d a = lattice_point(1.0);
            const Point2d b = lattice_point(1.0);
            add(c, a, b);
            const double ox = offsets[uniform(0, 5)];
            const double oy = offsets[uniform(0, 5)];
            add(c, {a.x + ox, a.y + oy}, lattice_point(1.0));
        }
    }

    void floor_plan(Case &c, int count) {
        for (int i = 0; i < count; ++i) {
            const double x = uniform(0, 30) + (uniform(0, 2) == 0 ? real(-0.5, 0.5) : 0.0);
            const double y = uniform(0, 30) + (uniform(0, 2) == 0 ? real(-0.5, 0.5) : 0.0);
            const double len = uniform(1, 12) + real(0.0, 1.0);
            if (uniform(0, 1) == 0) {
                add(c, {x, y}, {x + len, y + real(-0.3, 0.3)});
            } else {
                add(c, {x, y}, {x + real(-0.3, 0.3), y + len});
            }
        }
    }

    // Copies of one segment, some reversed, with a few strays near them:
    // ends of high degree crowded on one spot, in any direction.
    void copies(Case &c, int count) {
        const Point2d a = lattice_point(1.0);
        const Point2d b = lattice_point(1.0);
        for (int i = 0; i < count; ++i) {
            if (uniform(0, 3) == 0) {
                add(c, b, a);
            } else {
                add(c, a, b);
            }
        }
        for (int strays = uniform(0, 3); strays > 0; --strays) {
            add(c, lattice_point(0.5), lattice_point(0.5));
        }
    }

    // Stubs ending 1 to 4 px (in half steps) from one long target, drawn
    // before or after it, the target either way round, the whole either
    // horizontal or vertical. Stubs may share a spot, so cuts land on
    // pieces of pieces.
    void stubs(Case &c, int count) {
        const bool target_last = uniform(0, 1) == 1;
        const bool reversed = uniform(0, 1) == 1;
        const bool vertical = uniform(0, 1) == 1;
        const double length = 3.0 * count + 10.0;
        const auto put = [&](double along, double across) {
            return vertical ? Point2d{across, along} : Point2d{along, across};
        };
        const Point2d start = put(reversed ? length : 0.0, 0.0);
        const Point2d end = put(reversed ? 0.0 : length, 0.0);
        if (!target_last) {
            add(c, start, end);
        }
        for (int i = 0; i < count; ++i) {
            const double along = uniform(1, 6 * count + 18) * 0.5;
            const double side = uniform(0, 1) == 0 ? 1.0 : -1.0;
            const double gap = uniform(2, 8) * 0.5;
            add(c, put(along, side * gap), put(along + uniform(-1, 1), side * (gap + uniform(1, 6))));
        }
        if (target_last) {
            add(c, start, end);
        }
    }

    // Collinear segments nested inside each other, longest first, with a
    // step the threshold may or may not bridge, in one of three directions,
    // each segment either way round.
    void nested(Case &c, int count) {
        static constexpr double steps[] = {0.5, 1.0, 2.0, 3.0, 5.0};
        const double step = steps[uniform(0, 4)];
        const double length = 2.0 * step * count + uniform(1, 10);
        const int direction = uniform(0, 2);
        const Point2d origin = lattice_point(1.0);
        const auto at = [&](double t) {
            return Point2d{origin.x + (direction != 1 ? t : 0.0), origin.y + (direction != 0 ? t : 0.0)};
        };
        for (int i = 0; i < count; ++i) {
            const double in = step * i;
            if (uniform(0, 1) == 0) {
                add(c, at(in), at(length - in));
            } else {
                add(c, at(length - in), at(in));
            }
        }
    }

    // Duplicates, reversed duplicates, zero-length and sub-0.001 pieces.
    void sprinkle(Case &c) {
        const int extras = uniform(0, 4);
        for (int e = 0; e < extras && !c.lines.empty(); ++e) {
            const Line2d l = c.lines[static_cast<std::size_t>(uniform(0, static_cast<int>(c.lines.size()) - 1))];
            switch (uniform(0, 4)) {
            case 0: c.lines.push_back(l); break;
            case 1: c.lines.push_back({l.x2, l.y2, l.x1, l.y1}); break;
            case 2: c.lines.push_back({l.x1, l.y1, l.x1, l.y1}); break;
            case 3: c.lines.push_back({l.x1, l.y1, l.x1 + 0.0005, l.y1}); break;
            default: c.lines.push_back({l.x2, l.y2, l.x2 + 0.001, l.y2}); break;
            }
        }
    }

    std::mt19937_64 rng_;
};

// Runs check on generated cases (a share of LINEREPAIR_DIFF_CASES, from
// LINEREPAIR_DIFF_SEED plus an offset of the test's own) and fails at the
// first mismatch, shrunk. check_of(n) gives the check for case n.
template <typename CheckOf>
void check_generated_cases(std::uint64_t seed_offset, std::uint64_t share, bool pipeline,
                           CheckOf &&check_of) {
    const std::uint64_t seed = env_number("LINEREPAIR_DIFF_SEED", 20261222) + seed_offset;
    const std::uint64_t cases = env_number("LINEREPAIR_DIFF_CASES", 4000) / share;
    CaseGenerator generator(seed);
    for (std::uint64_t n = 0; n < cases; ++n) {
        const Case c = generator.next(pipeline);
        const auto check = check_of(n);
        if (!check(c).empty()) {
            FAIL() << "seed " << seed << " case " << n << ": " << shrink_and_print(c, check);
        }
    }
}

TEST(Differential, StagesMatchPlainScans) {
    check_generated_cases(0, 1, false, [](std::uint64_t) { return stage_mismatch; });
}

TEST(Differential, PipelineMatchesPlainPipeline) {
    // One thread, and two or eight by turns: the threaded runs start a
    // thread per band and map its view, which costs more than such a case.
    check_generated_cases(1, 2, true, [](std::uint64_t n) {
        const std::vector<int> threads{1, n % 2 == 0 ? 2 : 8};
        return [threads](const Case &k) { return pipeline_mismatch(k, threads); };
    });
}

// Sources of the status interface against the plain stages, which track
// them on their own: survivors by their trimming index, pieces by target.
// Every other case drops zero-length records, and sources must follow.
// The status interface's repair of a case with sources, 40 passes at most;
// the refusal's message when it refused.
struct StatusRepair {
    std::string refused;
    Lines lines;
    std::vector<std::int32_t> sources;
    int passes = 0;
};

StatusRepair status_repair(const Case &c, bool drop_points, bool topology_only) {
    linerepair_options options;
    linerepair_options_init(&options);
    options.distance_threshold = c.threshold;
    options.max_passes = 40;
    options.want_sources = 1;
    options.drop_points = drop_points ? 1 : 0;
    options.topology_only = topology_only ? 1 : 0;
    linerepair_result result;
    StatusRepair out;
    if (linerepair_repair(c.lines.data(), static_cast<std::int32_t>(c.lines.size()), &options,
                          &result) != LINEREPAIR_OK) {
        out.refused = std::string("refused: ") + result.message;
    } else {
        out.lines.assign(result.lines, result.lines + result.count);
        out.sources.assign(result.sources, result.sources + result.count);
        out.passes = result.passes;
    }
    linerepair_result_free(&result);
    return out;
}

std::string provenance_mismatch(const Case &c, bool drop_points) {
    const StatusRepair fast = status_repair(c, drop_points, false);
    if (!fast.refused.empty()) {
        return fast.refused;
    }
    reference::PipelineResult plain = reference::run_pipeline(
        c.lines.data(), static_cast<std::int32_t>(c.lines.size()), c.threshold, 40, nullptr, true);
    if (drop_points) {
        Lines kept;
        std::vector<std::int32_t> kept_sources;
        for (std::size_t i = 0; i < plain.lines.size(); ++i) {
            const Line2d &l = plain.lines[i];
            if (!(l.x1 == l.x2 && l.y1 == l.y2)) {
                kept.push_back(l);
                kept_sources.push_back(plain.sources[i]);
            }
        }
        plain.lines = kept;
        plain.sources = kept_sources;
    }
    if (!same_bits(fast.lines, plain.lines)) {
        return "lines differ";
    }
    return fast.sources == plain.sources ? std::string() : "sources differ";
}

TEST(Differential, SourcesMatchPlainPipeline) {
    check_generated_cases(4, 4, true, [](std::uint64_t n) {
        const bool drop_points = n % 2 == 1;
        return [drop_points](const Case &k) { return provenance_mismatch(k, drop_points); };
    });
}

// topology_only through the status interface against the plain passes on
// the same records, sources included: any finite coordinates of the taken
// magnitudes reach the passes this way, so cases are also moved and scaled
// to the ends of that range, where squares come close to overflowing or
// underflowing and cell counts are extreme. Outside 2^-450 to 2^510 the
// mode refuses, since a squared distance could leave the normal doubles.
struct Scaling {
    const char *name;
    double largest;  // the largest magnitude after scaling; 0 keeps the case
    bool mirrored;   // negative x, so that spreads reach twice as far
    double offset;
    bool fixed_threshold = false;  // the threshold as generated, not scaled with the case
};

const Scaling scalings[] = {
    {"as generated", 0.0, false, 0.0},
    {"just below the largest taken", 3.3e153, false, 0.0},
    {"spread twice the largest taken", 3.3e153, true, 0.0},
    {"squares beyond 1e300", 1e152, true, 0.0},
    {"ulp of 2^60", 0.0, false, 1152921504606846976.0},
    {"squares below 1e-200", 1e-100, true, 0.0},
    {"squares below 1e-200, threshold not scaled", 1e-100, true, 0.0, true},
    {"largest taken, threshold not scaled", 3.3e153, true, 0.0, true},
};

Case scaled(const Case &c, const Scaling &how) {
    Case out = c;
    double largest = 0.0;
    for (const Line2d &l : c.lines) {
        largest = std::max({largest, std::fabs(l.x1), std::fabs(l.y1), std::fabs(l.x2), std::fabs(l.y2)});
    }
    const double factor = how.largest == 0.0 || largest == 0.0 ? 1.0 : how.largest / largest;
    for (Line2d &l : out.lines) {
        double *values[4] = {&l.x1, &l.y1, &l.x2, &l.y2};
        for (int k = 0; k < 4; ++k) {
            double v = *values[k] * factor;
            if (how.mirrored && k % 2 == 0) {
                v = -v;
            }
            *values[k] = v + how.offset;
        }
    }
    if (std::isfinite(out.threshold) && !how.fixed_threshold) {
        out.threshold *= factor;
    }
    return out;
}

std::string topology_only_mismatch(const Case &c) {
    const StatusRepair fast = status_repair(c, false, true);
    if (!fast.refused.empty()) {
        return fast.refused;
    }
    const reference::PipelineResult plain = reference::run_topology_only(
        c.lines.data(), static_cast<std::int32_t>(c.lines.size()), c.threshold, 40, true);
    if (!same_bits(fast.lines, plain.lines)) {
        return "lines differ";
    }
    if (fast.passes != plain.passes) {
        return "pass count differs";
    }
    return fast.sources == plain.sources ? std::string() : "sources differ";
}

TEST(Differential, TopologyOnlyMatchesPlainPasses) {
    for (const Scaling &how : scalings) {
        SCOPED_TRACE(how.name);
        check_generated_cases(5, 8, false, [&how](std::uint64_t) {
            return [&how](const Case &k) { return topology_only_mismatch(scaled(k, how)); };
        });
    }
}

// Denser drawings with many grid cells, where ring searches cross cells.
TEST(Differential, LargeDrawingsMatch) {
    const std::uint64_t seed = env_number("LINEREPAIR_DIFF_SEED", 20261222) + 2;
    std::mt19937_64 rng(seed);
    for (int round = 0; round < 6; ++round) {
        Case c;
        c.threshold = round % 3 == 0 ? 2.0 : round % 3 == 1 ? 7.0 : 1e6;
        std::uniform_int_distribution<int> coord(0, 200);
        std::uniform_int_distribution<int> len(2, 25);
        // 3000 segments in the last round: enough endpoints for the radix
        // path of the endpoint sort, also for the slots one pass rewrites.
        const int count = round == 5 ? 3000 : 1500;
        for (int i = 0; i < count; ++i) {
            const double x = coord(rng);
            const double y = coord(rng);
            if (i % 2 == 0) {
                c.lines.push_back({x, y, x + len(rng), y + (i % 5 == 0 ? 1 : 0)});
            } else {
                c.lines.push_back({x, y, x, y + len(rng)});
            }
        }
        const std::string what = stage_mismatch(c);
        EXPECT_TRUE(what.empty()) << what << " (round " << round << ")";
        const std::string whole = pipeline_mismatch(c);
        EXPECT_TRUE(whole.empty()) << whole << " (round " << round << ")";
    }
}

// The crowding families of the benchmarks, at sizes the plain stages
// still finish quickly, and at thresholds that bridge their gaps or not.
TEST(Differential, CrowdedFamiliesMatch) {
    for (const families::Family &family : families::all()) {
        for (const std::size_t n : {1u, 2u, 5u, 64u, 700u}) {
            for (const double threshold : {3.0, 1.0, 6.0}) {
                Case c;
                c.threshold = threshold;
                for (const Segment &s : family.make(n)) {
                    c.lines.push_back({s.first.x, s.first.y, s.second.x, s.second.y});
                }
                const std::string what = stage_mismatch(c);
                EXPECT_TRUE(what.empty()) << what << " (" << family.name << ", " << n
                                          << " segments, threshold " << threshold << ")";
            }
        }
    }
}

// Copies of one segment hold few distinct points, whose keys skip the
// sorted refs; stubs cut the copies and an end near theirs snaps, so the
// lists pass from few points to many within one run, in either direction
// of the copies.
TEST(Differential, CopiesThatGainPointsMatch) {
    for (int stubs = 0; stubs <= 6; ++stubs) {
        for (const bool snapping_end : {false, true}) {
            Case c;
            c.threshold = 3.0;
            for (int i = 0; i < 40; ++i) {
                c.lines.push_back(i % 3 == 0 ? Line2d{10.0, 0.0, 0.0, 0.0} : Line2d{0.0, 0.0, 10.0, 0.0});
            }
            for (int k = 0; k < stubs; ++k) {
                const double x = 1.5 + 1.25 * k;
                c.lines.push_back({x, 1.0 + 0.25 * k, x, 6.0});
            }
            if (snapping_end) {
                c.lines.push_back({0.5, 0.5, -5.0, -5.0});
            }
            const std::string what = stage_mismatch(c);
            EXPECT_TRUE(what.empty()) << what << " (" << stubs << " stubs)";
        }
    }
}

TEST(Differential, TrimmingMatchesOrderedMapLookup) {
    std::mt19937_64 rng(env_number("LINEREPAIR_DIFF_SEED", 20261222) + 3);
    std::uniform_int_distribution<int> coord(-12, 12);
    for (int round = 0; round < 300; ++round) {
        std::vector<IntSegment> segments;
        const int count = 1 + round % 30;
        for (int i = 0; i < count; ++i) {
            segments.push_back({{coord(rng), coord(rng)}, {coord(rng), coord(rng)}});
            if (i % 7 == 3) {
                segments.push_back(segments[static_cast<std::size_t>(i / 2)]);
            }
        }
        IntBox box{segments[0].first.x, segments[0].first.y, segments[0].first.x, segments[0].first.y};
        for (const IntSegment &s : segments) {
            for (const IntPoint &p : {s.first, s.second}) {
                box.min_x = std::min(box.min_x, p.x);
                box.min_y = std::min(box.min_y, p.y);
                box.max_x = std::max(box.max_x, p.x);
                box.max_y = std::max(box.max_y, p.y);
            }
        }
        Progress quiet;
        const Raster raster = render(segments, box, nullptr, quiet);
        const Lines plain = to_lines(reference::trim_visible(
            segments, raster, reference::build_color_map(segments)));
        for (const int threads : thread_counts) {
            // Drawn in bands, and filled in bands but drawn by one thread,
            // as when the bands would not pay.
            for (const bool bands : {true, false}) {
                Parallelism parallel = Parallelism::finest(threads);
                if (!bands) {
                    parallel.min_render_segments = std::numeric_limits<std::size_t>::max();
                }
                const std::string where = "round " + std::to_string(round) + ", " + std::to_string(threads) +
                                          " threads" + (bands ? ", bands" : ", one drawing");
                const Raster threaded = render(segments, box, nullptr, quiet, parallel);
                ASSERT_TRUE(std::equal(threaded.canvas.begin<cv::Vec3b>(), threaded.canvas.end<cv::Vec3b>(),
                                       raster.canvas.begin<cv::Vec3b>()))
                    << where << ": canvas differs";
                std::vector<std::int32_t> survivors;
                const Lines fast = to_lines(trim_visible(segments, threaded, quiet, &survivors, parallel));
                ASSERT_TRUE(same_bits(fast, plain)) << where;
                ASSERT_EQ(survivors.size(), fast.size()) << where;
            }
        }
    }
}

}  // namespace
}  // namespace linerepair
