// Inputs that crowd one place: the copies that once crashed the segment
// index, checked bit for bit against the plain stages, and the work the
// passes do on each crowding family, counted per segment at two sizes so
// that quadratic work fails here without timing anything.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hard_families.h"
#include "repair.h"
#include "oracle/reference_stages.h"
#include "test_support.h"
#include "topology.h"

namespace linerepair {
namespace {

using test_support::same_bits;

// The pipeline's passes, on caller-owned buffers so the counts can be read
// afterwards.
int run_counted(std::vector<Segment> &segments, double squared_threshold, TopologyBuffers &b) {
    return run_passes(segments, squared_threshold, LINEREPAIR_MAX_PASSES, b).passes;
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
    TopologyBuffers buffers;
    EXPECT_EQ(run_counted(fast, 9.0, buffers), run_plain(plain, 9.0));
    EXPECT_TRUE(same_bits(fast, plain));
    // A handful of cells per copy, not one per copy.
    EXPECT_LE(buffers.work.registrations, 8u * input.size());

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
};

PerSegment counted_work(const families::Family &family, std::size_t n) {
    std::vector<Segment> segments = family.make(n);
    TopologyBuffers buffers;
    run_counted(segments, 9.0, buffers);
    const WorkCounts &w = buffers.work;
    const auto per = [n](std::uint64_t v) { return static_cast<double>(v) / static_cast<double>(n); };
    return {per(w.registrations), per(w.stamped_cells), per(w.visited_cells), per(w.visited_entries)};
}

// Per segment, the work at 20k must stay within 1.5 times the work at 2k:
// linear work keeps it about equal, quadratic work multiplies it by ten.
// nested_5px is left out: there every end lies on all the segments around
// it, and its searches still visit each of them (bench/README.md).
TEST(WorstCase, WorkPerSegmentDoesNotGrowWithTheCount) {
    for (const families::Family &family : families::all()) {
        if (family.name == "nested_5px") {
            continue;
        }
        const PerSegment small = counted_work(family, 2000);
        const PerSegment large = counted_work(family, 20000);
        const auto check = [&](const char *what, double at_small, double at_large) {
            EXPECT_LE(at_large, 1.5 * at_small + 1.0)
                << family.name << ": " << what << " per segment " << at_small << " at 2k, "
                << at_large << " at 20k";
        };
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
            TopologyBuffers buffers;
            run_counted(segments, 9.0, buffers);
            const std::size_t cuts = segments.size() - 5001;
            EXPECT_EQ(cuts, 3750u) << name;  // three of every four stubs reach the wall
            EXPECT_LE(buffers.work.registrations, 4u * 5001) << name;
        }
    }
}

}  // namespace
}  // namespace linerepair
