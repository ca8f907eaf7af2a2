// The two writers of the segment list: each change reaches the change log,
// the keys, the filed cells, the index, the owner cells and the box tree
// here, and nowhere else.
#include "segment_list.h"

#include <utility>

namespace linerepair {

SegmentList::SegmentList(std::vector<Segment> segments, double squared_threshold, Progress &progress,
                         Probe *probe, std::vector<std::uint32_t> *split_targets, const Parallelism &parallel)
    : segments_(std::move(segments)),
      squared_threshold_(squared_threshold),
      progress_(&progress),
      parallel_(parallel),
      probe_(probe != nullptr ? probe : &own_probe_),
      split_targets_(split_targets),
      changes_(segments_, squared_threshold, owner_band, probe_->counts),
      index_(probe_->counts),
      owner_cells_(probe_->counts),
      boxes_(probe_->counts) {
    check_index_range(segments_.size());
}

const SegmentIndex &SegmentList::index() {
    if (!index_.ready()) {
        index_.build(segments_, owner_band, *progress_);
    }
    return index_;
}

const OwnerCells &SegmentList::owner_cells() {
    if (!owner_cells_.ready()) {
        owner_cells_.build(segments_, owner_tolerance);
    }
    return owner_cells_;
}

const BoxTree &SegmentList::boxes() {
    if (!boxes_.ready()) {
        boxes_.build(segments_);
    }
    return boxes_;
}

void SegmentList::rewritten(std::uint32_t slot) {
    keys_.record_rewritten(slot);
    cells_.record(slot);
    if (owner_cells_.ready()) {
        owner_cells_.file(slot, slot_point(segments_, slot), 2 * segments_.size());
    }
}

void SegmentList::move_ends(std::uint32_t i, const Point2d *first, const Point2d *second) {
    changes_.stamp(segments_[i]);
    if (first != nullptr) {
        segments_[i].first = *first;
        rewritten(2 * i);
    }
    if (second != nullptr) {
        segments_[i].second = *second;
        rewritten(2 * i + 1);
    }
    changes_.stamp(segments_[i]);
    if (index_.ready()) {
        index_.add(segments_, i);
    }
    if (boxes_.ready()) {
        boxes_.grow(segments_[i], i);
    }
}

std::uint32_t SegmentList::split(std::uint32_t target, const Point2d &at) {
    check_index_range(segments_.size() + 1);
    const Segment piece{at, segments_[target].second};
    // The two pieces cover the target as before: what changed is the new
    // end at the cut, and which segment owns the far end.
    changes_.stamp({piece.first, piece.first});
    changes_.stamp({piece.second, piece.second});
    if (split_targets_ != nullptr) {
        split_targets_->push_back(target);
    }
    segments_.push_back(piece);
    segments_[target].second = at;
    const auto p = static_cast<std::uint32_t>(segments_.size() - 1);
    changes_.grow(segments_.size());
    if (index_.ready()) {
        index_.split(segments_, target, p);
    }
    if (boxes_.ready()) {
        boxes_.update(segments_, target);
        boxes_.update(segments_, p);
    }
    for (const std::uint32_t slot : {2 * target + 1, 2 * p, 2 * p + 1}) {
        rewritten(slot);
    }
    keys_.track(segments_.size());
    return p;
}

}  // namespace linerepair
