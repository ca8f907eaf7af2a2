// Slots filed by cell in doubly linked lists, one per cell, and the keys of
// a cell by a sort of its slots.
#include "endpoint_cells.h"

#include <algorithm>

namespace linerepair {

void EndpointCells::file(std::uint32_t slot, const Point2d &p) {
    const std::size_t c = grid_.cell_of(p);
    filed_[slot] = {p, head_[c], no_item};
    if (head_[c] != no_item) {
        filed_[head_[c]].prev = slot;
    }
    head_[c] = slot;
}

void EndpointCells::unfile(std::uint32_t slot) {
    const Filed f = filed_[slot];
    if (f.prev == unfiled) {
        return;
    }
    (f.prev == no_item ? head_[grid_.cell_of(f.point)] : filed_[f.prev].next) = f.next;
    if (f.next != no_item) {
        filed_[f.next].prev = f.prev;
    }
    filed_[slot].prev = unfiled;
}

void EndpointCells::build(const std::vector<Segment> &segments, EndpointKeys &keys) {
    check_index_range(segments.size());
    pending_.clear();
    head_.assign(grid_.cell_count(), no_item);
    filed_.resize(2 * segments.size());
    keys.for_each_slot(segments, [this](std::uint32_t slot, const Point2d &p) { file(slot, p); });
    cell_keys_.resize(grid_.cell_count());
    ready_ = true;
}

void EndpointCells::record(std::uint32_t slot) {
    if (!ready_) {
        return;
    }
    // Past a quarter of the slots, filing them one by one costs more than
    // filing the whole list again.
    if (pending_.size() > filed_.size() / 4 + 1024) {
        ready_ = false;
        std::vector<std::uint32_t>().swap(pending_);
    } else {
        pending_.push_back(slot);
    }
}

void EndpointCells::update(const std::vector<Segment> &segments, const Grid &grid, EndpointKeys &keys) {
    if (!ready_) {
        grid_ = grid;
        build(segments, keys);
        return;
    }
    filed_.resize(2 * segments.size(), {{0.0, 0.0}, no_item, unfiled});
    for (const std::uint32_t slot : pending_) {
        unfile(slot);
        file(slot, slot_point(segments, slot));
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
    for (std::uint32_t s = head_[c]; s != no_item; s = filed_[s].next) {
        refs_.push_back({filed_[s].point, s});
    }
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
