// The buffers' set-up for a stage and the region of change: the listed
// stamps, widened by a cell, and the filed slots brought up to date.
#include "change_region.h"

namespace linerepair {
namespace {

// The automatic walk keeps to the region of change while it holds at most
// this share of the cells; beyond, walking every key costs no more.
constexpr std::size_t region_share = 3;

}  // namespace

// The change log, the segment index and the filed slots are kept across
// passes on the promise that every change went through them; when the log
// resets (new threshold, list changed elsewhere), that promise is void for
// all of them.
void prepare_passes(const std::vector<Segment> &segments, double squared_threshold,
                    TopologyBuffers &b) {
    if (b.changes.prepare(segments, squared_threshold, owner_band, b.keys.tracks(segments.size()))) {
        b.index.reset();
        b.cells.reset();
    }
}

bool find_changed_region(const std::vector<Segment> &segments, TopologyBuffers &b,
                         ChangeLog::Watcher watcher, const std::vector<std::uint32_t> &slots) {
    TopologyBuffers::Region &r = b.region;
    const bool complete = b.changes.take_stamped(watcher, r.stamped);
    if (b.walk == TopologyBuffers::Walk::every_key || !complete) {
        return false;
    }
    const Grid &grid = b.changes.grid();
    const bool automatic = b.walk == TopologyBuffers::Walk::automatic;
    if (automatic && r.stamped.size() * region_share > grid.cell_count()) {
        return false;
    }
    // Filing every slot costs more than a walk over keys that need no
    // sorting again, and a list that settles soon never repays it.
    if (automatic && !b.cells.ready() && !b.keys.has_rewritten() && b.keys.tracks(segments.size())) {
        return false;
    }
    if (!(b.cells.ready() ? b.cells.update(segments, b.keys) : b.cells.build(segments, grid, b.keys))) {
        return false;
    }
    if (r.cell_mark.size() != grid.cell_count()) {
        r.cell_mark.assign(grid.cell_count(), 0);
        r.mark = 0;
    }
    if (++r.mark == 0) {
        std::fill(r.cell_mark.begin(), r.cell_mark.end(), 0);
        r.mark = 1;
    }
    r.cells.clear();
    const auto add = [&r](std::size_t c) { r.cells.push_back(static_cast<std::uint32_t>(c)); };
    for (const std::uint32_t c : r.stamped) {
        for_each_new_cell_around(grid, r, c, add);
    }
    for (const std::uint32_t slot : slots) {
        const Point2d p = slot_point(segments, slot);
        const std::size_t c = grid.cell(grid.column(p.x), grid.row(p.y));
        if (mark_cell(r, c)) {
            add(c);
        }
    }
    if (automatic && r.cells.size() * region_share > grid.cell_count()) {
        return false;
    }
    // Cells in the order of their memory.
    std::sort(r.cells.begin(), r.cells.end());
    return true;
}

}  // namespace linerepair
