// Endpoint topology repair: the two stages of every repair pass, which work
// in place on the double-precision segment list. Spatial grids stand in
// for the index-order scans; the results are the same to the last bit.
#ifndef LINEREPAIR_TOPOLOGY_H
#define LINEREPAIR_TOPOLOGY_H

#include <cstdint>
#include <vector>

#include "geometry.h"

namespace linerepair {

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
    std::vector<std::uint32_t> dirty_slots;
    std::vector<std::uint8_t> dirty_mark;
    std::size_t tracked_segments = 0;
    bool refs_valid = false;

    std::vector<Point2d> keys;
    std::vector<std::int32_t> key_degree;
    std::vector<std::uint32_t> slot_key;

    std::vector<std::uint32_t> cell_start;
    std::vector<std::uint32_t> cell_items;
    std::vector<std::uint32_t> extra_head;
    std::vector<Registration> extra_items;

    std::vector<std::uint8_t> snapped;
    std::vector<Point2d> snap_target;
    std::vector<std::uint32_t> members;

    std::vector<std::uint32_t> seen;
    std::uint32_t stamp = 0;
    std::vector<std::uint32_t> owners;
    std::vector<Candidate> candidates;
};

// Merges the endpoints within the threshold of a seed into their centroid.
// Returns true when at least one cluster of two or more points was snapped.
bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold);
bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold,
                    TopologyBuffers &buffers);

// Moves every dangling end onto the nearest other segment within the
// threshold and splits that segment where the end lands inside it. Returns
// true when an attachment moved an end or split a segment.
bool attach_dangling_ends(std::vector<Segment> &segments,
                          double squared_threshold);
bool attach_dangling_ends(std::vector<Segment> &segments,
                          double squared_threshold, TopologyBuffers &buffers);

}  // namespace linerepair

#endif
