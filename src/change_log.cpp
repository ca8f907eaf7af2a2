// The change grid: cells stamped with a clock wherever a segment moved or
// was cut, and the check of a recorded search against the cells within
// its reach.
#include "change_log.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace linerepair {
namespace {

// Beyond this many cells a recorded search is simply repeated: checking
// the stamps would cost about as much as the search.
constexpr std::size_t max_checked_cells = 64;
// A watcher stops listing once more than this share of the cells has been
// stamped: its stage then walks every key anyway.
constexpr std::size_t watched_share = 8;

}  // namespace

double search_reach(double squared_threshold, double scale, double owner_band) {
    const double slack = scale * rounding_slack + slack_floor;
    return std::sqrt(squared_threshold) * (1.0 + rounding_slack) + slack + owner_band;
}

ChangeLog::ChangeLog(const std::vector<Segment> &segments, double squared_threshold, double owner_band,
                     WorkCounts &counts)
    : counts_(&counts) {
    const Extent extent = extent_of(segments);
    band_ = owner_band + extent.scale() * rounding_slack + slack_floor;
    reach_ = search_reach(squared_threshold, extent.scale(), owner_band);
    grid_ = make_grid(extent, std::max(reach_ * cell_over_reach, smallest_useful_cell(segments)),
                      segments.size());
    cell_changed_.assign(grid_.cell_count(), 0);
    block_rows_ = (grid_.rows + block_side - 1) / block_side;
    block_changed_.assign(static_cast<std::size_t>((grid_.columns + block_side - 1) / block_side * block_rows_), 0);
    drop_watches();
    grow(segments.size());
}

void ChangeLog::stamp(const Segment &s) {
    const std::uint64_t now = ++clock_;
    // The first passes stamp most cells and give up listing them early:
    // they keep to the plain marking.
    if (!watches_[0].complete && !watches_[1].complete && !following_) {
        for_each_band_cell(grid_, band_, s, [this, now](std::size_t c) { mark(c, now); });
        return;
    }
    const std::size_t watch_limit = grid_.cell_count() / watched_share + 64;
    for_each_band_cell(grid_, band_, s, [this, now, watch_limit](std::size_t c) {
        for (Watch &w : watches_) {
            if (w.complete && w.listed[c] < w.since) {
                if (w.cells.size() >= watch_limit) {
                    w.complete = false;
                    std::vector<std::uint32_t>().swap(w.cells);
                } else {
                    w.cells.push_back(static_cast<std::uint32_t>(c));
                    w.listed[c] = now;
                }
            }
        }
        if (following_) {
            live_.push_back(static_cast<std::uint32_t>(c));
        }
        mark(c, now);
    });
}

void ChangeLog::drop_watches() {
    for (Watch &w : watches_) {
        w.cells.clear();
        w.listed.assign(grid_.cell_count(), 0);
        w.since = 0;
        w.complete = false;
    }
}

bool ChangeLog::take_stamped(Watcher watcher, std::vector<std::uint32_t> &cells) {
    Watch &w = watches_[static_cast<std::size_t>(watcher)];
    const bool complete = w.complete;
    cells.swap(w.cells);
    w.cells.clear();
    w.since = clock_ + 1;
    w.complete = true;
    return complete;
}

bool ChangeLog::unchanged_since(const Point2d &p, std::uint64_t checked) const {
    if (checked == 0) {
        return false;
    }
    // Nothing stamped since the record.
    if (clock_ < checked) {
        return true;
    }
    const CellBox box = reach_box(grid_, p, reach_);
    const std::int64_t cx_lo = box.x_lo;
    const std::int64_t cx_hi = box.x_hi;
    const std::int64_t cy_lo = box.y_lo;
    const std::int64_t cy_hi = box.y_hi;
    if (box.count() > max_checked_cells) {
        return false;
    }
    // The blocks first: a quiet pass stamps few of them.
    bool quiet = true;
    for (std::int64_t bx = cx_lo / block_side; quiet && bx <= cx_hi / block_side; ++bx) {
        for (std::int64_t by = cy_lo / block_side; by <= cy_hi / block_side; ++by) {
            if (block_changed_[static_cast<std::size_t>(bx * block_rows_ + by)] >= checked) {
                quiet = false;
                break;
            }
        }
    }
    if (quiet) {
        return true;
    }
    for (std::int64_t cy = cy_lo; cy <= cy_hi; ++cy) {
        for (std::int64_t cx = cx_lo; cx <= cx_hi; ++cx) {
            if (cell_changed_[grid_.cell(cx, cy)] >= checked) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace linerepair
