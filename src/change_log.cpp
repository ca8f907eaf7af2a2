// The change grid: cells stamped with a clock wherever a segment moved or
// was cut, the list of stamped cells the stages take, and the check of a
// recorded search against the cells within its reach.
#include "change_log.h"

#include <algorithm>
#include <cmath>

namespace linerepair {
namespace {

// A watcher's list is given up at its take once it holds more than this
// share of the cells: its stage then walks every key anyway.
constexpr std::size_t watched_share = 8;

}  // namespace

double search_reach(double squared_threshold, double scale, double owner_band) {
    const double slack = scale * rounding_slack + slack_floor;
    return std::sqrt(squared_threshold) * (1.0 + rounding_slack) + slack + owner_band;
}

ChangeLog::ChangeLog(const std::vector<Segment> &segments, double squared_threshold, double owner_band,
                     WorkCounts &counts)
    : counts_(&counts) {
    const SegmentLayout layout = layout_of(segments);
    const double scale = layout.extent.scale();
    band_ = owner_band + scale * rounding_slack + slack_floor;
    reach_ = search_reach(squared_threshold, scale, owner_band);
    grid_ = make_grid(layout.extent, std::max(reach_ * cell_over_reach, layout.smallest_cell), segments.size());
    cell_changed_.assign(grid_.cell_count(), 0);
    grow(segments.size());
}

void ChangeLog::stamp(const Segment &s) {
    const std::uint64_t now = ++clock_;
    for_each_band_cell(grid_, band_, s, [this, now](std::size_t c) {
        // A cell stamped since the latest take is listed already, after
        // every watcher's start.
        if (cell_changed_[c] < listing_since_) {
            stamped_.push_back(static_cast<std::uint32_t>(c));
        }
        cell_changed_[c] = now;
        ++counts_->stamped_cells;
    });
}

bool ChangeLog::take_stamped(Watcher watcher, std::size_t &first) {
    // Lists past the limit are given up; what no complete list holds is
    // dropped.
    const std::size_t limit = grid_.cell_count() / watched_share + 64;
    std::size_t kept = stamped_.size();
    for (Watch &w : watches_) {
        w.complete = w.complete && stamped_.size() - w.from <= limit;
        kept = w.complete ? std::min(kept, w.from) : kept;
    }
    stamped_.erase(stamped_.begin(), stamped_.begin() + static_cast<std::ptrdiff_t>(kept));
    for (Watch &w : watches_) {
        w.from = w.complete ? w.from - kept : 0;
    }
    Watch &taker = watches_[static_cast<int>(watcher)];
    const bool complete = taker.complete;
    first = taker.from;
    listing_since_ = clock_ + 1;
    taker = {stamped_.size(), listing_since_, true};
    return complete;
}

bool ChangeLog::unchanged(const std::vector<std::uint64_t> &records, const Point2d &p,
                          std::uint32_t slot) const {
    if (slot >= records.size() || records[slot] == 0) {
        return false;
    }
    const std::uint64_t checked = records[slot];
    // Nothing stamped since the record.
    if (clock_ < checked) {
        return true;
    }
    // Cells exceed the reach, so the box spans at most three a side.
    const CellBox box = reach_box(grid_, p, reach_);
    for (std::int64_t cx = box.x_lo; cx <= box.x_hi; ++cx) {
        for (std::int64_t cy = box.y_lo; cy <= box.y_hi; ++cy) {
            if (cell_changed_[grid_.cell(cx, cy)] >= checked) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace linerepair
