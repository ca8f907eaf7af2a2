// Endpoint topology repair: the two stages of every repair pass, which work
// in place on the double-precision segment list. Spatial grids stand in
// for the index-order scans; the results are the same to the last bit.
#ifndef LINEREPAIR_TOPOLOGY_H
#define LINEREPAIR_TOPOLOGY_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "geometry.h"

namespace linerepair {

// The fixed tolerances of attachment: an end within owner_tolerance of a
// dangling point owns it; targets have a squared length of at least
// min_target_squared_length; parameters strictly inside the split window
// split the target.
constexpr double owner_tolerance = 1e-6;
constexpr double min_target_squared_length = 1e-6;
constexpr double split_low = 1e-6;
constexpr double split_high = 0.999999;

// The closest point to p on a target, as attachment measures it.
struct Projection {
    double parameter;  // clamped into [0, 1]
    Point2d point;
    double squared_distance;
};

// False when s is shorter than 0.001 and so no target.
inline bool project_onto_target(const Point2d &p, const Segment &s, Projection &out) {
    const Point2d a = s.first;
    const double dx = s.second.x - a.x;
    const double dy = s.second.y - a.y;
    const double l2 = dx * dx + dy * dy;
    if (l2 < min_target_squared_length) {
        return false;
    }
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / l2;
    // Negated tests so that NaN clamps to 1 and -0.0 to +0.0.
    if (!(t < 1.0)) {
        t = 1.0;
    } else if (!(t > 0.0)) {
        t = 0.0;
    }
    const Point2d q{a.x + t * dx, a.y + t * dy};
    const double ex = p.x - q.x;
    const double ey = p.y - q.y;
    out = {t, q, ex * ex + ey * ey};
    return true;
}

// A uniform grid over a rectangle; cell indices are clamped into it, so
// points that rounding puts slightly outside land in the border cells.
struct Grid {
    double x0 = 0.0;
    double y0 = 0.0;
    double size = 1.0;
    double inverse = 1.0;
    std::int64_t columns = 1;
    std::int64_t rows = 1;

    std::int64_t cell_of(double v, double origin, std::int64_t count) const {
        const double c = std::floor((v - origin) * inverse);
        if (!(c >= 0.0)) {
            return 0;
        }
        if (c >= static_cast<double>(count - 1)) {
            return count - 1;
        }
        return static_cast<std::int64_t>(c);
    }
    std::int64_t column(double x) const { return cell_of(x, x0, columns); }
    std::int64_t row(double y) const { return cell_of(y, y0, rows); }
    // Column-major: the stages visit points in ascending x, so cells of
    // one column are touched together.
    std::size_t cell(std::int64_t cx, std::int64_t cy) const {
        return static_cast<std::size_t>(cx * rows + cy);
    }
    std::size_t cell_count() const { return static_cast<std::size_t>(columns * rows); }
};

// Working memory of the passes, kept by the pipeline so that later passes
// reuse the allocations of the first. Besides buffers it keeps the
// endpoints sorted by key: each stage records the slots it rewrote, and
// the next stage re-sorts only those and merges them in. A list changed by
// anything else must not be handed in with the same buffers.
struct TopologyBuffers {
    struct EndpointRef {
        Point2d point;
        std::uint32_t slot;  // 2 * segment index + (0 first, 1 second)
    };
    struct Candidate {
        std::uint32_t index;
        double squared_distance;
        double parameter;
        Point2d projection;
    };
    struct Registration {
        std::uint32_t segment;
        std::uint32_t next;
    };

    std::vector<EndpointRef> refs;
    std::vector<EndpointRef> fresh_refs;
    std::vector<std::uint32_t> radix_counts;
    std::vector<std::uint32_t> dirty_slots;
    std::vector<std::uint8_t> dirty_mark;
    std::size_t tracked_segments = 0;
    bool refs_valid = false;

    std::vector<Point2d> keys;
    std::vector<std::int32_t> key_degree;
    std::vector<std::uint32_t> slot_key;

    std::vector<std::uint32_t> cell_start;
    std::vector<std::uint32_t> cell_items;

    Grid index_grid;
    double index_slack = 0.0;
    double index_band = 0.0;
    bool index_ready = false;
    std::vector<std::uint32_t> index_start;
    std::vector<std::uint32_t> index_items;
    std::vector<std::uint32_t> extra_head;
    std::vector<Registration> extra_items;

    std::vector<std::uint32_t> key_cluster;
    std::vector<Point2d> centroids;

    std::vector<std::uint32_t> seen;
    std::uint32_t stamp = 0;
    std::vector<std::uint32_t> owners;
    std::vector<Candidate> candidates;

    // Where and when the list changed, so that a seed that gathered no
    // cluster and a dangling end that attached nothing are not searched
    // again while nothing within reach of them has changed: their result
    // depends only on the segments within the threshold.
    Grid change_grid;
    bool change_grid_ready = false;
    double change_squared_threshold = 0.0;
    double change_reach = 0.0;
    double change_band = 0.0;
    std::uint32_t change_clock = 0;
    std::vector<std::uint32_t> cell_changed;
    std::vector<std::uint32_t> seed_checked;      // by the key's first slot
    std::vector<std::uint32_t> dangling_checked;  // by the end's slot
};

// Merges the endpoints within the threshold of a seed into their centroid.
// Returns true when at least one cluster of two or more points was snapped.
bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold);
bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold,
                    TopologyBuffers &buffers);

// Moves every dangling end onto the nearest other segment within the
// threshold and splits that segment where the end lands inside it. Returns
// true when an attachment moved an end or split a segment. When
// split_targets is not null, each appended piece pushes its target's index.
bool attach_dangling_ends(std::vector<Segment> &segments,
                          double squared_threshold);
bool attach_dangling_ends(std::vector<Segment> &segments,
                          double squared_threshold, TopologyBuffers &buffers,
                          std::vector<std::uint32_t> *split_targets = nullptr);

}  // namespace linerepair

#endif
