// The region of change: the listed stamps widened by a cell, the filed
// slots brought up to date, and the keys of the region in key order.
#include "change_region.h"

namespace linerepair {
namespace {

// The automatic walk keeps to the region of change while it holds at most
// this share of the cells; beyond, walking every key costs no more.
constexpr std::size_t region_share = 3;

}  // namespace

bool ChangeRegion::open(SegmentList &list, ChangeLog::Watcher watcher, const std::vector<std::uint32_t> &slots) {
    const bool complete = list.changes().take_stamped(watcher, stamped_);
    if (list.walk() == Walk::every_key || !complete) {
        return false;
    }
    const Grid &grid = list.changes().grid();
    const bool automatic = list.walk() == Walk::automatic;
    if (automatic && stamped_.size() * region_share > grid.cell_count()) {
        return false;
    }
    EndpointKeys &keys = list.keys();
    EndpointCells &filed = list.cells();
    // Filing every slot costs more than a walk over keys that need no
    // sorting again, and a list that settles soon never repays it.
    if (automatic && !filed.ready() && !keys.has_rewritten() && keys.tracks(list.size())) {
        return false;
    }
    if (filed.ready()) {
        filed.update(list.segments(), keys);
    } else {
        filed.build(list.segments(), grid, keys);
    }
    taken_.start(grid.cell_count());
    cells_.clear();
    const auto add = [this](std::size_t c) { cells_.push_back(static_cast<std::uint32_t>(c)); };
    for (const std::uint32_t c : stamped_) {
        for_each_new_cell_around(grid, c, add);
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
        const EndpointCells::Range keys = cells_.keys_of(c);
        for (std::uint32_t k = keys.begin; k < keys.end; ++k) {
            seeds_.push_back(k);
        }
    }
    // Keys of different cells are different points, so this is strict.
    std::sort(seeds_.begin(), seeds_.end(), [this](std::uint32_t a, std::uint32_t c) {
        return key_less(cells_.key(a).point, cells_.key(c).point);
    });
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
    std::sort(members.begin(), members.end(), [this](std::uint32_t a, std::uint32_t c) {
        return key_less(cells_.key(a).point, cells_.key(c).point);
    });
}

RegionEnds::RegionEnds(SegmentList &list, ChangeRegion &region) : list_(list), region_(region) {
    list_.cells().begin_stage();
    for (const std::uint32_t c : region_.cells()) {
        enqueue(c, nullptr);
    }
    list_.changes().follow_stamps(true);
}

void RegionEnds::enqueue(std::size_t c, const Point2d *from) {
    EndpointCells &cells = list_.cells();
    const EndpointCells::Range keys = cells.keys_of(c);
    queued_.resize(cells.key_count(), 0);
    const auto after = [&cells](std::uint32_t x, std::uint32_t y) {
        return key_less(cells.key(y).point, cells.key(x).point);
    };
    for (std::uint32_t k = keys.begin; k < keys.end; ++k) {
        const EndpointCells::Key &key = cells.key(k);
        if (key.degree == 1 && queued_[k] == 0 && (from == nullptr || key_less(*from, key.point))) {
            queued_[k] = 1;
            heap_.push_back(k);
            std::push_heap(heap_.begin(), heap_.end(), after);
        }
    }
}

bool RegionEnds::next(Point2d &p, std::uint32_t &slot) {
    EndpointCells &cells = list_.cells();
    if (started_) {
        const std::vector<std::uint32_t> &live = list_.changes().live_stamps();
        for (; followed_ < live.size(); ++followed_) {
            region_.for_each_new_cell_around(list_.changes().grid(), live[followed_],
                                             [this](std::size_t c) { enqueue(c, &last_); });
        }
    }
    if (heap_.empty()) {
        return false;
    }
    const auto after = [&cells](std::uint32_t x, std::uint32_t y) {
        return key_less(cells.key(y).point, cells.key(x).point);
    };
    std::pop_heap(heap_.begin(), heap_.end(), after);
    const EndpointCells::Key key = cells.key(heap_.back());
    heap_.pop_back();
    list_.progress().tick();
    started_ = true;
    last_ = key.point;
    p = key.point;
    slot = key.first_slot;
    return true;
}

}  // namespace linerepair
