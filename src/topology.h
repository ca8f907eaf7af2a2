// Endpoint topology repair: the two stages of every repair pass, which work
// in place on the double-precision segment list, with the projection and
// tolerances they share. Sorted keys and spatial grids stand in for the
// ordered-set and index-order scans; the results are the same to the last bit.
#ifndef LINEREPAIR_TOPOLOGY_H
#define LINEREPAIR_TOPOLOGY_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "change_log.h"
#include "endpoint_cells.h"
#include "endpoint_keys.h"
#include "geometry.h"
#include "segment_grid.h"

namespace linerepair {

class Progress;

// The fixed tolerances of attachment: an end within owner_tolerance of a
// dangling point owns it; targets have a squared length of at least
// min_target_squared_length; parameters strictly inside the split window
// split the target.
constexpr double owner_tolerance = 1e-6;
constexpr double min_target_squared_length = 1e-6;
constexpr double split_low = 1e-6;
constexpr double split_high = 0.999999;
// Segments register this far around themselves, so that a segment with an
// end within owner_tolerance of a point lists in the point's own cell.
constexpr double owner_band = 4.0 * owner_tolerance;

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

// Working memory of the passes, kept by the pipeline so that later passes
// reuse the allocations and the sorted keys of the first. A list changed by
// anything but the stages must not be handed in with the same buffers.
struct TopologyBuffers {
    // Ticked once per key a stage walks; null when nobody listens.
    Progress *progress = nullptr;
    EndpointKeys keys;
    SegmentIndex index;
    ChangeLog changes;
    // What the stages did with these buffers, for the work-count test.
    WorkCounts work;

    // A stage may look only at the keys in and around the cells the change
    // log stamped since that stage last ran, instead of walking every key;
    // automatically when few cells were stamped. Tests force either way:
    // the results are the same.
    enum class Walk { automatic, changed_only, every_key };
    Walk walk = Walk::automatic;
    EndpointCells cells;

    // Every rewritten or appended slot goes through here, so that the
    // sorted keys and the filed slots both learn of it.
    void rewritten(std::uint32_t slot) {
        keys.record_rewritten(slot);
        cells.record(slot);
    }

    // The region of change of the running stage and what it derives there.
    struct Region {
        std::vector<std::uint32_t> stamped;
        std::vector<std::uint32_t> cells;  // whose keys are candidates
        std::vector<std::uint32_t> cell_mark;
        std::uint32_t mark = 0;
        std::vector<std::uint32_t> candidates;   // keys, in key order (a heap in attachment)
        std::vector<std::uint8_t> queued;        // per key, once a candidate
        std::vector<std::uint32_t> key_cluster;  // per key of the cells
        std::vector<std::uint32_t> clustered;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // slot, cluster
        // Dangling ends the last attachment stage left unsettled, and those
        // the running one leaves: their searches are repeated.
        std::vector<std::uint32_t> unsettled;
        std::vector<std::uint32_t> last_unsettled;
    } region;

    // Snapping: the keys bucketed by cell, and per key the cluster whose
    // centroid it takes.
    struct Snapping {
        Grid grid;
        double reach = 0.0;
        std::uint64_t bucketed_keys = 0;  // the keys' version the buckets hold
        double bucketed_threshold = 0.0;
        std::vector<std::uint32_t> cell_start;
        std::vector<std::uint32_t> cell_items;
        std::vector<std::uint32_t> key_cluster;
        std::vector<Point2d> centroids;
        std::vector<std::uint32_t> members;
    } snapping;

    // Attachment: the segments one search has seen, the owners of the
    // current dangling point and the targets found for it.
    struct Attachment {
        struct Candidate {
            std::uint32_t index;
            double squared_distance;
            double parameter;
            Point2d projection;
        };
        std::vector<std::uint32_t> seen;
        std::uint32_t stamp = 0;
        std::vector<std::uint32_t> owners;
        std::vector<Candidate> candidates;
    } attachment;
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
