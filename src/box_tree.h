// The segments' bounding boxes in index order: a complete binary tree over
// blocks of consecutive segments, each node the box of all its segments.
// Attachment's target scan wants, among the segments near a point, those
// below the lowest index that passes through it. Where one line carries
// many segments and pieces (collinear segments nested inside each other,
// each cut where the next one ends), every cell along the line lists all
// of them, and a cell scan reads each one before the lowest index that
// matters. Walked left to right, the tree reaches that index after the
// nodes whose boxes come near the point: segments cut short far away drop
// out a whole node at a time.
//
// A node's box holds its members' boxes (their union after a cut; a move
// may leave it larger), so its distance to a point, computed as the scan
// computes a segment's, is never above a member's: pruning a node drops
// only segments the scan's own box test would drop.
#ifndef LINEREPAIR_BOX_TREE_H
#define LINEREPAIR_BOX_TREE_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "geometry.h"
#include "grid.h"

namespace linerepair {

// The squared distance from p to the box [lo_x, hi_x] x [lo_y, hi_y], 0
// inside it, +inf for an empty box: the target scan's box test, of a
// segment and of a node alike.
inline double squared_gap(double lo_x, double hi_x, double lo_y, double hi_y, const Point2d &p) {
    const double gap_x = std::max({lo_x - p.x, p.x - hi_x, 0.0});
    const double gap_y = std::max({lo_y - p.y, p.y - hi_y, 0.0});
    return gap_x * gap_x + gap_y * gap_y;
}
inline double squared_gap(const Extent &box, const Point2d &p) {
    return squared_gap(box.min_x, box.max_x, box.min_y, box.max_y, p);
}

class BoxTree {
public:
    explicit BoxTree(WorkCounts &counts) : counts_(&counts) {}
    bool ready() const { return ready_; }

    void build(const std::vector<Segment> &segments);
    // Segment i was cut or appended: its block's box is taken again, so
    // that a segment cut short far away leaves the boxes it no longer
    // reaches.
    void update(const std::vector<Segment> &segments, std::uint32_t i);
    // Segment i moved: the boxes above it only grow to take it in, up to
    // the first that holds it already. A move reaches no further than the
    // threshold, and most never leave their block's box.
    void grow(const Segment &s, std::uint32_t i);

    // Calls visit(j), in index order, for every segment j up to `limit`
    // (which the visits may lower) whose box lies within squared_reach of
    // p. Every node and segment read takes one from `budget` (a ReadBudget
    // or UnlimitedReads); at 0 the walk gives up and returns false.
    template <typename Budget, typename Visit>
    bool visit_near(const Point2d &p, double squared_reach, const std::uint32_t &limit, Budget &budget,
                    Visit &&visit) const {
        struct Pending {
            std::size_t node, first_block, blocks;
        };
        // Left children are taken first, so nodes come in index order and
        // the stack holds at most one right sibling per level.
        Pending stack[2 * max_levels];
        std::size_t depth = 0;
        stack[depth++] = {1, 0, leaves_};
        while (depth > 0) {
            const Pending at = stack[--depth];
            ++counts_->box_reads;
            if (budget == 0) {
                return false;
            }
            --budget;
            // Once a node starts past the limit, so does every node after it.
            if (at.first_block * block > limit) {
                return true;
            }
            if (squared_gap(boxes_[at.node], p) > squared_reach) {
                continue;
            }
            if (at.blocks > 1) {
                const std::size_t half = at.blocks / 2;
                stack[depth++] = {2 * at.node + 1, at.first_block + half, half};
                stack[depth++] = {2 * at.node, at.first_block, half};
                continue;
            }
            const std::size_t end = std::min(count_, (at.first_block + 1) * block);
            for (std::size_t j = at.first_block * block; j < end && j <= limit; ++j) {
                if (budget > 0) {
                    --budget;
                }
                visit(static_cast<std::uint32_t>(j));
            }
        }
        return true;
    }

    // For the consistency check: the box of the block that holds segment i,
    // and of each node above it, up to the root.
    template <typename Visit>
    void for_each_box_over(std::size_t i, Visit &&visit) const {
        for (std::size_t node = leaves_ + i / block; node >= 1; node /= 2) {
            visit(boxes_[node]);
        }
    }
    std::size_t covered() const { return count_; }

private:
    static constexpr std::size_t block = 8;
    static constexpr std::size_t max_levels = 40;

    void lay_out(const std::vector<Segment> &segments, std::size_t room);
    void fill_block(const std::vector<Segment> &segments, std::size_t b);
    // A node's box from its children's.
    void join(std::size_t node) {
        boxes_[node] = boxes_[2 * node];
        boxes_[node].add(boxes_[2 * node + 1]);
    }

    WorkCounts *counts_;
    std::size_t count_ = 0;   // segments covered
    std::size_t leaves_ = 1;  // blocks the tree has room for, a power of two
    std::vector<Extent> boxes_;
    bool ready_ = false;
};

}  // namespace linerepair

#endif
