// Slots filed by cell: a counting pass and a fill pass at build, linked
// extras for the slots filed again since (the old entry blanked), and the
// keys of a cell by a sort of its live entries.
#include "endpoint_cells.h"

#include <algorithm>

namespace linerepair {

void EndpointCells::build(const std::vector<Segment> &segments, EndpointKeys &keys) {
    check_index_range(segments.size());
    pending_.clear();
    file_.begin_count(grid_.cell_count());
    keys.for_each_slot(segments, [&](std::uint32_t, const Point2d &p) { file_.count(grid_.cell_of(p)); });
    file_.begin_fill();
    latest_.resize(2 * segments.size());
    keys.for_each_slot(segments, [&](std::uint32_t slot, const Point2d &p) {
        latest_[slot] = file_.fill(grid_.cell_of(p), {p, slot});
    });
    file_.end_fill();
    cell_keys_.resize(grid_.cell_count());
    ready_ = true;
}

void EndpointCells::record(std::uint32_t slot) {
    if (!ready_) {
        return;
    }
    // Past a quarter of the slots, filing them one by one costs more than
    // filing the whole list again.
    if (pending_.size() > file_.built() / 4 + 1024) {
        ready_ = false;
        std::vector<std::uint32_t>().swap(pending_);
    } else {
        pending_.push_back(slot);
    }
}

void EndpointCells::update(const std::vector<Segment> &segments, const Grid &grid, EndpointKeys &keys) {
    // Stale entries pile up with the extras; beyond as many extras as
    // filed slots, or near the 32-bit positions' end, file everything anew.
    if (!ready_ || file_.extras() + pending_.size() > file_.built() ||
        file_.built() + file_.extras() + pending_.size() >= no_item) {
        grid_ = grid;
        build(segments, keys);
        return;
    }
    latest_.resize(2 * segments.size(), no_item);
    for (const std::uint32_t slot : pending_) {
        const std::uint32_t at = latest_[slot];
        if (at != no_item) {
            file_.at(at).slot = no_item;
        }
        const Point2d p = slot_point(segments, slot);
        latest_[slot] = file_.add(grid_.cell_of(p), {p, slot});
    }
    pending_.clear();
}

void EndpointCells::begin_stage() {
    derived_.start(grid_.cell_count());
    keys_.clear();
    key_slots_.clear();
}

EndpointCells::Range EndpointCells::keys_of(std::size_t c) {
    if (!derived_.take(c)) {
        return cell_keys_[c];
    }
    refs_.clear();
    for_each_filed(c, [this](std::uint32_t slot, const Point2d &p) { refs_.push_back({p, slot}); });
    std::sort(refs_.begin(), refs_.end(), RefLess());
    const auto begin = static_cast<std::uint32_t>(keys_.size());
    for (std::size_t i = 0; i < refs_.size(); ++i) {
        if (i == 0 || !key_equal(refs_[i].point, keys_.back().point)) {
            const auto slot_begin = static_cast<std::uint32_t>(key_slots_.size());
            keys_.push_back({refs_[i].point, refs_[i].slot, slot_begin, 0});
        }
        ++keys_.back().degree;
        key_slots_.push_back(refs_[i].slot);
    }
    cell_keys_[c] = {begin, static_cast<std::uint32_t>(keys_.size())};
    return cell_keys_[c];
}

}  // namespace linerepair
