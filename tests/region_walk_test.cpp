// The region walk against the plain stages: passes that look only around
// the cells that changed must give what walking every key gives, bit for
// bit and pass by pass, on large quiet lists where a pass changes a few
// segments, and on coordinates and thresholds where the grid's rounding is
// stretched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oracle/reference_stages.h"
#include "progress.h"
#include "repair.h"
#include "test_support.h"
#include "topology_check.h"

namespace linerepair {
namespace {

using test_support::same_bits;
using test_support::Topology;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct Outcome {
    std::string mismatch;            // empty when every pass matched
    std::uint64_t region_walks = 0;  // stages that kept to the region
};

// The threshold of each stage: the same for all, or one that changes
// between stages so that a new list must start over.
using Thresholds = std::function<double(int pass, bool attachment)>;

Thresholds fixed(double threshold) {
    return [threshold](int, bool) { return threshold; };
}

// The plain stages' list after every stage, and whether the stage
// changed it, until a pass changes nothing.
struct Trajectory {
    std::vector<std::vector<Segment>> lists;
    std::vector<bool> changed;
};

Trajectory plain_trajectory(const std::vector<Segment> &input, const Thresholds &threshold, int passes = 12) {
    Trajectory t;
    std::vector<Segment> list = input;
    for (int pass = 0; pass < passes; ++pass) {
        bool any = false;
        for (const bool attachment : {false, true}) {
            const double squared = threshold(pass, attachment) * threshold(pass, attachment);
            const bool changed = attachment ? reference::attach_dangling_ends(list, squared)
                                            : reference::snap_endpoints(list, squared);
            t.lists.push_back(list);
            t.changed.push_back(changed);
            any = any || changed;
        }
        if (!any) {
            break;
        }
    }
    return t;
}

// The fast stages on one list with the given walk, checked for consistency
// after every stage. A list keeps its threshold, so a new one starts a new
// list from the segments as they stand, and so does a change by the caller.
class FastStages {
public:
    FastStages(std::vector<Segment> segments, Walk walk) : segments_(std::move(segments)) { probe_.walk = walk; }

    bool run(bool attachment, double squared) {
        if (!topology_ || !linerepair::same_bits(squared, squared_)) {
            restart(squared);
        }
        const bool changed = attachment ? topology_->attach() : topology_->snap();
        check();
        return changed;
    }
    const std::vector<Segment> &segments() const { return topology_ ? topology_->list.segments() : segments_; }
    std::vector<Segment> &edit() {
        if (topology_) {
            segments_ = topology_->list.release();
            topology_.reset();
        }
        return segments_;
    }
    // Handed to every list; a test may replace it between stages.
    Progress &progress() { return progress_; }
    const WorkCounts &counts() const { return probe_.counts; }
    // The first broken relation the consistency check found, or empty.
    const std::string &fault() const { return fault_; }
    void check() {
        if (fault_.empty()) {
            fault_ = test_support::check_topology(topology_->list);
        }
    }

private:
    void restart(double squared) {
        edit();
        squared_ = squared;
        topology_ = std::make_unique<Topology>(std::move(segments_), squared, &progress_, &probe_);
    }

    std::vector<Segment> segments_;
    double squared_ = 0.0;
    Probe probe_;
    Progress progress_;
    std::unique_ptr<Topology> topology_;
    std::string fault_;
};

// The fast stages with the given walk, stage by stage against the
// trajectory.
Outcome run_walk(const std::vector<Segment> &input, const Thresholds &threshold, Walk walk,
                 const Trajectory &plain) {
    Outcome out;
    FastStages fast(input, walk);
    for (std::size_t stage = 0; stage < plain.lists.size(); ++stage) {
        const int pass = static_cast<int>(stage / 2);
        const bool attachment = stage % 2 == 1;
        const double squared = threshold(pass, attachment) * threshold(pass, attachment);
        const bool changed = fast.run(attachment, squared);
        out.region_walks = fast.counts().region_walks;
        const std::string where = std::string(attachment ? "attachment" : "snapping") + " in pass " + std::to_string(pass);
        if (!fast.fault().empty()) {
            out.mismatch = fast.fault() + " after " + where;
            return out;
        }
        if (changed != plain.changed[stage] || !same_bits(fast.segments(), plain.lists[stage])) {
            out.mismatch = std::string(attachment ? "attachment" : "snapping") + " differs in pass " +
                           std::to_string(pass);
            return out;
        }
    }
    return out;
}

// Every key, the region of change and the automatic choice against the
// plain stages; the region walks reported are those of the changed_only
// run, or of the run that failed.
Outcome compare_walks(const std::vector<Segment> &input, const Thresholds &threshold) {
    const Trajectory plain = plain_trajectory(input, threshold);
    Outcome region;
    for (const auto &w : {std::make_pair(Walk::every_key, "every key"),
                          std::make_pair(Walk::changed_only, "region of change"),
                          std::make_pair(Walk::automatic, "automatic walk")}) {
        const Outcome o = run_walk(input, threshold, w.first, plain);
        if (!o.mismatch.empty()) {
            return {o.mismatch + ", " + w.second, o.region_walks};
        }
        if (w.first == Walk::changed_only) {
            region = o;
        }
    }
    return region;
}

// A large quiet list: short isolated segments on a lattice, 5 apart, none
// within a threshold below 4 of another, with a hole in the middle
// where the scenes go. A pass that changes a scene stamps only its cells.
std::vector<Segment> quiet_lattice(int side) {
    std::vector<Segment> segments;
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            if (std::abs(i - side / 2) <= 2 && std::abs(j - side / 2) <= 2) {
                continue;
            }
            const double x = 5.0 * i;
            const double y = 5.0 * j;
            segments.push_back(j % 2 == 0 ? Segment{{x, y}, {x + 1.0, y}} : Segment{{x, y + 1.0}, {x, y}});
        }
    }
    return segments;
}

// A quiet list as dense as it can be: single points (zero-length
// segments, which are no targets and never dangle) on a lattice, each
// drawn `copies` times, with a hole of six steps' radius in the middle.
// The copies shrink the cells to about one reach whatever the lattice
// step, so that a search reads the cells next to its own.
std::vector<Segment> quiet_points(int side, double step, int copies) {
    std::vector<Segment> segments;
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            if (std::abs(i - side / 2) > 6 || std::abs(j - side / 2) > 6) {
                const Point2d p{step * i, step * j};
                segments.insert(segments.end(), static_cast<std::size_t>(copies), Segment{p, p});
            }
        }
    }
    return segments;
}

// Drawings that keep changing for several passes in a small spot: chains
// of ends just under the threshold apart, stubs that cut a wall and then
// each other's pieces, copies, reversed copies and zero-length segments on
// the same points, and signed zeros.
std::vector<Segment> busy_spot(int kind, std::mt19937_64 &rng, double cx, double cy) {
    std::uniform_int_distribution<int> step(-8, 8);
    std::vector<Segment> s;
    const auto at = [&](double x, double y) { return Point2d{cx + x, cy + y}; };
    switch (kind) {
    case 0:  // random lattice segments, half steps
        for (int i = 0; i < 14; ++i) {
            s.push_back({at(step(rng) * 0.5, step(rng) * 0.5), at(step(rng) * 0.5, step(rng) * 0.5)});
        }
        break;
    case 1:  // a wall with stubs on both sides, some sharing a spot
        s.push_back({at(-6.0, 0.0), at(6.0, 0.0)});
        for (int i = 0; i < 8; ++i) {
            const double x = step(rng) * 0.5;
            const double side = i % 2 == 0 ? 1.0 : -1.0;
            s.push_back({at(x, side * (0.5 + (i % 3) * 0.25)), at(x + step(rng) * 0.25, side * 4.0)});
        }
        break;
    case 2:  // a chain: each end just under one threshold from the next
        for (int i = 0; i < 7; ++i) {
            const double x = -6.0 + i * std::nextafter(1.5, 0.0);
            s.push_back({at(x, 0.0), at(x, i % 2 == 0 ? 3.0 : -3.0)});
        }
        break;
    default:  // copies, reversed copies, zero-length, signed zeros
        for (int i = 0; i < 5; ++i) {
            s.push_back(i % 2 == 0 ? Segment{at(0.0, 0.0), at(4.0, 0.0)} : Segment{at(4.0, 0.0), at(0.0, 0.0)});
        }
        s.push_back({at(1.0, 0.0), at(1.0, 0.0)});
        s.push_back({at(2.0, 1.0), at(2.0, 4.0)});
        s.push_back({at(-1.0, -1.0), at(-0.5, 0.5)});
        // Signed zeros at the origin, where a lattice segment may start.
        s.push_back({{-0.0, 0.0}, {0.0, -0.0}});
        s.push_back({{0.0, -0.0}, {-0.0, 1.25}});
        break;
    }
    return s;
}

// The attachment stage's region is fixed when the stage begins, but an
// attachment made earlier in the same stage can bring a target within
// reach of a dangling end outside that region. The full walk sees the
// stamp and searches that end again; the region walk must not miss it.
// Here the left end of the long segment attaches only in the second pass
// (the pivoted diagonal came near it after its turn in the first);
// attaching it swings the long segment, whose far part then comes within
// 0.999 of the lower end of the short vertical segment, a thousand units
// away and later in key order.
TEST(RegionWalk, AttachmentSeesTargetsMovedEarlierInItsStage) {
    const double k = 0.8485;
    std::vector<Segment> segments = {
        {{-50.0, -50.0}, {50.0, 50.0}},       // its top end attaches and it pivots
        {{50.9, 48.0}, {50.9, 53.0}},         // where the top end goes
        {{k, -k}, {1000.0, -k}},              // 1.2 from the diagonal, 0.88 after
        {{997.0, -k + 1.001}, {997.0, 5.0}},  // 1.001 from the long one, 0.999 after
    };
    const Outcome o = compare_walks(segments, fixed(1.0));
    EXPECT_TRUE(o.mismatch.empty()) << o.mismatch << " after " << o.region_walks << " region walks";
}

// A chain inside one attachment stage: the first end attaches and tilts
// its long segment about its anchored far end, which brings that segment's
// far part within the threshold of the next end, a thousand units on and
// later in key order; that end attaches and tilts its own segment onto the
// next, and so on. Each end after the first lies far outside every cell
// stamped before its predecessor moved, so only the stamps of the stage's
// own attachments, followed one after another, bring it in. The trigger is
// the pivoted diagonal of the test above.
std::vector<Segment> lever_chain(int links) {
    const double k = 0.8485;
    std::vector<Segment> segments = {
        {{-50.0, -50.0}, {50.0, 50.0}},
        {{50.9, 48.0}, {50.9, 53.0}},
    };
    // 1.03 from the segment before, under 0.97 once that one tilted.
    const double gap = 1.03;
    double x = k;
    for (int i = 0; i < links; ++i) {
        const double y = i % 2 == 0 ? -k : -k + gap;
        const Point2d far{x + (i == 0 ? 1000.0 - k : 1000.0), y};
        segments.push_back({{x, y}, far});
        // A stub that anchors the far end, pointing away from the chain.
        segments.push_back({far, {far.x, i % 2 == 0 ? y - 5.0 : y + 5.0}});
        x += i == 0 ? 900.0 - k : 900.0;
    }
    return segments;
}

TEST(RegionWalk, AttachmentsChainAcrossCellsInOneStage) {
    constexpr int links = 6;
    std::vector<Segment> segments = lever_chain(links);
    // Points far apart, so that the cells are a few dozen units wide and
    // the automatic walk keeps to the region too.
    for (int i = 0; i < 60; ++i) {
        for (int j = 0; j < 4; ++j) {
            const Point2d p{-100.0 + 100.0 * i, 300.0 + 100.0 * j};
            segments.push_back({p, p});
        }
    }
    // The chain does what it is built for: no link moves in the first pass,
    // and every link moves in the second attachment stage.
    const Trajectory plain = plain_trajectory(segments, fixed(1.0));
    ASSERT_GE(plain.lists.size(), 4u);
    for (int i = 1; i < links; ++i) {
        const std::size_t s = 2 + 2 * static_cast<std::size_t>(i);
        EXPECT_TRUE(same_bits(std::vector<Segment>{plain.lists[1][s]}, std::vector<Segment>{segments[s]}))
            << "link " << i << " moved in the first pass";
        EXPECT_FALSE(same_bits(std::vector<Segment>{plain.lists[3][s]}, std::vector<Segment>{plain.lists[2][s]}))
            << "link " << i << " did not move in the second attachment stage";
    }
    const Outcome o = compare_walks(segments, fixed(1.0));
    EXPECT_TRUE(o.mismatch.empty()) << o.mismatch << " after " << o.region_walks << " region walks";
    EXPECT_GT(o.region_walks, 0u);
}

// The same through the pipeline, from integer lines, with a lattice of
// short segments so that the automatic walk keeps to the region. Missing
// the end in the second pass would leave it for the third: two passes
// would give other lines, and an unbounded run one pass more.
TEST(RegionWalk, PipelineSeesTargetsMovedEarlierInAStage) {
    std::vector<Line2d> lines = {
        {-500, -500, 500, 500}, {509, 480, 509, 530}, {9, -9, 10000, -9}, {5000, 5, 5000, 50},
    };
    for (int i = 0; i < 40; ++i) {
        for (int j = 0; j < 10; ++j) {
            const double x = 1000.0 + 20.0 * i;
            const double y = 200.0 + 20.0 * j;
            lines.push_back({x, y, x + 2.0, y});
        }
    }
    for (const int max_passes : {2, 40}) {
        std::int32_t count = -1;
        PipelineStats stats;
        Line2d *raw = run_pipeline(lines.data(), static_cast<std::int32_t>(lines.size()), 10.0, &count,
                                   nullptr, max_passes, &stats);
        const std::vector<Line2d> fast(raw, raw + count);
        free_lines(raw);
        const reference::PipelineResult plain = reference::run_pipeline(
            lines.data(), static_cast<std::int32_t>(lines.size()), 10.0, max_passes);
        EXPECT_TRUE(same_bits(fast, plain.lines)) << "at most " << max_passes << " passes";
        EXPECT_EQ(stats.passes, plain.passes) << "at most " << max_passes << " passes";
    }
}

// Busy spots inside a large quiet list: after the first pass only the
// spots change, so the later stages keep to the region of change. The
// sparse lattice has cells of several thresholds, the points cells of
// about one reach.
TEST(RegionWalk, BusySpotsInQuietLists) {
    struct Base {
        const char *name;
        std::vector<Segment> segments;
        Point2d hole;
        std::vector<double> thresholds;
    };
    const Base bases[] = {
        {"segment lattice", quiet_lattice(30), {75.0, 75.0}, {1.5, 1.0, 2.5}},
        {"point lattice", quiet_points(40, 2.0, 1), {40.0, 40.0}, {1.5, 1.0, 1.9}},
    };
    std::mt19937_64 rng(20261223);
    for (const Base &base : bases) {
        for (int kind = 0; kind < 4; ++kind) {
            for (int round = 0; round < 4; ++round) {
                std::vector<Segment> segments = base.segments;
                // A spot in the hole, and a second one off a corner.
                for (const Point2d spot : {base.hole, Point2d{-20.0, 2.0 * base.hole.y + 10.0}}) {
                    const std::vector<Segment> s = busy_spot(kind, rng, spot.x, spot.y);
                    segments.insert(round % 2 == 0 ? segments.end() : segments.begin(), s.begin(), s.end());
                }
                std::uint64_t region_walks = 0;
                for (const double threshold : base.thresholds) {
                    const Outcome o = compare_walks(segments, fixed(threshold));
                    EXPECT_TRUE(o.mismatch.empty()) << o.mismatch << " (" << base.name << ", kind " << kind
                                                    << ", round " << round << ", threshold " << threshold << ")";
                    region_walks += o.region_walks;
                }
                // A threshold that bridges no gap ends after one pass.
                EXPECT_GT(region_walks, 0u) << base.name << ", kind " << kind << ", round " << round;
            }
        }
    }
}

// A few segments alone in the hole of a point lattice whose cells are
// about one reach: a change there reaches across cell borders into cells
// nothing was stamped in, whose ends the region takes in only as
// neighbours of the stamped cells. In the drawings of the seeds after the
// first thirty, a region without those neighbours, or cells smaller than
// the reach, gives other results.
TEST(RegionWalk, SparseSpotsInDenseLists) {
    const std::vector<Segment> base = quiet_points(40, 2.0, 8);
    std::vector<int> seeds;
    for (int seed = 0; seed < 30; ++seed) {
        seeds.push_back(seed);
    }
    seeds.insert(seeds.end(), {129, 204, 249, 275});
    for (const int seed : seeds) {
        std::mt19937_64 rng(1000 + seed);
        std::uniform_int_distribution<int> quarter(-40, 40);
        const auto point = [&] { return Point2d{40.0 + quarter(rng) * 0.25, 40.0 + quarter(rng) * 0.25}; };
        std::vector<Segment> segments = base;
        for (int i = std::uniform_int_distribution<int>(3, 7)(rng); i > 0; --i) {
            const Point2d a = point();
            segments.push_back({a, point()});
        }
        for (const double threshold : {1.5, 1.9}) {
            const Outcome o = compare_walks(segments, fixed(threshold));
            EXPECT_TRUE(o.mismatch.empty()) << o.mismatch << " (seed " << seed << ", threshold " << threshold << ")";
        }
    }
}

// Ends that the last attachment stage left unsettled are searched again,
// wherever the stamps fell. Here an end lies on a wall 0.0005 from its
// start, at a parameter below the split window, so attaching it changes
// nothing; then a stub cuts the wall at 400, far from that end, and on
// the shorter wall the same point lies inside the window and splits it.
// Zero-length points far off bring the cells down to a few dozen units.
TEST(RegionWalk, UnsettledEndsAreSearchedAgain) {
    std::vector<Segment> segments = {
        {{0.0, 0.0}, {1000.0, 0.0}},
        {{0.0005, 0.0}, {0.0005, 5.0}},
        {{400.0, 0.00005}, {400.0, 5.0}},
    };
    for (int i = 0; i < 100; ++i) {
        const Point2d p{10.0 * i, 100.0};
        segments.push_back({p, p});
    }
    const Outcome o = compare_walks(segments, fixed(1e-4));
    EXPECT_TRUE(o.mismatch.empty()) << o.mismatch;
    EXPECT_GT(o.region_walks, 0u);
}

// The same drawings moved and scaled to where the grid's rounding argument
// is stretched: near the int32 limits, at 1e15 (an ulp of 0.125), mirrored
// (signed zeros), scaled to 1e-300 and 1e300 (squares underflow or
// overflow), and with one far outlier of mixed magnitude; under thresholds
// from 0 and tiny to huge, negative, NaN and infinite. Points are finite:
// the passes are only ever handed finite points.
TEST(RegionWalk, HostileCoordinatesAndThresholds) {
    struct Transform {
        const char *name;
        double scale;
        double offset;
        Segment extra;  // appended when not all zero
    };
    const Segment none{{0.0, 0.0}, {0.0, 0.0}};
    const Transform transforms[] = {
        {"plain", 1.0, 0.0, none},
        {"int32 high", 1.0, 2147483647.0 - 200.0, none},
        {"int32 low", 1.0, -2147483648.0, none},
        {"ulp 0.125", 1.0, 1e15, none},
        {"mirrored", -1.0, 0.0, none},
        {"tiny", 1e-300, 0.0, none},
        {"huge", 1e300, 0.0, none},
        {"outlier", 1.0, 0.0, {{1e300, -1e300}, {1e300, -1e300 + 1e285}}},
        // Up to 1.7e308 with an outlier at -1.7e308: the extent is wider
        // than the largest double, and the grids must not size from an
        // infinity. Subnormal coordinates: every square underflows.
        {"span beyond the largest double", 2.9e306, 0.0, {{-1.7e308, -1.7e308}, {-1.7e308, -1.6e308}}},
        {"subnormal", 1e-310, 0.0, none},
    };
    // -2 counts as 2 (only squares are used); 1e-160 squares to a subnormal.
    const double thresholds[] = {1.5, 0.0, 1e-300, 1e-160, 1e150, 1e200, -2.0, nan, inf};
    std::mt19937_64 rng(7);
    std::vector<Segment> base = quiet_lattice(12);
    for (int kind = 0; kind < 4; ++kind) {
        const std::vector<Segment> s = busy_spot(kind, rng, 27.5 + (kind % 2) * 6.0, 27.5 + (kind / 2) * 6.0);
        base.insert(base.end(), s.begin(), s.end());
    }
    for (const Transform &t : transforms) {
        std::vector<Segment> segments;
        for (const Segment &s : base) {
            segments.push_back({{s.first.x * t.scale + t.offset, s.first.y * t.scale + t.offset},
                                {s.second.x * t.scale + t.offset, s.second.y * t.scale + t.offset}});
        }
        if (!same_bits(std::vector<Segment>{t.extra}, std::vector<Segment>{none})) {
            segments.push_back(t.extra);
        }
        for (const double threshold : thresholds) {
            const double scaled = std::isfinite(threshold) && threshold > 1.0 && threshold < 10.0
                                      ? threshold * std::fabs(t.scale)
                                      : threshold;
            const Outcome o = compare_walks(segments, fixed(scaled));
            EXPECT_TRUE(o.mismatch.empty()) << o.mismatch << " (" << t.name << ", threshold " << scaled << ")";
        }
    }
}

// The relations the region walk rests on, for thresholds and coordinate
// magnitudes from nothing to the largest doubles: the change log's reach
// covers a cluster's members and an attachment's targets and owners (the
// threshold and the owner band beyond it on each axis), and its cells are
// large enough that a search within that reach reads only cells within
// stamp_radius of its point's own.
TEST(RegionWalk, ChangeLogReachCoversTheSearches) {
    const double thresholds[] = {0.0, 1e-160, 1e-6, 1.0, 1.5, 3.0, 1e6, 1e150};
    const double scales[] = {1e-300, 1.0, 1e6, 1e15, 1e300};
    for (const double scale : scales) {
        for (const double threshold : thresholds) {
            const double squared = threshold * threshold;
            const double reach = search_reach(squared, scale, owner_band);
            EXPECT_GE(reach, threshold + owner_band) << "threshold " << threshold << ", scale " << scale;
            // Snapping's own reach, on keys of at most the list's magnitude.
            EXPECT_GE(reach, search_reach(squared, scale, 0.0)) << "threshold " << threshold << ", scale " << scale;

            std::vector<Segment> segments;
            for (int i = 0; i < 40; ++i) {
                const double x = scale * (i % 7);
                const double y = scale * (i / 7);
                segments.push_back({{x, y}, {x + scale * 0.5, y}});
            }
            WorkCounts counts;
            const ChangeLog log(segments, squared, owner_band, counts);
            const Grid &grid = log.grid();
            for (const Segment &s : segments) {
                for (const Point2d p : {s.first, s.second}) {
                    const CellBox box = reach_box(grid, p, log.reach());
                    const std::int64_t cx = grid.column(p.x);
                    const std::int64_t cy = grid.row(p.y);
                    EXPECT_TRUE(box.x_lo >= cx - stamp_radius && box.x_hi <= cx + stamp_radius &&
                                box.y_lo >= cy - stamp_radius && box.y_hi <= cy + stamp_radius)
                        << "threshold " << threshold << ", scale " << scale;
                }
            }
        }
    }
}

// Rungs between two walls, both ends of each 0.5 from a wall: the first
// attachment stage moves every rung end and cuts a wall under it, four
// rewritten slots per end, more than twice the refs the keys hold. A stub
// cuts the lower wall 0.9 from its end (held there by a point), which the
// next snapping stage merges: keys that missed the rewrites would not see
// it.
std::vector<Segment> ladder(int rungs) {
    const double end = 2.0 * rungs + 1.0;
    std::vector<Segment> segments = {{{-1.0, 0.0}, {end, 0.0}}, {{-1.0, 10.0}, {end, 10.0}}};
    for (int i = 0; i < rungs; ++i) {
        const double x = 2.0 * i + 0.5;
        segments.push_back({{x, 0.5}, {x, 9.5}});
    }
    segments.push_back({{end - 0.9, 0.9}, {end - 0.9, 5.0}});
    segments.push_back({{end, 0.0}, {end, 0.0}});
    return segments;
}

// 600 copies of one wall (two points, so the keys keep no refs) and two
// stubs whose cuts land within the threshold of the wall's ends: the second
// snapping stage moves the copies' ends, 1200 slots, which is more than a
// record kept beside no refs may hold.
std::vector<Segment> copied_wall() {
    std::vector<Segment> segments(600, Segment{{0.0, 0.0}, {100.0, 0.0}});
    segments.push_back({{0.9, 0.9}, {0.9, 5.0}});
    segments.push_back({{99.1, -0.9}, {99.1, -5.0}});
    return segments;
}

// Stages that rewrite more slots than the keys will keep a record of: the
// keys must then sort everything again. The ladder gives the record up in
// a stage that walks every key (it stamps too many cells for a region),
// with refs to sort; the copied wall in a region stage, with no refs, and
// a threshold that changes later forces the refresh.
TEST(RegionWalk, KeysGiveUpARecordOfTooManyRewrites) {
    const struct {
        const char *name;
        std::vector<Segment> segments;
    } cases[] = {{"ladder", ladder(500)}, {"copied wall", copied_wall()}};
    const Thresholds schedules[] = {fixed(1.0), [](int pass, bool) { return pass < 2 ? 1.0 : 1.0 + 1e-9; }};
    for (const auto &c : cases) {
        for (std::size_t i = 0; i < std::size(schedules); ++i) {
            const Outcome o = compare_walks(c.segments, schedules[i]);
            EXPECT_TRUE(o.mismatch.empty()) << o.mismatch << " (" << c.name << ", schedule " << i << ")";
            // The ladder's first region stage comes after the new threshold.
            EXPECT_TRUE(o.region_walks > 0 || i > 0) << c.name << ", schedule " << i;
        }
    }
}

// A progress callback that cancels at its calls-th call.
int cancel_at_call(double, void *user) {
    int &left = *static_cast<int *>(user);
    return --left <= 0 ? 1 : 0;
}

// Runs the stages on one list with the given walk, cancels stage
// `cancelled` through its progress callback at the calls-th call, and then
// goes on with the same list from where the cancel left it, stage by
// stage against the plain stages, until a pass changes nothing. Empty when
// every stage matched.
std::string resume_after_cancel(const std::vector<Segment> &input, double threshold, Walk walk,
                                std::size_t cancelled, int calls) {
    const double squared = threshold * threshold;
    FastStages fast(input, walk);
    for (std::size_t stage = 0; stage < cancelled; ++stage) {
        fast.run(stage % 2 == 1, squared);
    }
    int left = calls;
    fast.progress() = Progress(cancel_at_call, &left, Progress::Clock::duration::zero());
    try {
        fast.run(cancelled % 2 == 1, squared);
        return "the stage was not cancelled";
    } catch (const Cancelled &) {
    }
    fast.progress() = Progress();
    fast.check();
    std::vector<Segment> plain = fast.segments();
    bool any = false;
    for (std::size_t stage = cancelled; stage < cancelled + 24; ++stage) {
        const bool attachment = stage % 2 == 1;
        const bool changed = fast.run(attachment, squared);
        const bool expected = attachment ? reference::attach_dangling_ends(plain, squared)
                                         : reference::snap_endpoints(plain, squared);
        if (!fast.fault().empty()) {
            return fast.fault() + " after stage " + std::to_string(stage);
        }
        if (changed != expected || !same_bits(fast.segments(), plain)) {
            return std::string(attachment ? "attachment" : "snapping") + " differs in stage " + std::to_string(stage);
        }
        any = any || changed;
        if (attachment) {
            if (!any) {
                break;
            }
            any = false;
        }
    }
    return "";
}

// A stage cut short by its progress callback has taken the cells stamped
// since it last ran, searched part of them, and maybe changed part of the
// list; the structures it leaves must serve the stages after it as if that
// part had been a stage of its own. Cancelled at the first tick of a
// region stage (nothing searched), a few calls in (part searched), and
// while the keys are being sorted again after a record given up.
TEST(RegionWalk, StagesAfterACancelledStage) {
    const std::vector<Segment> stub_near_end = {{{0.0, 0.0}, {10.0, 0.0}}, {{0.9, 0.9}, {0.9, 5.0}}};
    const struct {
        const char *name;
        std::vector<Segment> segments;
        std::size_t stage;  // the one cancelled: even snapping, odd attachment
        int calls;
    } cases[] = {
        // Its cut lands 0.9 from the wall's end: the second snapping merges them.
        {"snapping, first tick", stub_near_end, 2, 1},
        {"attachment, first tick", lever_chain(4), 3, 1},
        {"attachment, part searched", lever_chain(6), 3, 3},
        {"key sort", ladder(500), 2, 1},
    };
    for (const auto &c : cases) {
        for (const auto &w : {std::make_pair(Walk::every_key, "every key"),
                              std::make_pair(Walk::changed_only, "region of change"),
                              std::make_pair(Walk::automatic, "automatic walk")}) {
            const std::string mismatch = resume_after_cancel(c.segments, 1.0, w.first, c.stage, c.calls);
            EXPECT_TRUE(mismatch.empty()) << mismatch << " (" << c.name << ", " << w.second << ")";
        }
    }
}

// The threshold changes between stages or passes, or the caller changes
// the list's length (its own appended segments, or a shorter list): the
// list starts over from the segments as they stand, and the new one must
// carry nothing stale of the old.
TEST(RegionWalk, NewListsAfterThresholdsAndCallersChange) {
    std::mt19937_64 rng(99);
    // Copies enough that the threshold, not the lattice, sizes the cells:
    // a new threshold is a new grid.
    std::vector<Segment> segments = quiet_points(20, 5.0, 4);
    for (int kind = 0; kind < 4; ++kind) {
        const std::vector<Segment> s = busy_spot(kind, rng, 45.0 + (kind % 2) * 9.0, 45.0 + (kind / 2) * 9.0);
        segments.insert(segments.end(), s.begin(), s.end());
    }
    const Thresholds schedules[] = {
        [](int pass, bool) { return pass % 2 == 0 ? 1.5 : 4.0; },
        [](int, bool attachment) { return attachment ? 4.0 : 1.5; },
        [](int pass, bool) { return pass < 3 ? 1.5 : 4.0; },
        [](int pass, bool) { return pass < 2 ? 4.0 : 1.5; },
        [](int pass, bool) { return pass < 1 ? 1.5 : 4.0; },
        [](int pass, bool attachment) { return pass == 2 && attachment ? nan : 1.5; },
    };
    for (std::size_t i = 0; i < std::size(schedules); ++i) {
        const Outcome o = compare_walks(segments, schedules[i]);
        EXPECT_TRUE(o.mismatch.empty()) << o.mismatch << " (schedule " << i << ")";
    }

    // The caller's own changes of length between passes.
    for (const Walk walk : {Walk::changed_only, Walk::automatic}) {
        FastStages fast(segments, walk);
        std::vector<Segment> plain = segments;
        const double squared = 1.5 * 1.5;
        for (int pass = 0; pass < 8; ++pass) {
            if (pass == 2) {
                // A stub onto the first busy spot's area, appended by the caller.
                fast.edit().push_back({{46.0, 49.5}, {46.0, 52.0}});
                plain.push_back(fast.segments().back());
            }
            if (pass == 4) {
                // A shorter list: the last segments dropped.
                fast.edit().resize(fast.segments().size() - 6);
                plain.resize(plain.size() - 6);
            }
            fast.run(false, squared);
            reference::snap_endpoints(plain, squared);
            ASSERT_TRUE(fast.fault().empty()) << fast.fault() << ", snapping, pass " << pass;
            ASSERT_TRUE(same_bits(fast.segments(), plain)) << "snapping, pass " << pass;
            fast.run(true, squared);
            reference::attach_dangling_ends(plain, squared);
            ASSERT_TRUE(fast.fault().empty()) << fast.fault() << ", attachment, pass " << pass;
            ASSERT_TRUE(same_bits(fast.segments(), plain)) << "attachment, pass " << pass;
        }
        EXPECT_GT(fast.counts().region_walks, 0u);
    }
}

}  // namespace
}  // namespace linerepair
