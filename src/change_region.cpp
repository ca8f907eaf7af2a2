// The region of change: the listed stamps widened by a cell, the filed
// slots brought up to date, and the keys of the region in key order.
#include "change_region.h"

#include <numeric>

namespace linerepair {
namespace {

// The automatic walk keeps to the region of change while it holds at most
// this share of the cells; beyond, walking every key costs no more.
constexpr std::size_t region_share = 3;

}  // namespace

bool ChangeRegion::open(SegmentList &list, ChangeLog::Watcher watcher, const std::vector<std::uint32_t> &slots) {
    std::size_t first = 0;
    const bool complete = list.changes().take_stamped(watcher, first);
    if (list.walk() == Walk::every_key || !complete) {
        return false;
    }
    const std::vector<std::uint32_t> &stamped = list.changes().stamped();
    const Grid &grid = list.changes().grid();
    const bool automatic = list.walk() == Walk::automatic;
    if (automatic && (stamped.size() - first) * region_share > grid.cell_count()) {
        return false;
    }
    EndpointKeys &keys = list.keys();
    EndpointCells &filed = list.cells();
    // Filing every slot costs more than a walk over keys that need no
    // sorting again, and a list that settles soon never repays it.
    if (automatic && !filed.ready() && !keys.has_rewritten() && keys.tracks(list.size())) {
        return false;
    }
    filed.update(list.segments(), grid, keys);
    taken_.start(grid.cell_count());
    cells_.clear();
    const auto add = [this](std::size_t c) { cells_.push_back(static_cast<std::uint32_t>(c)); };
    for (std::size_t i = first; i < stamped.size(); ++i) {
        for_each_new_cell_around(grid, stamped[i], add);
    }
    for (const std::uint32_t slot : slots) {
        const std::size_t c = grid.cell_of(slot_point(list.segments(), slot));
        if (taken_.take(c)) {
            add(c);
        }
    }
    if (automatic && cells_.size() * region_share > grid.cell_count()) {
        return false;
    }
    // Cells in the order of their memory.
    std::sort(cells_.begin(), cells_.end());
    ++list.counts().region_walks;
    return true;
}

RegionSeeds::RegionSeeds(SegmentList &list, const ChangeRegion &region)
    : cells_(list.cells()), reach_(list.changes().reach()) {
    cells_.begin_stage();
    for (const std::uint32_t c : region.cells()) {
        cells_.keys_of(c);
    }
    // The keys derived so far are those of the region's cells.
    seeds_.resize(cells_.key_count());
    std::iota(seeds_.begin(), seeds_.end(), 0u);
    std::sort(seeds_.begin(), seeds_.end(), cells_.key_order());
}

void RegionSeeds::gather(const Point2d &p, double squared_threshold, std::vector<std::uint32_t> &members) {
    // The log's reach covers a cluster's members on each axis.
    const Grid &grid = cells_.grid();
    const CellBox box = reach_box(grid, p, reach_);
    for (std::int64_t cx = box.x_lo; cx <= box.x_hi; ++cx) {
        for (std::int64_t cy = box.y_lo; cy <= box.y_hi; ++cy) {
            const EndpointCells::Range keys = cells_.keys_of(grid.cell(cx, cy));
            for (std::uint32_t q = keys.begin; q < keys.end; ++q) {
                const double dx = cells_.key(q).point.x - p.x;
                const double dy = cells_.key(q).point.y - p.y;
                if (dx * dx + dy * dy <= squared_threshold) {
                    members.push_back(q);
                }
            }
        }
    }
    std::sort(members.begin(), members.end(), cells_.key_order());
}

RegionEnds::RegionEnds(SegmentList &list, ChangeRegion &region)
    : list_(list), region_(region), heap_(After{&list.cells()}), followed_(list.changes().stamped().size()) {
    list_.cells().begin_stage();
    for (const std::uint32_t c : region_.cells()) {
        enqueue(c);
    }
}

void RegionEnds::enqueue(std::size_t c) {
    // A cell is taken once per stage, so each key comes here once.
    EndpointCells &cells = list_.cells();
    const EndpointCells::Range keys = cells.keys_of(c);
    for (std::uint32_t k = keys.begin; k < keys.end; ++k) {
        if (cells.key(k).degree == 1 && key_less(last_, cells.key(k).point)) {
            heap_.push(k);
        }
    }
}

bool RegionEnds::next(Point2d &p, std::uint32_t &slot) {
    const std::vector<std::uint32_t> &stamped = list_.changes().stamped();
    for (; followed_ < stamped.size(); ++followed_) {
        region_.for_each_new_cell_around(list_.changes().grid(), stamped[followed_],
                                         [this](std::size_t c) { enqueue(c); });
    }
    if (heap_.empty()) {
        return false;
    }
    const EndpointCells::Key &key = list_.cells().key(heap_.top());
    heap_.pop();
    list_.progress().tick();
    p = last_ = key.point;
    slot = key.first_slot;
    return true;
}

}  // namespace linerepair
