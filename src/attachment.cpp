// Attachment of dangling ends to the nearest segment: the segment index
// finds owners and targets in a few cells, a ring search with a tie window
// replays the index-order scan, and a pass after the first may keep to the
// dangling ends of the region of change.
#include <algorithm>
#include <cmath>
#include <limits>

#include "change_region.h"
#include "progress.h"
#include "topology.h"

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
// The prefilter's reach is widened by this relative margin, before and
// after squaring, so that rounding in the box gap never rejects a segment
// the projection would accept.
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

}  // namespace

namespace {

// Where the dangling end goes: the target's index (no_item for none), the
// parameter along it and the projected point.
struct Attachment {
    std::uint32_t target = no_item;
    double parameter = 0.0;
    Point2d projection{0.0, 0.0};
};

// The nearest target of owner i for p, as the index-order scan would pick
// it. Cells are visited ring by ring around p until no unvisited segment
// can come within reach of the best squared distance found (or of the
// threshold); the candidates found are then replayed in index order with
// the scan's own acceptance test, so that ties resolve identically.
// near_miss tells whether a segment just beyond the threshold was seen: a
// search that found nothing is settled only without one, because a cut far
// away can move such a segment across the threshold by a rounding.
Attachment find_target(const Point2d &p, std::uint32_t owner, const std::vector<Segment> &segments,
                       double squared_threshold, const SegmentIndex &index,
                       TopologyBuffers::Attachment &a, WorkCounts &work, bool &near_miss) {
    if (++a.stamp == 0) {
        std::fill(a.seen.begin(), a.seen.end(), 0);
        a.stamp = 1;
    }
    a.candidates.clear();
    const Grid &grid = index.grid();
    const std::int64_t pcx = grid.column(p.x);
    const std::int64_t pcy = grid.row(p.y);
    const std::int64_t last_ring = std::max({pcx, grid.columns - 1 - pcx, pcy, grid.rows - 1 - pcy});
    double smallest = std::numeric_limits<double>::infinity();
    const double prefilter_reach = std::sqrt(squared_threshold) * (1.0 + prefilter_margin) + index.slack();
    const double prefilter_squared = prefilter_reach * prefilter_reach * (1.0 + prefilter_margin);
    // A target within the threshold is registered where its nearest point
    // to p lies, so cells outside the threshold's box around p (widened by
    // the registration band) can only repeat segments found elsewhere or
    // offer ones that are too far; the rings skip them.
    const double box_reach = prefilter_reach + index.band();
    const std::int64_t box_x_lo = grid.column(p.x - box_reach);
    const std::int64_t box_x_hi = grid.column(p.x + box_reach);
    const std::int64_t box_y_lo = grid.row(p.y - box_reach);
    const std::int64_t box_y_hi = grid.row(p.y + box_reach);
    // The lowest index at squared distance 0 so far. The replay accepts it
    // unless an earlier target already did as well (sqrt(0)^2 is 0, and no
    // e is below 0), so no later index can win and the cells skip them.
    std::uint32_t zero_limit = no_item;

    const auto examine = [&](std::uint32_t j) {
        if (a.seen[j] == a.stamp) {
            return;
        }
        a.seen[j] = a.stamp;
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
            a.candidates.push_back({j, e, projection.parameter, projection.point});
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
        for (std::int64_t cy = std::max(y_lo, box_y_lo); cy <= std::min(y_hi, box_y_hi); ++cy) {
            const bool edge_row = cy == y_lo || cy == y_hi;
            const std::int64_t step = edge_row ? 1 : x_hi - x_lo;
            for (std::int64_t cx = x_lo; cx <= x_hi; cx += std::max<std::int64_t>(step, 1)) {
                if (cx >= box_x_lo && cx <= box_x_hi) {
                    index.for_each_in_cell(grid.cell(cx, cy), zero_limit, examine, work);
                }
            }
        }
        const double bound = index.squared_lower_bound(p, pcx, pcy, ring);
        if (bound > squared_threshold) {
            break;
        }
        if (a.candidates.size() > 0 &&
            bound >= std::max(tie_window_factor * smallest, tiny_squared_distance)) {
            break;
        }
    }

    Attachment found;
    if (a.candidates.empty()) {
        return found;
    }
    std::sort(a.candidates.begin(), a.candidates.end(),
              [](const TopologyBuffers::Attachment::Candidate &x,
                 const TopologyBuffers::Attachment::Candidate &y) { return x.index < y.index; });
    double best_distance = std::numeric_limits<double>::max();
    for (const TopologyBuffers::Attachment::Candidate &c : a.candidates) {
        // The square of the stored root, not e itself, settles ties: a
        // later target at the same e wins only when sqrt(e)^2 > e.
        const double e = c.squared_distance;
        if (e <= squared_threshold && e < best_distance * best_distance) {
            best_distance = std::sqrt(e);
            found.target = c.index;
            found.parameter = c.parameter;
            found.projection = c.projection;
        }
    }
    return found;
}

}  // namespace

bool attach_dangling_ends(std::vector<Segment> &segments, double squared_threshold) {
    TopologyBuffers buffers;
    return attach_dangling_ends(segments, squared_threshold, buffers);
}

namespace {

// Attaches the dangling point p, which only `slot` held when the stage
// began, as the index-order scans would. Returns true when the attachment
// moved an end or split a segment.
bool attach_point(const Point2d &p, std::uint32_t slot, std::vector<Segment> &segments,
                  double squared_threshold, TopologyBuffers &b,
                  std::vector<std::uint32_t> *split_targets) {
    if (b.changes.dangling_unchanged(p, slot)) {
        return false;
    }
    // Built at the first search: a list without dangling ends (copies of
    // one segment) or whose ends are all settled needs no index.
    SegmentIndex &index = b.index;
    TopologyBuffers::Attachment &a = b.attachment;
    if (!index.ready()) {
        index.build(segments, owner_band, b.work, b.progress);
    }
    bool effect = false;
    bool found_any = false;
    bool near_miss = false;
    ++b.work.searches;
    const Grid &grid = index.grid();
    // Owners have an end within owner_tolerance of p, so the band
    // registers them in p's own cell. Their order is the index order
    // of the scan.
    a.owners.clear();
    index.for_each_in_cell(grid.cell(grid.column(p.x), grid.row(p.y)), no_item, [&](std::uint32_t i) {
        if (near_end(p, segments[i].first) || near_end(p, segments[i].second)) {
            a.owners.push_back(i);
        }
    }, b.work);
    std::sort(a.owners.begin(), a.owners.end());
    a.owners.erase(std::unique(a.owners.begin(), a.owners.end()), a.owners.end());

    for (const std::uint32_t i : a.owners) {
        const Attachment found =
            find_target(p, i, segments, squared_threshold, index, a, b.work, near_miss);
        if (found.target == no_item) {
            continue;
        }
        found_any = true;
        const bool first_end = distance(p, segments[i].first) < owner_tolerance;
        Point2d &end = first_end ? segments[i].first : segments[i].second;
        const bool moved = end.x != found.projection.x || end.y != found.projection.y;
        const bool split = split_low < found.parameter && found.parameter < split_high;
        if (moved) {
            b.changes.stamp(segments[i], b.work);  // old position
        }
        end = found.projection;
        if (split) {
            check_index_range(segments.size() + 1);
            const Segment piece{found.projection, segments[found.target].second};
            // The two pieces cover the target as before: what changed
            // is the new end at the cut, and which segment owns the
            // far end.
            b.changes.stamp({piece.first, piece.first}, b.work);
            b.changes.stamp({piece.second, piece.second}, b.work);
            if (split_targets != nullptr) {
                split_targets->push_back(found.target);
            }
            segments.push_back(piece);
            segments[found.target].second = found.projection;
            const auto piece_index = static_cast<std::uint32_t>(segments.size() - 1);
            a.seen.push_back(0);
            b.changes.grow(segments.size());
            index.split(segments, found.target, piece_index, b.work);
            b.rewritten(2 * found.target + 1);
            b.rewritten(2 * piece_index);
            b.rewritten(2 * piece_index + 1);
        }
        if (moved) {
            b.changes.stamp(segments[i], b.work);  // new position
            index.add(segments, i, b.work);
            b.rewritten(first_end ? 2 * i : 2 * i + 1);
        }
        // An attachment that moves nothing and splits nothing would be
        // repeated in every later pass; it is not a change.
        effect = moved || split;
        break;
    }
    // The dangling list is fixed for the stage; when an earlier point's
    // attachment already moved this slot, the search was for a point
    // the slot no longer holds, and records nothing. A target that was
    // found but changed nothing is searched again: a cut elsewhere on
    // it can bring its parameter into the split window.
    const bool still_there = key_equal(slot_point(segments, slot), p);
    const bool settled = !found_any && !near_miss && still_there;
    b.changes.record_dangling(slot, settled);
    if (!settled) {
        b.region.unsettled.push_back(slot);
    }
    return effect;
}

// Stops following the change log's stamps however the stage ends.
struct FollowedStamps {
    explicit FollowedStamps(ChangeLog &changes) : log(changes) { log.follow_stamps(true); }
    ~FollowedStamps() { log.follow_stamps(false); }
    FollowedStamps(const FollowedStamps &) = delete;
    FollowedStamps &operator=(const FollowedStamps &) = delete;
    ChangeLog &log;
};

// Attachment that looks only at the dangling ends of the region of change.
// Outside it, and but for the ends left unsettled, every dangling end found
// nothing when last searched and has nothing new within reach. An
// attachment made in the stage can bring something within reach of an end
// outside the region that comes later in key order, which the full walk
// would then search again: the region grows with the stage's own stamps.
// The cells keep the stage's first state throughout (the rewrites wait
// for the next update), so the ends it adds are those of the fixed list.
void attach_in_region(std::vector<Segment> &segments, double squared_threshold, TopologyBuffers &b,
                      std::vector<std::uint32_t> *split_targets, bool &changed) {
    EndpointCells &cells = b.cells;
    TopologyBuffers::Region &r = b.region;
    const Grid &grid = cells.grid();
    cells.begin_stage();
    r.candidates.clear();
    r.queued.clear();
    // A min-heap in key order; keys of different cells are different points.
    const auto after = [&cells](std::uint32_t x, std::uint32_t y) {
        return key_less(cells.key(y).point, cells.key(x).point);
    };
    // The dangling ends of cell c that come after `from` in key order (all
    // of them for null).
    const auto enqueue = [&](std::size_t c, const Point2d *from) {
        const EndpointCells::Range keys = cells.keys_of(c);
        r.queued.resize(cells.key_count(), 0);
        for (std::uint32_t k = keys.begin; k < keys.end; ++k) {
            const EndpointCells::Key &key = cells.key(k);
            if (key.degree == 1 && r.queued[k] == 0 && (from == nullptr || key_less(*from, key.point))) {
                r.queued[k] = 1;
                r.candidates.push_back(k);
                std::push_heap(r.candidates.begin(), r.candidates.end(), after);
            }
        }
    };
    for (const std::uint32_t c : r.cells) {
        enqueue(c, nullptr);
    }
    ++b.work.region_walks;
    const FollowedStamps following(b.changes);
    std::size_t followed = 0;
    std::uint32_t wraps = b.changes.wraps();
    while (!r.candidates.empty()) {
        std::pop_heap(r.candidates.begin(), r.candidates.end(), after);
        const EndpointCells::Key key = cells.key(r.candidates.back());
        r.candidates.pop_back();
        if (b.progress != nullptr) {
            b.progress->tick();
        }
        if (attach_point(key.point, key.first_slot, segments, squared_threshold, b, split_targets)) {
            changed = true;
        }
        if (b.changes.wraps() != wraps) {
            // Every record was forgotten: the full walk searches every
            // dangling end from here on.
            wraps = b.changes.wraps();
            for (std::size_t c = 0; c < grid.cell_count(); ++c) {
                mark_cell(r, c);
                enqueue(c, &key.point);
            }
        }
        const std::vector<std::uint32_t> &live = b.changes.live_stamps();
        for (; followed < live.size(); ++followed) {
            for_each_new_cell_around(grid, r, live[followed],
                                     [&](std::size_t c) { enqueue(c, &key.point); });
        }
    }
    b.work.walked_keys += cells.key_count();
}

}  // namespace

bool attach_dangling_ends(std::vector<Segment> &segments, double squared_threshold,
                          TopologyBuffers &b, std::vector<std::uint32_t> *split_targets) {
    // A NaN or negative squared threshold accepts no target.
    if (segments.empty() || !(squared_threshold >= 0.0)) {
        return false;
    }
    prepare_passes(segments, squared_threshold, b);
    const StageGuard guard(b.changes);
    TopologyBuffers::Region &r = b.region;
    r.last_unsettled.swap(r.unsettled);
    r.unsettled.clear();
    // Marks of earlier searches are all below the stamp the next search
    // takes, so they need no clearing between stages.
    b.attachment.seen.resize(segments.size(), 0);

    bool changed = false;
    if (find_changed_region(segments, b, ChangeLog::Watcher::attachment, r.last_unsettled)) {
        attach_in_region(segments, squared_threshold, b, split_targets, changed);
    } else {
        if (b.keys.has_rewritten() || !b.keys.tracks(segments.size())) {
            b.keys.refresh(segments, b.progress);
        }
        // The keys stay as the stage found them: the dangling list is
        // fixed before the first attachment.
        const std::vector<Point2d> &keys = b.keys.points();
        const std::vector<std::int32_t> &degrees = b.keys.degrees();
        b.work.walked_keys += keys.size();
        for (std::size_t k = 0; k < keys.size(); ++k) {
            if (b.progress != nullptr) {
                b.progress->tick();
            }
            if (degrees[k] == 1 &&
                attach_point(keys[k], b.keys.first_slot(k), segments, squared_threshold, b, split_targets)) {
                changed = true;
            }
        }
    }
    b.keys.track(segments.size());
    return changed;
}

}  // namespace linerepair
