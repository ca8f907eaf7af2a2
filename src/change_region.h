// What the two stages share across passes: the set-up of the kept buffers
// and the region of change, the cells around those stamped since a stage
// last ran, outside which a stage's walk over the keys has nothing to do.
#ifndef LINEREPAIR_CHANGE_REGION_H
#define LINEREPAIR_CHANGE_REGION_H

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

#include "topology.h"

namespace linerepair {

// A recorded search reads the change-grid cells within its reach of the
// point, which lie within one cell of the point's own: a stamp concerns
// only points filed within this many cells of it.
constexpr std::int64_t stamp_radius = 1;

// Resets what the buffers keep across passes when the change log resets.
void prepare_passes(const std::vector<Segment> &segments, double squared_threshold,
                    TopologyBuffers &b);

// Gathers into b.region.cells, in memory order, the cells around every cell
// stamped since this stage last ran, and the cells of the given slots.
// False when the stage must walk every key instead: the stamps are not all
// listed, the walk is forced, the region is large, or a point has no place
// in the key order.
bool find_changed_region(const std::vector<Segment> &segments, TopologyBuffers &b,
                         ChangeLog::Watcher watcher, const std::vector<std::uint32_t> &slots);

// A stage that unwinds (the progress callback cancels by throwing) has
// taken the cells stamped since it last ran without searching all of
// them; the next stages must not trust what is left of the lists.
class StageGuard {
public:
    explicit StageGuard(ChangeLog &changes) : log_(changes), exceptions_(std::uncaught_exceptions()) {}
    ~StageGuard() {
        if (std::uncaught_exceptions() > exceptions_) {
            log_.drop_watches();
        }
    }
    StageGuard(const StageGuard &) = delete;
    StageGuard &operator=(const StageGuard &) = delete;

private:
    ChangeLog &log_;
    int exceptions_;
};

// Marks cell c for the running stage; false when it was marked already.
inline bool mark_cell(TopologyBuffers::Region &r, std::size_t c) {
    if (r.cell_mark[c] == r.mark) {
        return false;
    }
    r.cell_mark[c] = r.mark;
    return true;
}

// Calls visit(cell) for every cell within stamp_radius of cell c that the
// running stage had not marked yet, and marks it.
template <typename Visit>
void for_each_new_cell_around(const Grid &grid, TopologyBuffers::Region &r, std::size_t c,
                              Visit &&visit) {
    const auto cx = static_cast<std::int64_t>(c) / grid.rows;
    const auto cy = static_cast<std::int64_t>(c) % grid.rows;
    for (std::int64_t x = std::max<std::int64_t>(cx - stamp_radius, 0);
         x <= std::min(cx + stamp_radius, grid.columns - 1); ++x) {
        for (std::int64_t y = std::max<std::int64_t>(cy - stamp_radius, 0);
             y <= std::min(cy + stamp_radius, grid.rows - 1); ++y) {
            if (mark_cell(r, grid.cell(x, y))) {
                visit(grid.cell(x, y));
            }
        }
    }
}

}  // namespace linerepair

#endif
