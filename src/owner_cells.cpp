// The owner cells: every slot filed in slot order at build, each rewrite
// filed again as an extra, and everything filed anew once the extras
// outnumber the slots.
#include "owner_cells.h"

#include "endpoint_keys.h"

namespace linerepair {
namespace {

// Cells at least twice the reach: a reach box then spans at most two
// cells on each axis.
constexpr double cell_per_reach = 2.0;
// Below this many entries the stale ones are not worth a build.
constexpr std::size_t stale_allowance = 1024;

}  // namespace

void OwnerCells::build(const std::vector<Segment> &segments, double tolerance) {
    check_index_range(segments.size());
    const Extent extent = extent_of(segments);
    tolerance_ = tolerance;
    // Points stay inside the extent (cuts and moves land on segments or
    // between ends), and those that rounding puts outside fall in the
    // border cells, as their lookups do.
    const std::size_t slots = 2 * segments.size();
    grid_ = make_grid(extent, cell_per_reach * reach(extent.scale()), slots);
    file_.begin_count(grid_.cell_count());
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        file_.count(grid_.cell_of(slot_point(segments, slot)));
    }
    file_.begin_fill();
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        file_.fill(grid_.cell_of(slot_point(segments, slot)), slot);
    }
    file_.end_fill();
    ready_ = true;
}

void OwnerCells::file(std::uint32_t slot, const Point2d &p, std::size_t slot_count) {
    if (!ready_) {
        return;
    }
    // Stale entries are those beyond one per slot; once they outnumber the
    // live ones, or the extras near their 32-bit links' end, the next
    // search files everything anew.
    const std::size_t entries = file_.built() + file_.extras() + 1;
    if (entries > 2 * slot_count + stale_allowance || entries >= no_item) {
        ready_ = false;
        file_.release();
        return;
    }
    file_.add(grid_.cell_of(p), slot);
}

}  // namespace linerepair
