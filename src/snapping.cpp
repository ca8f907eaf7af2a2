// Clustering and snapping of nearby endpoints: keys bucketed by cell stand
// in for the scan over every key, and a pass after the first may keep to
// the keys of the region of change; members are summed in key order, as
// the plain scan sums them.
#include <algorithm>
#include <cmath>

#include "change_region.h"
#include "progress.h"
#include "topology.h"

namespace linerepair {
namespace {

// Differences below this square to zero or a subnormal, so the cluster
// reach never drops under it, whatever the threshold.
constexpr double underflow_reach = 1e-150;

// The centroid of a cluster, its members' points summed in the order given.
template <typename PointOf>
Point2d centroid_of(const std::vector<std::uint32_t> &members, PointOf &&point_of) {
    double sum_x = 0.0;
    double sum_y = 0.0;
    std::int32_t count = 0;
    for (const std::uint32_t m : members) {
        sum_x += point_of(m).x;
        sum_y += point_of(m).y;
        ++count;
    }
    return {sum_x / count, sum_y / count};
}

// Moves the ends of segment i that have a new point (null for none), and
// tells the change log, the index and the keys.
void move_ends(std::vector<Segment> &segments, std::uint32_t i, const Point2d *first,
               const Point2d *second, TopologyBuffers &b) {
    b.changes.stamp(segments[i], b.work);  // old position
    if (first != nullptr) {
        segments[i].first = *first;
        b.rewritten(2 * i);
    }
    if (second != nullptr) {
        segments[i].second = *second;
        b.rewritten(2 * i + 1);
    }
    b.changes.stamp(segments[i], b.work);  // new position
    if (b.index.ready()) {
        b.index.add(segments, i, b.work);
    }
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
        centroids.push_back(
            centroid_of(members, [&cells](std::uint32_t m) { return cells.key(m).point; }));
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
        const Point2d *ends[2] = {nullptr, nullptr};
        for (; w < r.writes.size() && r.writes[w].first / 2 == i; ++w) {
            ends[r.writes[w].first % 2] = &centroids[r.writes[w].second];
        }
        move_ends(segments, i, ends[0], ends[1], b);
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
    const StageGuard guard(b.changes);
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
        s.centroids.push_back(centroid_of(members, [&keys](std::uint32_t m) { return keys[m]; }));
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
        move_ends(segments, static_cast<std::uint32_t>(i),
                  first != no_item ? &s.centroids[first] : nullptr,
                  second != no_item ? &s.centroids[second] : nullptr, b);
    }
    return true;
}

}  // namespace linerepair
