// Clustering and snapping of nearby endpoints, the first stage of every
// repair pass: the keys within the threshold of each seed, taken in key
// order, go to their centroid.
#ifndef LINEREPAIR_SNAPPING_H
#define LINEREPAIR_SNAPPING_H

#include <cstdint>
#include <vector>

#include "change_region.h"
#include "grid.h"
#include "segment_list.h"

namespace linerepair {

class Snapping {
public:
    explicit Snapping(SegmentList &list) : list_(list) {}
    // True when a cluster of two or more points was snapped.
    bool run();

    // Every key of the list, bucketed by cell for the members' search; the
    // buckets depend on the keys alone, so a pass after which nothing was
    // rewritten keeps them.
    struct Buckets {
        Grid grid;
        double reach = 0.0;
        std::uint64_t keys_version = 0;
        std::vector<std::uint32_t> cell_start;
        std::vector<std::uint32_t> cell_items;
    };

private:
    template <typename Seeds>
    bool snap(Seeds &seeds);

    SegmentList &list_;
    ChangeRegion region_;
    Buckets buckets_;
    std::vector<std::uint32_t> key_cluster_;  // per key, the cluster whose centroid it takes
    std::vector<Point2d> centroids_;
    std::vector<std::uint32_t> members_;
};

}  // namespace linerepair

#endif
