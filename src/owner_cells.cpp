// The owner cells' build: every slot counted, then filed, in slot order.
#include "owner_cells.h"

#include "endpoint_keys.h"

namespace linerepair {
namespace {

// Cells at least twice the reach: a reach box then spans at most two
// cells on each axis.
constexpr double cell_per_reach = 2.0;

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

}  // namespace linerepair
