// Inputs that crowd one place: the copies that once crashed the segment
// index, checked bit for bit against the plain stages, and the work the
// passes do on each crowding family, counted per segment at two sizes so
// that quadratic work fails here without timing anything.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hard_families.h"
#include "repair.h"
#include "oracle/reference_stages.h"
#include "test_support.h"
#include "topology_check.h"

namespace linerepair {
namespace {

using test_support::same_bits;
using test_support::Topology;

// The pipeline's passes, with a probe so the counts can be read afterwards.
int run_counted(std::vector<Segment> &segments, double squared_threshold, Probe &probe) {
    return run_passes(segments, squared_threshold, LINEREPAIR_MAX_PASSES, nullptr, nullptr, &probe).passes;
}

int run_plain(std::vector<Segment> &segments, double squared_threshold) {
    int passes = 0;
    bool changed = true;
    while (changed && passes < LINEREPAIR_MAX_PASSES) {
        changed = reference::snap_endpoints(segments, squared_threshold);
        if (reference::attach_dangling_ends(segments, squared_threshold)) {
            changed = true;
        }
        ++passes;
    }
    return passes;
}

// 65,536 copies put every endpoint on one row; the index once gave that
// row n + 1 columns, registered every copy in each, wrapped its 32-bit
// totals and wrote out of bounds.
TEST(WorstCase, CopiesThatWrappedTheIndexTotalsMatchPlainStages) {
    const std::vector<Segment> input = families::copies(65536, families::Direction::horizontal);
    std::vector<Segment> fast = input;
    std::vector<Segment> plain = input;
    Probe probe;
    EXPECT_EQ(run_counted(fast, 9.0, probe), run_plain(plain, 9.0));
    EXPECT_TRUE(same_bits(fast, plain));
    // A handful of cells per copy, not one per copy.
    EXPECT_LE(probe.counts.registrations, 8u * input.size());

    // The same input through the whole pipeline: drawing hides all copies
    // but the last.
    const std::vector<Line2d> lines(65536, Line2d{0.0, 0.0, 10.0, 0.0});
    std::int32_t count = -1;
    Line2d *raw = run_pipeline(lines.data(), static_cast<std::int32_t>(lines.size()), 3.0, &count,
                               nullptr, LINEREPAIR_MAX_PASSES);
    const std::vector<Line2d> whole(raw, raw + count);
    free_lines(raw);
    const reference::PipelineResult reference_result = reference::run_pipeline(
        lines.data(), static_cast<std::int32_t>(lines.size()), 3.0, LINEREPAIR_MAX_PASSES);
    EXPECT_EQ(whole, reference_result.lines);
}

struct PerSegment {
    double registrations;
    double stamped_cells;
    double visited_cells;
    double visited_entries;
    double box_reads;
    double owner_entries;
};

PerSegment counted_work(const families::Family &family, std::size_t n) {
    std::vector<Segment> segments = family.make(n);
    Probe probe;
    run_counted(segments, 9.0, probe);
    const WorkCounts &w = probe.counts;
    const auto per = [n](std::uint64_t v) { return static_cast<double>(v) / static_cast<double>(n); };
    return {per(w.registrations), per(w.stamped_cells), per(w.visited_cells), per(w.visited_entries),
            per(w.box_reads), per(w.owner_entries)};
}

// Per segment, the work at 20k must stay within 1.5 times the work at 2k:
// linear work keeps it about equal, quadratic work multiplies it by ten.
// On nested_5px every end lies on all the segments around it: the cell
// scans give up there and the box tree answers.
TEST(WorstCase, WorkPerSegmentDoesNotGrowWithTheCount) {
    for (const families::Family &family : families::all()) {
        const PerSegment small = counted_work(family, 2000);
        const PerSegment large = counted_work(family, 20000);
        const auto check = [&](const char *what, double at_small, double at_large) {
            EXPECT_LE(at_large, 1.5 * at_small + 1.0)
                << family.name << ": " << what << " per segment " << at_small << " at 2k, "
                << at_large << " at 20k";
        };
        check("owner entries", small.owner_entries, large.owner_entries);
        check("box tree reads", small.box_reads, large.box_reads);
        check("registrations", small.registrations, large.registrations);
        check("stamped cells", small.stamped_cells, large.stamped_cells);
        check("visited cells", small.visited_cells, large.visited_cells);
        check("visited entries", small.visited_entries, large.visited_entries);
        // Registrations are bounded by length over cell size: a handful
        // per segment on every family.
        EXPECT_LE(large.registrations, 16.0) << family.name;
    }
}

// A cut stamps its neighbourhood and joins the target's family; the long
// remainder is not registered again along its length, in any drawing
// order or direction of the target.
TEST(WorstCase, CutsOfOneLongTargetRegisterNothingAlongIt) {
    for (const char *name : {"stubs_first", "stubs_first_reversed", "stubs_last", "stubs_last_reversed"}) {
        for (const families::Family &family : families::all()) {
            if (family.name != name) {
                continue;
            }
            std::vector<Segment> segments = family.make(5000);
            Probe probe;
            run_counted(segments, 9.0, probe);
            const std::size_t cuts = segments.size() - 5001;
            EXPECT_EQ(cuts, 3750u) << name;  // three of every four stubs reach the wall
            EXPECT_LE(probe.counts.registrations, 4u * 5001) << name;
        }
    }
}

// A lattice of closed squares, settled from the first pass on, with one
// small tangle in a corner that keeps changing for several passes.
std::vector<Segment> lattice_with_tangle(std::size_t squares) {
    std::vector<Segment> out;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coord(0.0, 40.0);
    std::uniform_real_distribution<double> step(-6.0, 6.0);
    for (int i = 0; i < 60; ++i) {
        const Point2d a{coord(rng), coord(rng)};
        out.push_back({a, {a.x + step(rng), a.y + step(rng)}});
    }
    const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(squares))));
    for (std::size_t k = 0; k < squares; ++k) {
        const double x = 100.0 + 20.0 * static_cast<double>(k % side);
        const double y = 100.0 + 20.0 * static_cast<double>(k / side);
        out.push_back({{x, y}, {x + 10.0, y}});
        out.push_back({{x + 10.0, y}, {x + 10.0, y + 10.0}});
        out.push_back({{x + 10.0, y + 10.0}, {x, y + 10.0}});
        out.push_back({{x, y + 10.0}, {x, y}});
    }
    return out;
}

struct LaterPasses {
    int passes;
    std::uint64_t walked_keys;  // by the stages after the first pass
    std::uint64_t region_walks;
};

LaterPasses later_pass_work(std::size_t squares) {
    Probe probe;
    Topology topology(lattice_with_tangle(squares), 9.0, nullptr, &probe);
    LaterPasses out{0, 0, 0};
    bool changed = true;
    std::uint64_t after_first = 0;
    while (changed && out.passes < LINEREPAIR_MAX_PASSES) {
        changed = topology.snap();
        changed = topology.attach() || changed;
        if (++out.passes == 1) {
            after_first = probe.counts.walked_keys;
        }
    }
    out.walked_keys = probe.counts.walked_keys - after_first;
    out.region_walks = probe.counts.region_walks;
    return out;
}

// Once the lattice has settled, a pass looks only around what changed: the
// keys the later passes walk do not grow with the lattice (269 at both
// sizes, where walking every key in every pass makes them 48k and 480k).
TEST(WorstCase, LaterPassesWalkOnlyTheKeysNearChanges) {
    const LaterPasses small = later_pass_work(2000);
    const LaterPasses large = later_pass_work(20000);
    ASSERT_EQ(small.passes, large.passes);
    ASSERT_GE(small.passes, 4);
    // Every stage after the first pass kept to the region of change.
    EXPECT_EQ(large.region_walks, 2u * static_cast<std::uint64_t>(large.passes - 1));
    EXPECT_LE(large.walked_keys, 3 * small.walked_keys / 2 + 100)
        << small.walked_keys << " keys at 2k squares, " << large.walked_keys << " at 20k";
}

// Two thirds points and one third 1,000 px lines at random in a fixed
// square: the shape trimming leaves of many long lines crossing. The median
// length is 0 there, and cells that shrank with the count made each line
// register in ever more of them: 28 registrations per segment at 3k and 89
// at 30k, where cells no smaller than a share of the mean length keep 16
// and 17.
std::vector<Segment> points_among_long_lines(std::size_t n) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> coord(0.0, 2000.0);
    std::uniform_real_distribution<double> centre(500.0, 1500.0);
    std::uniform_real_distribution<double> angle(0.0, 3.14159);
    std::vector<Segment> out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 3 == 0) {
            const Point2d c{centre(rng), centre(rng)};
            const double a = angle(rng);
            const Point2d d{500.0 * std::cos(a), 500.0 * std::sin(a)};
            out.push_back({{c.x - d.x, c.y - d.y}, {c.x + d.x, c.y + d.y}});
        } else {
            const Point2d p{coord(rng), coord(rng)};
            out.push_back({p, p});
        }
    }
    return out;
}

TEST(WorstCase, LongLinesAmongPointsRegisterByLengthNotByCount) {
    const auto registrations_per_segment = [](std::size_t n) {
        std::vector<Segment> segments = points_among_long_lines(n);
        Probe probe;
        run_counted(segments, 9.0, probe);
        return static_cast<double>(probe.counts.registrations) / static_cast<double>(n);
    };
    const double small = registrations_per_segment(3000);
    const double large = registrations_per_segment(30000);
    EXPECT_LE(large, 1.5 * small + 1.0) << small << " per segment at 3k, " << large << " at 30k";
    // A line that snapping moved lists only in the cells it had not
    // reached: registering all of it again gives 31 at 30k.
    EXPECT_LE(large, 24.0);
}

}  // namespace
}  // namespace linerepair
