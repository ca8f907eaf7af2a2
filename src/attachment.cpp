// Attachment of dangling ends: one loop over the dangling ends a key source
// hands it, in key order (every key, or the region of change of
// change_region.h), and for each the owner and target search of the
// index-order scans. The segment index finds owners and targets in a few
// cells; a ring search with a tie window replays the scan's choice.
#include "attachment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace linerepair {
namespace {

// The scan accepts a target when e < sqrt(best e)^2, and that square
// differs from best e by at most a relative 2^-51. So once the smallest e
// has been replayed, only candidates within a hair of it can still win,
// and candidates at four times it or more can at most delay, never change,
// the final choice. The ring search therefore stops once every unvisited
// segment lies at four times the smallest e found (or beyond the
// threshold), and replays all it found in index order.
constexpr double tie_window_factor = 4.0;
// Near zero, four times e is no window at all (and sqrt(e)^2 may underflow
// to zero); the ring search goes on until the bound clears this.
constexpr double tiny_squared_distance = 1e-280;
// Twice owner_tolerance squared: ends whose squared distance is below it
// are the only ones worth the square root of the owner test.
constexpr double owner_squared_prefilter = 2e-12;
// The prefilter's reach, the search reach of every recorded search on the
// index's magnitude, is widened by this relative margin, before and after
// squaring, so that rounding in the box gap never rejects a segment the
// projection would accept.
constexpr double prefilter_margin = 1e-9;

double distance(const Point2d &p, const Point2d &q) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy);
}

// distance(p, q) < owner_tolerance, with the square root taken only for
// the few ends whose squared distance comes anywhere near.
bool near_end(const Point2d &p, const Point2d &q) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    const double squared = dx * dx + dy * dy;
    return squared < owner_squared_prefilter && std::sqrt(squared) < owner_tolerance;
}

// Every dangling end of the keys as the stage found them: the dangling list
// is fixed before the first attachment.
class AllEnds {
public:
    explicit AllEnds(SegmentList &list) : list_(list), keys_(list.keys()) {
        keys_.refresh(list.segments(), list.progress());
    }
    bool next(Point2d &p, std::uint32_t &slot) {
        while (k_ < keys_.points().size()) {
            list_.progress().tick();
            const std::size_t k = k_++;
            if (keys_.degrees()[k] == 1) {
                p = keys_.points()[k];
                slot = keys_.first_slot(k);
                return true;
            }
        }
        return false;
    }
    std::size_t count() const { return keys_.points().size(); }

private:
    SegmentList &list_;
    EndpointKeys &keys_;
    std::size_t k_ = 0;
};

}  // namespace

// The nearest target of owner i for p, as the index-order scan would pick
// it. Cells are visited ring by ring around p until no unvisited segment
// can come within reach of the best squared distance found (or of the
// threshold); the candidates found are then replayed in index order with
// the scan's own acceptance test, so that ties resolve identically.
// near_miss tells whether a segment just beyond the threshold was seen: a
// search that found nothing is settled only without one, because a cut far
// away can move such a segment across the threshold by a rounding.
Attachment::Target Attachment::find_target(const Point2d &p, std::uint32_t owner, const SegmentIndex &index,
                                           bool &near_miss) {
    const std::vector<Segment> &segments = list_.segments();
    const double squared_threshold = list_.squared_threshold();
    seen_.start(segments.size());
    candidates_.clear();
    const Grid &grid = index.grid();
    const std::int64_t pcx = grid.column(p.x);
    const std::int64_t pcy = grid.row(p.y);
    const std::int64_t last_ring = std::max({pcx, grid.columns - 1 - pcx, pcy, grid.rows - 1 - pcy});
    double smallest = std::numeric_limits<double>::infinity();
    const double prefilter_reach = search_reach(squared_threshold, index.magnitude(), 0.0) * (1.0 + prefilter_margin);
    const double prefilter_squared = prefilter_reach * prefilter_reach * (1.0 + prefilter_margin);
    // A target within the threshold is registered where its nearest point
    // to p lies, so cells outside the threshold's box around p (widened by
    // the registration band) can only repeat segments found elsewhere or
    // offer ones that are too far; the rings skip them.
    const double box_reach = prefilter_reach + index.band();
    const CellBox box = reach_box(grid, p, box_reach);
    // The lowest index at squared distance 0 so far. The replay accepts it
    // unless an earlier target already did as well (sqrt(0)^2 is 0, and no
    // e is below 0), so no later index can win and the cells skip them.
    std::uint32_t zero_limit = no_item;

    const auto examine = [&](std::uint32_t j) {
        if (!seen_.take(j)) {
            return;
        }
        if (j == owner) {
            return;
        }
        // A segment whose bounding box lies beyond the threshold cannot
        // give e <= the squared threshold; the margin absorbs rounding.
        const Segment &s = segments[j];
        const double gap_x = std::max({std::min(s.first.x, s.second.x) - p.x,
                                       p.x - std::max(s.first.x, s.second.x), 0.0});
        const double gap_y = std::max({std::min(s.first.y, s.second.y) - p.y,
                                       p.y - std::max(s.first.y, s.second.y), 0.0});
        if (gap_x * gap_x + gap_y * gap_y > prefilter_squared) {
            return;
        }
        Projection projection;
        if (!project_onto_target(p, s, projection)) {
            return;
        }
        const double e = projection.squared_distance;
        if (e <= squared_threshold) {
            candidates_.push_back({j, e, projection.parameter, projection.point});
            smallest = std::min(smallest, e);
            if (e == 0.0) {
                zero_limit = std::min(zero_limit, j);
            }
        } else if (e <= prefilter_squared) {
            near_miss = true;
        }
    };

    for (std::int64_t ring = 0; ring <= last_ring; ++ring) {
        const std::int64_t x_lo = pcx - ring;
        const std::int64_t x_hi = pcx + ring;
        const std::int64_t y_lo = pcy - ring;
        const std::int64_t y_hi = pcy + ring;
        for (std::int64_t cy = std::max(y_lo, box.y_lo); cy <= std::min(y_hi, box.y_hi); ++cy) {
            const bool edge_row = cy == y_lo || cy == y_hi;
            const std::int64_t step = edge_row ? 1 : x_hi - x_lo;
            for (std::int64_t cx = x_lo; cx <= x_hi; cx += std::max<std::int64_t>(step, 1)) {
                if (cx >= box.x_lo && cx <= box.x_hi) {
                    index.for_each_in_cell(grid.cell(cx, cy), zero_limit, examine);
                }
            }
        }
        const double bound = index.squared_lower_bound(p, pcx, pcy, ring);
        if (bound > squared_threshold) {
            break;
        }
        if (candidates_.size() > 0 &&
            bound >= std::max(tie_window_factor * smallest, tiny_squared_distance)) {
            break;
        }
    }

    Target found;
    if (candidates_.empty()) {
        return found;
    }
    std::sort(candidates_.begin(), candidates_.end(),
              [](const Candidate &x, const Candidate &y) { return x.index < y.index; });
    double best_distance = std::numeric_limits<double>::max();
    for (const Candidate &c : candidates_) {
        // The square of the stored root, not e itself, settles ties: a
        // later target at the same e wins only when sqrt(e)^2 > e.
        const double e = c.squared_distance;
        if (e <= squared_threshold && e < best_distance * best_distance) {
            best_distance = std::sqrt(e);
            found.index = c.index;
            found.parameter = c.parameter;
            found.projection = c.projection;
        }
    }
    return found;
}

// Attaches the dangling point p, which only `slot` held when the stage
// began, as the index-order scans would. Returns true when the attachment
// moved an end or split a segment.
bool Attachment::attach_point(const Point2d &p, std::uint32_t slot) {
    if (list_.changes().dangling_unchanged(p, slot)) {
        return false;
    }
    const SegmentIndex &index = list_.index();
    const std::vector<Segment> &segments = list_.segments();
    ++list_.counts().searches;
    // Owners have an end within owner_tolerance of p, so the band
    // registers them in p's own cell. Their order is the index order of
    // the scan.
    owners_.clear();
    index.for_each_in_cell(index.grid().cell_of(p), no_item, [&](std::uint32_t i) {
        if (near_end(p, segments[i].first) || near_end(p, segments[i].second)) {
            owners_.push_back(i);
        }
    });
    std::sort(owners_.begin(), owners_.end());
    owners_.erase(std::unique(owners_.begin(), owners_.end()), owners_.end());

    bool effect = false;
    bool found_any = false;
    bool near_miss = false;
    for (const std::uint32_t i : owners_) {
        const Target found = find_target(p, i, index, near_miss);
        if (found.index == no_item) {
            continue;
        }
        found_any = true;
        const bool first_end = distance(p, segments[i].first) < owner_tolerance;
        const Point2d end = first_end ? segments[i].first : segments[i].second;
        const Point2d q = found.projection;
        const bool moved = end.x != q.x || end.y != q.y;
        const bool split = split_low < found.parameter && found.parameter < split_high;
        if (split) {
            list_.split(found.index, q);
        }
        // A projection equal to the end but for the sign of a zero is no
        // move, yet the end takes its bits.
        if (!same_bits(end.x, q.x) || !same_bits(end.y, q.y)) {
            list_.move_ends(i, first_end ? &q : nullptr, first_end ? nullptr : &q);
        }
        // An attachment that moves nothing and splits nothing would be
        // repeated in every later pass; it is not a change.
        effect = moved || split;
        break;
    }
    // The dangling list is fixed for the stage; when an earlier point's
    // attachment already moved this slot, the search was for a point the
    // slot no longer holds, and records nothing. A target that was found
    // but changed nothing is searched again: a cut elsewhere on it can
    // bring its parameter into the split window.
    const bool still_there = key_equal(slot_point(list_.segments(), slot), p);
    const bool settled = !found_any && !near_miss && still_there;
    list_.changes().record_dangling(slot, settled);
    if (!settled) {
        unsettled_.push_back(slot);
    }
    return effect;
}

bool Attachment::run() {
    // A NaN or negative squared threshold accepts no target.
    if (list_.size() == 0 || !(list_.squared_threshold() >= 0.0)) {
        return false;
    }
    const StageGuard guard(list_.changes());
    last_unsettled_.swap(unsettled_);
    unsettled_.clear();
    if (region_.open(list_, ChangeLog::Watcher::attachment, last_unsettled_)) {
        RegionEnds ends(list_, region_);
        return attach(ends);
    }
    AllEnds ends(list_);
    return attach(ends);
}

template <typename Ends>
bool Attachment::attach(Ends &ends) {
    bool changed = false;
    Point2d p;
    std::uint32_t slot;
    while (ends.next(p, slot)) {
        if (attach_point(p, slot)) {
            changed = true;
        }
    }
    list_.counts().walked_keys += ends.count();
    return changed;
}

}  // namespace linerepair
