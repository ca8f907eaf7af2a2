// Slots filed by cell: a counting pass and a fill pass at build, linked
// extras for the slots filed again since, and the keys of a cell by a sort
// of its live entries.
#include "endpoint_cells.h"

#include <algorithm>

namespace linerepair {

void EndpointCells::build(const std::vector<Segment> &segments, EndpointKeys &keys) {
    check_index_range(segments.size());
    pending_.clear();
    start_.assign(grid_.cell_count() + 1, 0);
    keys.for_each_slot(segments, [&](std::uint32_t, const Point2d &p) { ++start_[grid_.cell_of(p) + 1]; });
    for (std::size_t c = 0; c < grid_.cell_count(); ++c) {
        start_[c + 1] += start_[c];
    }
    items_.resize(2 * segments.size());
    latest_.resize(2 * segments.size());
    // head_ serves as the fill cursor, then as the empty extra lists.
    head_.assign(start_.begin(), start_.end() - 1);
    keys.for_each_slot(segments, [&](std::uint32_t slot, const Point2d &p) {
        const std::uint32_t at = head_[grid_.cell_of(p)]++;
        items_[at] = {p, slot};
        latest_[slot] = at;
    });
    head_.assign(grid_.cell_count(), no_item);
    extras_.clear();
    cell_keys_.resize(grid_.cell_count());
    ready_ = true;
}

void EndpointCells::record(std::uint32_t slot) {
    if (!ready_) {
        return;
    }
    // Past a quarter of the slots, filing them one by one costs more than
    // filing the whole list again.
    if (pending_.size() > items_.size() / 4 + 1024) {
        ready_ = false;
        std::vector<std::uint32_t>().swap(pending_);
    } else {
        pending_.push_back(slot);
    }
}

void EndpointCells::update(const std::vector<Segment> &segments, const Grid &grid, EndpointKeys &keys) {
    // Stale entries pile up with the extras; beyond as many extras as
    // filed slots, or near the 32-bit positions' end, file everything anew.
    if (!ready_ || extras_.size() + pending_.size() > items_.size() ||
        items_.size() + extras_.size() + pending_.size() >= no_item) {
        grid_ = grid;
        build(segments, keys);
        return;
    }
    latest_.resize(2 * segments.size(), no_item);
    for (const std::uint32_t slot : pending_) {
        const std::uint32_t at = latest_[slot];
        if (at != no_item) {
            (at < items_.size() ? items_[at] : extras_[at - items_.size()].entry).slot = no_item;
        }
        const Point2d p = slot_point(segments, slot);
        const std::size_t c = grid_.cell_of(p);
        extras_.push_back({{p, slot}, head_[c]});
        head_[c] = static_cast<std::uint32_t>(extras_.size() - 1);
        latest_[slot] = static_cast<std::uint32_t>(items_.size() + extras_.size() - 1);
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
