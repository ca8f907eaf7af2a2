// The whole pipeline: raster pass, then topology passes until one changes
// nothing (or the pass bound is reached), then the result array.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry.h"
#include "oracle/reference_stages.h"
#include "repair.h"
#include "test_support.h"
#include "topology.h"

namespace {

using test_support::floor_plan;
using test_support::repair;
using test_support::repair_with_limit;
using test_support::to_lines;
using test_support::to_segments;

const double no_topology = std::numeric_limits<double>::quiet_NaN();

struct PipelineCase {
    const char *name;
    std::vector<Line2d> input;
    double threshold;
    int passes;
    std::vector<Line2d> expected;
};

TEST(Pipeline, RepairsThroughBothStagesUntilNothingChanges) {
    const PipelineCase cases[] = {
        // Trimmed to (-2,0)-(11,0) and (5,0)-(5,11): the vertical stroke's
        // cap reaches the horizontal one, its end lands inside it, and the
        // horizontal segment is split. The second pass changes nothing.
        {"T-junction", {{0, 0, 10, 0}, {5, 2, 5, 10}}, 1.0, 2,
         {{-2, 0, 5, 0}, {5, 0, 5, 11}, {5, 0, 11, 0}}},
        // Trimmed ends (10,0)... the two strokes touch; their near ends
        // merge into the centroid in the first pass.
        {"near ends merge", {{0, 0, 8, 0}, {11, 0, 20, 0}}, 3.0, 2, {{-2, 0, 8.5, 0}, {8.5, 0, 21, 0}}},
        {"NaN threshold is one pass", {{0, 0, 10, 0}, {5, 2, 5, 10}}, no_topology, 1,
         {{-2, 0, 11, 0}, {5, 0, 5, 11}}},
        {"nothing in reach is one pass", {{0, 0, 10, 0}, {5, 5, 5, 10}}, 1.0, 1,
         {{-2, 0, 11, 0}, {5, 3, 5, 11}}},
        {"empty input still runs a pass", {}, 1.0, 1, {}},
    };
    for (const PipelineCase &c : cases) {
        int passes = 0;
        EXPECT_EQ(repair_with_limit(c.input, c.threshold, LINEREPAIR_MAX_PASSES, &passes), c.expected) << c.name;
        EXPECT_EQ(passes, c.passes) << c.name;
        EXPECT_EQ(repair(c.input, c.threshold), c.expected) << c.name;
    }
}

TEST(Pipeline, AttachmentThatChangesNothingEndsTheLoop) {
    // The owner's end is pulled onto a target 2^22 long at a parameter
    // below the split window (threshold 3, so the target is over a million
    // thresholds long). In the second pass it is attached again exactly
    // where it is; counting that as a change would repeat it forever.
    const std::vector<Line2d> input = {{1, -5, 1, 0}, {-1, 0, 4194300, 0}};
    int passes = 0;
    const std::vector<Line2d> result = repair_with_limit(input, 3.0, LINEREPAIR_MAX_PASSES, &passes);
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(result, (std::vector<Line2d>{{1, -7, 1, 0}, {-3, 0, 4194301, 0}}));
}

TEST(Pipeline, PassBoundReturnsTheListAsItStands) {
    const std::vector<Line2d> input = floor_plan();
    int unbounded_passes = 0;
    const std::vector<Line2d> settled = repair_with_limit(input, 3.0, LINEREPAIR_MAX_PASSES, &unbounded_passes);
    ASSERT_GT(unbounded_passes, 2);

    // One pass by hand on the trimmed list, against a bound of one.
    std::vector<linerepair::Segment> by_hand = to_segments(repair(input, no_topology));
    linerepair::snap_endpoints(by_hand, 9.0);
    linerepair::attach_dangling_ends(by_hand, 9.0);
    for (int bound : {1, 0, -4}) {
        int passes = 0;
        EXPECT_EQ(repair_with_limit(input, 3.0, bound, &passes), to_lines(by_hand)) << bound;
        EXPECT_EQ(passes, 1) << bound;
    }
    int passes = 0;
    EXPECT_NE(repair_with_limit(input, 3.0, 2, &passes), settled);
    EXPECT_EQ(passes, 2);
}

std::uint64_t fnv1a(const std::vector<Line2d> &lines) {
    std::uint64_t hash = 14695981039346656037ull;
    const auto *bytes = reinterpret_cast<const unsigned char *>(lines.data());
    for (std::size_t i = 0; i < lines.size() * sizeof(Line2d); ++i) {
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    }
    return hash;
}

struct KnownResult {
    const char *file;
    double threshold;
    std::size_t count;
    int passes;
    std::uint64_t hash;
};

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llxull", static_cast<unsigned long long>(value));
    return text;
}

// The actual hash, to pin an intended change, and where the result parts
// from the plain reference stages, to find an unintended one. A result
// equal to the reference's moved in what both share.
std::string hash_mismatch(const std::vector<Line2d> &input, const KnownResult &c, std::uint64_t hash,
                          const std::vector<Line2d> &result) {
    std::ostringstream text;
    text << "hash " << hex(hash) << ", pinned " << hex(c.hash) << "; ";
    const std::vector<Line2d> plain =
        linerepair::reference::run_pipeline(input.data(), static_cast<std::int32_t>(input.size()), c.threshold,
                                            LINEREPAIR_MAX_PASSES)
            .lines;
    const std::size_t common = std::min(result.size(), plain.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (!(result[i] == plain[i])) {
            text << "first record differing from the plain stages: [" << i << "] " << result[i] << ", plain "
                 << plain[i];
            return text.str();
        }
    }
    if (result.size() != plain.size()) {
        text << "the plain stages give " << plain.size() << " records, the first " << common << " alike";
    } else {
        text << "equal to the plain stages record for record: the change is in a part both share, or in the pin";
    }
    return text.str();
}

TEST(Pipeline, RealDrawingsRepairToKnownBits) {
    // Every double of every record, fixed: any change of rounding, order of
    // additions or search order shows here first.
    const KnownResult cases[] = {
        {"photo_building_lsd", 1, 1732, 3, 0xd644b41c84788851ull},
        {"photo_building_lsd", 3, 2111, 4, 0x7f5d20fadaf8592aull},
        {"photo_building_lsd", 10, 1740, 5, 0x21511cb4efb121a6ull},
        {"photo_building_lsd", 50, 1568, 5, 0x954ac6ec273ce3feull},
        {"raster_floorplan_house_lsd", 1, 1018, 3, 0xe7d27a44b5d84d31ull},
        {"raster_floorplan_house_lsd", 3, 1202, 4, 0xc75c9f9eb00b2573ull},
        {"raster_floorplan_house_lsd", 10, 1003, 4, 0x73814c9dc51892e5ull},
        {"raster_floorplan_house_lsd", 50, 961, 4, 0xdbbc66671970cc3eull},
        {"vector_floorplan_house", 1, 958, 3, 0x0d3b80551c7c0ff7ull},
        {"vector_floorplan_house", 3, 1152, 3, 0xf2b096161d2a6d44ull},
        {"vector_floorplan_house", 10, 1035, 3, 0xb9051cb108beb50dull},
        {"vector_floorplan_house", 50, 969, 5, 0x32ef80bb25ceae12ull},
    };
    for (const KnownResult &c : cases) {
        const std::vector<Line2d> input = test_support::read_lines_file(test_support::data_file(std::string(c.file) + ".lines"));
        // The same bits on any number of threads, which here share the
        // raster pass down to single segments and rows.
        for (const int threads : {1, 2, 8}) {
            int passes = 0;
            std::vector<Line2d> result;
            if (threads == 1) {
                result = repair_with_limit(input, c.threshold, LINEREPAIR_MAX_PASSES, &passes);
            } else {
                linerepair::TraceOptions options;
                options.parallel = linerepair::Parallelism::finest(threads);
                const linerepair::Traced traced =
                    linerepair::repair_traced(input.data(), static_cast<std::int32_t>(input.size()), c.threshold,
                                              nullptr, LINEREPAIR_MAX_PASSES, options);
                result = to_lines(traced.segments);
                passes = traced.stats.passes;
            }
            EXPECT_EQ(result.size(), c.count) << c.file << " at " << c.threshold << ", " << threads << " threads";
            EXPECT_EQ(passes, c.passes) << c.file << " at " << c.threshold << ", " << threads << " threads";
            const std::uint64_t hash = fnv1a(result);
            if (hash != c.hash) {
                ADD_FAILURE() << c.file << " at " << c.threshold << ", " << threads
                              << " threads: " << hash_mismatch(input, c, hash, result);
            }
        }
    }
}

bool all_finite(const std::vector<Line2d> &lines) {
    for (const Line2d &l : lines) {
        if (!std::isfinite(l.x1) || !std::isfinite(l.y1) || !std::isfinite(l.x2) || !std::isfinite(l.y2)) {
            return false;
        }
    }
    return true;
}

// Small integer grids make endpoints coincide; half-pixel jitter, near
// misses, T-junctions and duplicates give every stage work.
std::vector<Line2d> random_drawing(std::mt19937 &rng) {
    std::uniform_int_distribution<int> count_of(0, 24);
    std::uniform_int_distribution<int> grid(0, 12);
    std::uniform_int_distribution<int> kind(0, 5);
    std::uniform_int_distribution<int> jitter(-2, 2);
    std::vector<Line2d> lines;
    const int count = count_of(rng);
    for (int i = 0; i < count; ++i) {
        Line2d l{double(grid(rng)), double(grid(rng)), double(grid(rng)), double(grid(rng))};
        switch (kind(rng)) {
        case 0:  // near miss
            l.x2 = l.x1 + jitter(rng) * 0.5;
            break;
        case 1:  // T-junction onto an earlier segment
            if (!lines.empty()) {
                const Line2d &t = lines[rng() % lines.size()];
                l.x1 = (t.x1 + t.x2) / 2 + jitter(rng);
                l.y1 = (t.y1 + t.y2) / 2 + jitter(rng);
            }
            break;
        case 2:  // duplicate, sometimes reversed
            if (!lines.empty()) {
                const Line2d t = lines[rng() % lines.size()];
                l = rng() % 2 ? t : Line2d{t.x2, t.y2, t.x1, t.y1};
            }
            break;
        default:
            break;
        }
        lines.push_back(l);
    }
    return lines;
}

TEST(Pipeline, RandomDrawingsEndFiniteAndRepeatable) {
    // The differential tests' long mode sets the seed and the count here too.
    std::mt19937 rng(static_cast<std::mt19937::result_type>(
        test_support::env_number("LINEREPAIR_DIFF_SEED", 20261222)));
    const std::uint64_t rounds = test_support::env_number("LINEREPAIR_DIFF_CASES", 3000);
    const double thresholds[] = {0.0, 0.5, 1.0, 1.5, 2.5, 4.0, 100.0};
    for (std::uint64_t round = 0; round < rounds; ++round) {
        const std::vector<Line2d> input = random_drawing(rng);
        const double threshold = thresholds[round % 7];
        int passes = 0;
        const std::vector<Line2d> first = repair_with_limit(input, threshold, LINEREPAIR_MAX_PASSES, &passes);
        ASSERT_LT(passes, LINEREPAIR_MAX_PASSES) << "round " << round;
        ASSERT_TRUE(all_finite(first)) << "round " << round;
        ASSERT_EQ(repair(input, threshold), first) << "round " << round;
    }
}

}  // namespace
