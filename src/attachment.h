// Attachment of dangling ends, the second stage of every repair pass: each
// end that only one segment end holds moves onto the nearest other segment
// within the threshold, which is split where the end lands inside it.
#ifndef LINEREPAIR_ATTACHMENT_H
#define LINEREPAIR_ATTACHMENT_H

#include <cstdint>
#include <vector>

#include "change_region.h"
#include "geometry.h"
#include "segment_list.h"

namespace linerepair {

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

class Attachment {
public:
    explicit Attachment(SegmentList &list) : list_(list) {}
    // Returns true when an attachment moved an end or split a segment.
    bool run();

private:
    struct Candidate {
        std::uint32_t index;  // no_item for none
        Projection at;
    };

    template <typename Ends>
    bool attach(Ends &ends);
    bool attach_point(const Point2d &p, std::uint32_t slot);
    enum class Way { cells, boxes };
    // One attempt at the target scan of p: what it has found so far.
    struct Scan {
        Point2d p;
        double reach;
        double prefilter_squared;
        double smallest;
        std::uint32_t zero_limit;  // the lowest index at e = 0
        bool near_miss;
    };

    // Null while reading the index's cell is the cheaper way to the owners.
    const OwnerCells *owner_cells();
    // Null while the cell scans have not proved crowded.
    const BoxTree *box_tree();
    Candidate find_target(const Point2d &p, std::uint32_t owner, const SegmentIndex &index, bool &near_miss);
    template <typename Start, typename Visit>
    void race(Scan &scan, const SegmentIndex &index, const Start &start, const Visit &visit);
    template <typename Budget, typename Visit>
    bool scan_cells(Scan &scan, const SegmentIndex &index, Budget &budget, const Visit &visit);

    SegmentList &list_;
    ChangeRegion region_;
    // Dangling ends the last stage left unsettled, and those the running
    // one leaves: their searches are repeated.
    std::vector<std::uint32_t> unsettled_;
    std::vector<std::uint32_t> last_unsettled_;
    RoundMarks seen_;  // the segments one search has seen
    std::vector<std::uint32_t> owners_;
    // The entries the owner searches read in crowded index cells, beyond
    // the cheap ones, since the owner cells were last built.
    std::uint64_t crowded_reads_ = 0;
    // What the cell scans of crowded searches read before the box tree
    // was built.
    std::uint64_t crowded_reads_of_targets_ = 0;
    // What each way lately cost where it finished a crowded search, and
    // which way finished the last one.
    std::uint64_t typical_cost_[2] = {0, 0};
    Way preferred_ = Way::cells;
    std::vector<Candidate> candidates_;
};

}  // namespace linerepair

#endif
