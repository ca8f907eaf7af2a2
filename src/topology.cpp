// Endpoint topology repair: clustering and snapping of nearby endpoints,
// then attachment of dangling ends to the nearest segment. Sorted keys and
// uniform grids replace the plain scans; every decision is still made by
// the same floating-point expressions, evaluated in the same order.
#include "topology.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "progress.h"

namespace linerepair {
namespace {

// Differences below this square to zero or a subnormal, so the cluster
// reach never drops under it, whatever the threshold.
constexpr double underflow_reach = 1e-150;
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
// Segments register this far around themselves, so that a segment with an
// end within owner_tolerance of a point lists in the point's own cell.
constexpr double owner_band = 4.0 * owner_tolerance;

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

// The change log and the segment index are kept across passes on the
// promise that every change went through them; when the log resets (new
// threshold, list changed elsewhere), that promise is void for both.
void prepare_passes(const std::vector<Segment> &segments, double squared_threshold,
                    TopologyBuffers &b) {
    if (b.changes.prepare(segments, squared_threshold, owner_band, b.keys.tracks(segments.size()))) {
        b.index.reset();
        b.cells.reset();
    }
}

// A recorded search reads the change-grid cells within its reach of the
// point, which lie within one cell of the point's own: a stamp concerns
// only points filed within this many cells of it.
constexpr std::int64_t stamp_radius = 1;
// The automatic walk keeps to the region of change while it holds at most
// this share of the cells; beyond, walking every key costs no more.
constexpr std::size_t region_share = 3;

// Gathers into b.region.cells the cells around every cell stamped since
// this stage last ran, and the cells of the given slots. False when the
// stage must walk every key instead: the stamps are not all listed, the
// walk is forced, the region is large, or a point has no place in the key
// order.
bool find_changed_region(const std::vector<Segment> &segments, TopologyBuffers &b,
                         ChangeLog::Watcher watcher, const std::vector<std::uint32_t> &slots) {
    TopologyBuffers::Region &r = b.region;
    const bool complete = b.changes.take_stamped(watcher, r.stamped);
    if (b.walk == TopologyBuffers::Walk::every_key || !complete) {
        return false;
    }
    const Grid &grid = b.changes.grid();
    const bool automatic = b.walk == TopologyBuffers::Walk::automatic;
    if (automatic && r.stamped.size() * region_share > grid.cell_count()) {
        return false;
    }
    // Filing every slot costs more than a walk over keys that need no
    // sorting again, and a list that settles soon never repays it.
    if (automatic && !b.cells.ready() && !b.keys.has_rewritten() && b.keys.tracks(segments.size())) {
        return false;
    }
    if (!(b.cells.ready() ? b.cells.update(segments, b.keys) : b.cells.build(segments, grid, b.keys))) {
        return false;
    }
    if (r.cell_mark.size() != grid.cell_count()) {
        r.cell_mark.assign(grid.cell_count(), 0);
        r.mark = 0;
    }
    if (++r.mark == 0) {
        std::fill(r.cell_mark.begin(), r.cell_mark.end(), 0);
        r.mark = 1;
    }
    r.cells.clear();
    const auto add = [&r, &grid](std::int64_t cx, std::int64_t cy) {
        if (cx < 0 || cy < 0 || cx >= grid.columns || cy >= grid.rows) {
            return;
        }
        const std::size_t c = grid.cell(cx, cy);
        if (r.cell_mark[c] != r.mark) {
            r.cell_mark[c] = r.mark;
            r.cells.push_back(static_cast<std::uint32_t>(c));
        }
    };
    for (const std::uint32_t c : r.stamped) {
        const auto cx = static_cast<std::int64_t>(c) / grid.rows;
        const auto cy = static_cast<std::int64_t>(c) % grid.rows;
        for (std::int64_t dx = -stamp_radius; dx <= stamp_radius; ++dx) {
            for (std::int64_t dy = -stamp_radius; dy <= stamp_radius; ++dy) {
                add(cx + dx, cy + dy);
            }
        }
    }
    for (const std::uint32_t slot : slots) {
        const Point2d p = slot_point(segments, slot);
        add(grid.column(p.x), grid.row(p.y));
    }
    if (automatic && r.cells.size() * region_share > grid.cell_count()) {
        return false;
    }
    // Cells in the order of their memory.
    std::sort(r.cells.begin(), r.cells.end());
    return true;
}

// Snapping that looks only at the keys of the region of change: every key
// outside it gathered no cluster when last searched and has nothing new
// within reach, so the full walk would skip it too.
bool snap_in_region(std::vector<Segment> &segments, double squared_threshold, TopologyBuffers &b) {
    EndpointCells &cells = b.cells;
    TopologyBuffers::Region &r = b.region;
    const Grid &grid = cells.grid();
    // The change log's reach covers a cluster's members on each axis.
    const double reach = b.changes.reach();
    cells.begin_stage();
    r.candidates.clear();
    for (const std::uint32_t c : r.cells) {
        const EndpointCells::Range keys = cells.keys_of(c);
        for (std::uint32_t k = keys.begin; k < keys.end; ++k) {
            r.candidates.push_back(k);
        }
    }
    // Keys of different cells are different points, so this is strict.
    const auto in_key_order = [&cells](std::uint32_t a, std::uint32_t c) {
        return key_less(cells.key(a).point, cells.key(c).point);
    };
    std::sort(r.candidates.begin(), r.candidates.end(), in_key_order);
    ++b.work.region_walks;
    r.key_cluster.clear();
    r.clustered.clear();
    std::vector<Point2d> &centroids = b.snapping.centroids;
    std::vector<std::uint32_t> &members = b.snapping.members;
    centroids.clear();
    bool any = false;
    for (const std::uint32_t k : r.candidates) {
        if (b.progress != nullptr) {
            b.progress->tick();
        }
        if (k < r.key_cluster.size() && r.key_cluster[k] != no_item) {
            continue;
        }
        const EndpointCells::Key seed = cells.key(k);
        if (b.changes.seed_unchanged(seed.point, seed.first_slot)) {
            continue;
        }
        members.clear();
        const std::int64_t cx_lo = grid.column(seed.point.x - reach);
        const std::int64_t cx_hi = grid.column(seed.point.x + reach);
        const std::int64_t cy_lo = grid.row(seed.point.y - reach);
        const std::int64_t cy_hi = grid.row(seed.point.y + reach);
        for (std::int64_t cx = cx_lo; cx <= cx_hi; ++cx) {
            for (std::int64_t cy = cy_lo; cy <= cy_hi; ++cy) {
                const EndpointCells::Range keys = cells.keys_of(grid.cell(cx, cy));
                for (std::uint32_t q = keys.begin; q < keys.end; ++q) {
                    const double dx = cells.key(q).point.x - seed.point.x;
                    const double dy = cells.key(q).point.y - seed.point.y;
                    if (dx * dx + dy * dy <= squared_threshold) {
                        members.push_back(q);
                    }
                }
            }
        }
        b.changes.record_seed(seed.first_slot, members.size() < 2);
        if (members.size() < 2) {
            continue;
        }
        std::sort(members.begin(), members.end(), in_key_order);
        double sum_x = 0.0;
        double sum_y = 0.0;
        std::int32_t count = 0;
        for (const std::uint32_t m : members) {
            sum_x += cells.key(m).point.x;
            sum_y += cells.key(m).point.y;
            ++count;
        }
        centroids.push_back({sum_x / count, sum_y / count});
        r.key_cluster.resize(cells.key_count(), no_item);
        for (const std::uint32_t m : members) {
            r.key_cluster[m] = static_cast<std::uint32_t>(centroids.size() - 1);
            r.clustered.push_back(m);
        }
        any = true;
    }
    b.work.walked_keys += cells.key_count();
    if (!any) {
        return false;
    }
    // Every slot of a mapped key takes the centroid of the last cluster
    // that took the key, segment by segment in list order.
    std::sort(r.clustered.begin(), r.clustered.end());
    r.clustered.erase(std::unique(r.clustered.begin(), r.clustered.end()), r.clustered.end());
    r.writes.clear();
    for (const std::uint32_t m : r.clustered) {
        const EndpointCells::Key &key = cells.key(m);
        for (std::uint32_t i = key.slot_begin; i < key.slot_begin + key.degree; ++i) {
            r.writes.emplace_back(cells.slot(i), r.key_cluster[m]);
        }
    }
    std::sort(r.writes.begin(), r.writes.end());
    for (std::size_t w = 0; w < r.writes.size();) {
        const std::uint32_t i = r.writes[w].first / 2;
        b.changes.stamp(segments[i], b.work);  // old position
        for (; w < r.writes.size() && r.writes[w].first / 2 == i; ++w) {
            const std::uint32_t slot = r.writes[w].first;
            (slot % 2 == 0 ? segments[i].first : segments[i].second) = centroids[r.writes[w].second];
            b.rewritten(slot);
        }
        b.changes.stamp(segments[i], b.work);  // new position
        if (b.index.ready()) {
            b.index.add(segments, i, b.work);
        }
    }
    return true;
}

}  // namespace

bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold) {
    TopologyBuffers buffers;
    return snap_endpoints(segments, squared_threshold, buffers);
}

bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold,
                    TopologyBuffers &b) {
    // A NaN or negative squared threshold admits no member, not even the
    // seed itself.
    if (segments.empty() || !(squared_threshold >= 0.0)) {
        return false;
    }
    prepare_passes(segments, squared_threshold, b);
    if (find_changed_region(segments, b, ChangeLog::Watcher::snapping, {})) {
        return snap_in_region(segments, squared_threshold, b);
    }
    b.keys.refresh(segments, b.progress);
    const std::vector<Point2d> &keys = b.keys.points();
    const std::size_t key_count = keys.size();
    TopologyBuffers::Snapping &s = b.snapping;

    // The buckets depend on the keys and the threshold alone: a pass after
    // which nothing was rewritten keeps them.
    if (s.bucketed_keys != b.keys.version() || !(s.bucketed_threshold == squared_threshold)) {
        Extent extent;
        for (const Point2d &k : keys) {
            extent.add(k);
        }
        const double slack = extent.scale() * rounding_slack;
        // Any member lies within this of its seed on each axis.
        s.reach = std::max(std::sqrt(squared_threshold) * (1.0 + rounding_slack) + slack,
                           underflow_reach);
        s.grid = make_grid(extent, s.reach, key_count);
        const Grid &grid = s.grid;

        // Keys bucketed by cell; ascending key order inside each bucket.
        // Filled from the back so that the bucket starts need no second
        // array.
        s.cell_start.assign(grid.cell_count() + 1, 0);
        s.cell_items.resize(key_count);
        const auto key_cell = [&grid, &keys](std::size_t k) {
            return grid.cell(grid.column(keys[k].x), grid.row(keys[k].y));
        };
        for (std::size_t k = 0; k < key_count; ++k) {
            ++s.cell_start[key_cell(k) + 1];
        }
        for (std::size_t c = 0; c < grid.cell_count(); ++c) {
            s.cell_start[c + 1] += s.cell_start[c];
        }
        for (std::size_t c = 0; c < grid.cell_count(); ++c) {
            s.cell_start[c] = s.cell_start[c + 1];
        }
        for (std::size_t k = key_count; k-- > 0;) {
            s.cell_items[--s.cell_start[key_cell(k)]] = static_cast<std::uint32_t>(k);
        }
        s.bucketed_keys = b.keys.version();
        s.bucketed_threshold = squared_threshold;
    }
    const Grid &grid = s.grid;
    const double reach = s.reach;

    b.work.walked_keys += key_count;
    // Per key the cluster whose centroid it takes, or none.
    s.key_cluster.assign(key_count, no_item);
    s.centroids.clear();
    std::vector<std::uint32_t> &members = s.members;
    bool any = false;
    for (std::size_t k = 0; k < key_count; ++k) {
        if (b.progress != nullptr) {
            b.progress->tick();
        }
        const std::uint32_t first_slot = b.keys.first_slot(k);
        if (s.key_cluster[k] != no_item) {
            continue;
        }
        const Point2d seed = keys[k];
        if (b.changes.seed_unchanged(seed, first_slot)) {
            continue;
        }
        const std::int64_t cx_lo = grid.column(seed.x - reach);
        const std::int64_t cx_hi = grid.column(seed.x + reach);
        const std::int64_t cy_lo = grid.row(seed.y - reach);
        const std::int64_t cy_hi = grid.row(seed.y + reach);
        members.clear();
        for (std::int64_t cy = cy_lo; cy <= cy_hi; ++cy) {
            for (std::int64_t cx = cx_lo; cx <= cx_hi; ++cx) {
                const std::size_t c = grid.cell(cx, cy);
                for (std::uint32_t r = s.cell_start[c]; r < s.cell_start[c + 1]; ++r) {
                    const Point2d &q = keys[s.cell_items[r]];
                    const double dx = q.x - seed.x;
                    const double dy = q.y - seed.y;
                    if (dx * dx + dy * dy <= squared_threshold) {
                        members.push_back(s.cell_items[r]);
                    }
                }
            }
        }
        // A seed alone is settled: it gathers nothing until a key within
        // reach changes.
        b.changes.record_seed(first_slot, members.size() < 2);
        if (members.size() < 2) {
            continue;
        }
        // Key order is index order: the additions run as in a full sweep.
        std::sort(members.begin(), members.end());
        double sum_x = 0.0;
        double sum_y = 0.0;
        std::int32_t count = 0;
        for (const std::uint32_t m : members) {
            sum_x += keys[m].x;
            sum_y += keys[m].y;
            ++count;
        }
        const Point2d centroid{sum_x / count, sum_y / count};
        s.centroids.push_back(centroid);
        // Overlapping clusters: a later seed's centroid wins for the points
        // it takes again.
        for (const std::uint32_t m : members) {
            s.key_cluster[m] = static_cast<std::uint32_t>(s.centroids.size() - 1);
        }
        any = true;
    }
    if (!any) {
        return false;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (b.progress != nullptr) {
            b.progress->pulse();
        }
        const std::uint32_t first = s.key_cluster[b.keys.key_of_slot(2 * i)];
        const std::uint32_t second = s.key_cluster[b.keys.key_of_slot(2 * i + 1)];
        if (first == no_item && second == no_item) {
            continue;
        }
        b.changes.stamp(segments[i], b.work);  // old position
        if (first != no_item) {
            segments[i].first = s.centroids[first];
            b.rewritten(static_cast<std::uint32_t>(2 * i));
        }
        if (second != no_item) {
            segments[i].second = s.centroids[second];
            b.rewritten(static_cast<std::uint32_t>(2 * i + 1));
        }
        b.changes.stamp(segments[i], b.work);  // new position
        if (b.index.ready()) {
            b.index.add(segments, static_cast<std::uint32_t>(i), b.work);
        }
    }
    return true;
}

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
    const auto mark = [&r](std::size_t c) {
        if (r.cell_mark[c] == r.mark) {
            return false;
        }
        r.cell_mark[c] = r.mark;
        return true;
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
                mark(c);
                enqueue(c, &key.point);
            }
        }
        const std::vector<std::uint32_t> &live = b.changes.live_stamps();
        for (; followed < live.size(); ++followed) {
            const auto cx = static_cast<std::int64_t>(live[followed]) / grid.rows;
            const auto cy = static_cast<std::int64_t>(live[followed]) % grid.rows;
            for (std::int64_t x = std::max<std::int64_t>(cx - stamp_radius, 0);
                 x <= std::min(cx + stamp_radius, grid.columns - 1); ++x) {
                for (std::int64_t y = std::max<std::int64_t>(cy - stamp_radius, 0);
                     y <= std::min(cy + stamp_radius, grid.rows - 1); ++y) {
                    if (mark(grid.cell(x, y))) {
                        enqueue(grid.cell(x, y), &key.point);
                    }
                }
            }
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
    TopologyBuffers::Region &r = b.region;
    r.last_unsettled.swap(r.unsettled);
    r.unsettled.clear();
    b.attachment.seen.assign(segments.size(), 0);
    b.attachment.stamp = 0;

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
