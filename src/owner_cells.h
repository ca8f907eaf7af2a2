// The endpoint slots of the segment list filed by the cell of a grid sized
// by how many endpoints there are, not by how long the segments are, so
// that attachment finds the owners of a dangling end (the segments with an
// end within the owner tolerance of it) in at most two by two small cells,
// however long the segments around it. Kept across passes by the list's
// two writers: a slot rewritten or appended is filed again at once where it
// lies now, and its older entry stays behind, stale, until stale entries
// outnumber live ones and the list drops them all, to file everything anew
// when attachment next asks.
#ifndef LINEREPAIR_OWNER_CELLS_H
#define LINEREPAIR_OWNER_CELLS_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "cell_file.h"
#include "geometry.h"
#include "grid.h"

namespace linerepair {

class OwnerCells {
public:
    explicit OwnerCells(WorkCounts &counts) : counts_(&counts) {}
    bool ready() const { return ready_; }

    // Files every slot of the list; the owners looked for are those with an
    // end within `tolerance` of a point.
    void build(const std::vector<Segment> &segments, double tolerance);
    // The slot now lies at p, in a list of slot_count slots; only while
    // ready().
    void file(std::uint32_t slot, const Point2d &p, std::size_t slot_count) {
        // Stale entries are those beyond one per slot; once they outnumber
        // the live ones, or the extras near their 32-bit links' end, the
        // cells are dropped, to be filed anew when next asked for.
        const std::size_t entries = file_.built() + file_.extras() + 1;
        if (entries > 2 * slot_count + stale_allowance || entries >= no_item) {
            ready_ = false;
            file_.release();
            return;
        }
        file_.add(grid_.cell_of(p), slot);
    }

    // Calls visit(slot) for every entry in the cells within the tolerance of
    // p, which hold every slot that lies that close. Stale entries and
    // repeats come too: the caller tests each slot's current point.
    template <typename Visit>
    void for_each_near(const Point2d &p, Visit &&visit) const {
        const CellBox box = reach_box(grid_, p, reach(std::max(std::fabs(p.x), std::fabs(p.y))));
        for (std::int64_t cx = box.x_lo; cx <= box.x_hi; ++cx) {
            for (std::int64_t cy = box.y_lo; cy <= box.y_hi; ++cy) {
                file_.for_each(grid_.cell(cx, cy), [&](std::uint32_t slot) {
                    ++counts_->owner_entries;
                    visit(slot);
                });
            }
        }
    }

    // For the consistency check: calls visit(slot) for every entry of cell c.
    template <typename Visit>
    void for_each_filed(std::size_t c, Visit &&visit) const {
        file_.for_each(c, visit);
    }
    const Grid &grid() const { return grid_; }

private:
    // Below this many entries the stale ones are not worth a build.
    static constexpr std::size_t stale_allowance = 1024;
    // Twice the tolerance, and the rounding of p -+ reach at magnitude m, so
    // that every point within the tolerance of p lies inside the box.
    double reach(double magnitude) const {
        return 2.0 * tolerance_ + magnitude * rounding_slack + slack_floor;
    }

    WorkCounts *counts_;
    Grid grid_;
    double tolerance_ = 0.0;
    bool ready_ = false;
    CellFile<std::uint32_t> file_;
};

}  // namespace linerepair

#endif
