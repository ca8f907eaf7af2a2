// Endpoint topology repair: clustering and snapping of nearby endpoints,
// then attachment of dangling ends to the nearest segment. Uniform grids
// and sorted arrays replace the plain scans; every decision is still made
// by the same floating-point expressions, evaluated in the same order.
#include "topology.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace linerepair {
namespace {

constexpr std::uint32_t no_item = std::numeric_limits<std::uint32_t>::max();

// Rounding of cell boundaries and projections is far below this fraction
// of the coordinate magnitude; every grid bound is widened by it.
constexpr double rounding_slack = 1e-12;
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
constexpr double tiny_squared_distance = 1e-280;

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
    return squared < 2e-12 && std::sqrt(squared) < owner_tolerance;
}

bool key_equal(const Point2d &a, const Point2d &b) {
    return a.x == b.x && a.y == b.y;
}

void check_index_range(std::size_t count) {
    if (count >= no_item / 2) {
        throw std::length_error("too many segments for the repair index");
    }
}

struct Extent {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();
    void add(const Point2d &p) {
        min_x = std::min(min_x, p.x);
        min_y = std::min(min_y, p.y);
        max_x = std::max(max_x, p.x);
        max_y = std::max(max_y, p.y);
    }
    double scale() const {
        return std::max({std::fabs(min_x), std::fabs(min_y), std::fabs(max_x),
                         std::fabs(max_y)});
    }
};

// Cells about as large as the given minimum, but never so small that the
// grid holds more than a few cells per item.
Grid make_grid(const Extent &extent, double min_size, std::size_t items) {
    Grid grid;
    grid.x0 = extent.min_x;
    grid.y0 = extent.min_y;
    const double width = extent.max_x - extent.min_x;
    const double height = extent.max_y - extent.min_y;
    const double target = static_cast<double>(std::max<std::size_t>(items, 1));
    double size = std::max({min_size, std::sqrt(width * height / target),
                            width / target, height / target});
    if (!(size > 0.0)) {
        size = 1.0;
    }
    grid.size = size;
    grid.inverse = std::isinf(size) ? 0.0 : 1.0 / size;
    grid.columns = static_cast<std::int64_t>(std::min(std::floor(width * grid.inverse), target)) + 1;
    grid.rows = static_cast<std::int64_t>(std::min(std::floor(height * grid.inverse), target)) + 1;
    return grid;
}

// Key order, then slot order; a function object so that sorting inlines it.
struct RefLess {
    bool operator()(const TopologyBuffers::EndpointRef &a, const TopologyBuffers::EndpointRef &c) const {
        if (a.point.x != c.point.x) {
            return a.point.x < c.point.x;
        }
        if (a.point.y != c.point.y) {
            return a.point.y < c.point.y;
        }
        return a.slot < c.slot;
    }
};

// Unsigned integers that order like the doubles; -0.0 maps with +0.0.
std::uint64_t order_bits(double v) {
    v += 0.0;
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

// Below this a plain comparison sort is as quick as dealing into strips.
constexpr std::size_t sort_minimum = 64;
constexpr int radix_bits = 16;
constexpr std::size_t radix_buckets = std::size_t{1} << radix_bits;
constexpr std::size_t refs_per_strip = 2;

// A stable least-significant-digit radix sort over the order bits of y and
// then x, which skips digits that every ref shares. Its eight passes over
// full-precision coordinates make it the slower path; it serves the lists
// that the strips below cannot spread.
void radix_sort_refs(std::vector<TopologyBuffers::EndpointRef> &refs,
                     std::vector<TopologyBuffers::EndpointRef> &scratch,
                     std::vector<std::uint32_t> &counts) {
    const auto digit = [](const TopologyBuffers::EndpointRef &r, int d) {
        const std::uint64_t bits = d < 4 ? order_bits(r.point.y) : order_bits(r.point.x);
        return static_cast<std::size_t>((bits >> (radix_bits * (d % 4))) & (radix_buckets - 1));
    };
    counts.resize(radix_buckets);
    for (int d = 0; d < 8; ++d) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const auto &r : refs) {
            ++counts[digit(r, d)];
        }
        if (counts[digit(refs[0], d)] == refs.size()) {
            continue;
        }
        std::uint32_t total = 0;
        for (std::uint32_t &c : counts) {
            const std::uint32_t here = c;
            c = total;
            total += here;
        }
        for (const auto &r : refs) {
            scratch[counts[digit(r, d)]++] = r;
        }
        refs.swap(scratch);
    }
}

// Sorts refs that arrive in slot order (the radix path relies on it, being
// stable) by key, then by slot. The refs are first dealt into narrow
// strips of x, in one counting pass; the strip of x is a monotone function
// of x (a rounded subtraction, a product with a positive factor and a
// truncation never reverse an order, and +0.0 and -0.0 land together), so
// sorting each strip on its own completes the order.
void sort_refs(std::vector<TopologyBuffers::EndpointRef> &refs,
               std::vector<std::uint32_t> &counts) {
    if (refs.size() < sort_minimum) {
        std::sort(refs.begin(), refs.end(), RefLess());
        return;
    }
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const auto &r : refs) {
        lo = std::min(lo, r.point.x);
        hi = std::max(hi, r.point.x);
    }
    // Held only while sorting: it is as large as the refs themselves.
    std::vector<TopologyBuffers::EndpointRef> scratch(refs.size());
    const std::size_t strips = refs.size() / refs_per_strip;
    const double scale = static_cast<double>(strips) / (hi - lo);
    // One x for all, or a spread too narrow or too wide for a finite scale.
    if (!(hi > lo) || !std::isfinite(scale) || !(scale > 0.0)) {
        radix_sort_refs(refs, scratch, counts);
        return;
    }
    const auto strip = [lo, scale, strips](double x) {
        const double q = (x - lo) * scale;
        return q < static_cast<double>(strips) ? static_cast<std::size_t>(q) : strips - 1;
    };
    counts.assign(strips + 1, 0);
    for (const auto &r : refs) {
        ++counts[strip(r.point.x) + 1];
    }
    for (std::size_t c = 1; c <= strips; ++c) {
        counts[c] += counts[c - 1];
    }
    for (const auto &r : refs) {
        scratch[counts[strip(r.point.x)]++] = r;
    }
    refs.swap(scratch);
    // counts[c] now ends strip c, which is where strip c + 1 begins.
    std::size_t begin = 0;
    for (std::size_t c = 0; c < strips; ++c) {
        const std::size_t end = counts[c];
        if (end - begin > 1) {
            std::sort(refs.begin() + static_cast<std::ptrdiff_t>(begin),
                      refs.begin() + static_cast<std::ptrdiff_t>(end), RefLess());
        }
        begin = end;
    }
    // The strips' table is as large as the refs are many; later passes
    // sort far fewer.
    std::vector<std::uint32_t>().swap(counts);
}

Point2d slot_point(const std::vector<Segment> &segments, std::uint32_t slot) {
    const Segment &s = segments[slot / 2];
    return slot % 2 == 0 ? s.first : s.second;
}

// Brings the endpoints, sorted by key and then by slot (so the first of
// equal keys is the value std::set would have kept), up to date with the
// list, and derives the distinct keys, their degrees and every slot's key.
// Only slots rewritten since the last call are sorted again.
void refresh_keys(const std::vector<Segment> &segments, TopologyBuffers &b) {
    check_index_range(segments.size());
    auto &refs = b.refs;
    const std::size_t slots = 2 * segments.size();
    if (!b.refs_valid || b.tracked_segments != segments.size()) {
        refs.resize(slots);
        for (std::uint32_t slot = 0; slot < slots; ++slot) {
            refs[slot] = {slot_point(segments, slot), slot};
        }
        sort_refs(refs, b.radix_counts);
    } else if (!b.dirty_slots.empty()) {
        // Marking and then scanning the marks yields the rewritten slots
        // once each and in slot order, in one sequential sweep instead of
        // a sort of the record.
        b.dirty_mark.assign(slots, 0);
        for (const std::uint32_t slot : b.dirty_slots) {
            b.dirty_mark[slot] = 1;
        }
        b.fresh_refs.clear();
        for (std::uint32_t slot = 0; slot < slots; ++slot) {
            if (b.dirty_mark[slot] != 0) {
                b.fresh_refs.push_back({slot_point(segments, slot), slot});
            }
        }
        sort_refs(b.fresh_refs, b.radix_counts);
        std::size_t kept = 0;
        for (std::size_t r = 0; r < refs.size(); ++r) {
            if (b.dirty_mark[refs[r].slot] == 0) {
                refs[kept++] = refs[r];
            }
        }
        // Merge from the back, so the fresh refs need no second full array.
        refs.resize(kept + b.fresh_refs.size());
        std::size_t i = kept;
        std::size_t j = b.fresh_refs.size();
        for (std::size_t k = refs.size(); j > 0;) {
            if (i > 0 && RefLess()(b.fresh_refs[j - 1], refs[i - 1])) {
                refs[--k] = refs[--i];
            } else {
                refs[--k] = b.fresh_refs[--j];
            }
        }
        // The first passes rewrite most slots; keeping that much spare
        // memory for the quiet later passes is not worth it.
        std::vector<TopologyBuffers::EndpointRef>().swap(b.fresh_refs);
    }
    b.dirty_slots.clear();
    b.refs_valid = true;
    b.tracked_segments = segments.size();

    b.keys.clear();
    b.key_degree.clear();
    b.slot_key.resize(refs.size());
    for (std::size_t r = 0; r < refs.size(); ++r) {
        if (r == 0 || !key_equal(refs[r].point, b.keys.back())) {
            b.keys.push_back(refs[r].point);
            b.key_degree.push_back(0);
        }
        ++b.key_degree.back();
        b.slot_key[refs[r].slot] = static_cast<std::uint32_t>(b.keys.size() - 1);
    }
}

template <typename Visit>
void for_each_band_cell(const Grid &grid_, double band_, const Segment &s, Visit &&visit) {
    const double lo_x = std::min(s.first.x, s.second.x);
    const double hi_x = std::max(s.first.x, s.second.x);
    const double lo_y = std::min(s.first.y, s.second.y);
    const double hi_y = std::max(s.first.y, s.second.y);
    const std::int64_t cx_lo = grid_.column(lo_x - band_);
    const std::int64_t cx_hi = grid_.column(hi_x + band_);
    if (cx_hi - cx_lo <= 1) {
        const std::int64_t cy_lo = grid_.row(lo_y - band_);
        const std::int64_t cy_hi = grid_.row(hi_y + band_);
        for (std::int64_t cy = cy_lo; cy <= cy_hi; ++cy) {
            for (std::int64_t cx = cx_lo; cx <= cx_hi; ++cx) {
                visit(grid_.cell(cx, cy));
            }
        }
        return;
    }
    const double slope = (s.second.y - s.first.y) / (s.second.x - s.first.x);
    for (std::int64_t cx = cx_lo; cx <= cx_hi; ++cx) {
        const double from = std::max(lo_x, grid_.x0 + static_cast<double>(cx) * grid_.size - band_);
        const double to = std::min(hi_x, grid_.x0 + static_cast<double>(cx + 1) * grid_.size + band_);
        double y_a = s.first.y + (from - s.first.x) * slope;
        double y_b = s.first.y + (to - s.first.x) * slope;
        if (y_a > y_b) {
            std::swap(y_a, y_b);
        }
        const double pad = band_ + (std::fabs(y_b) + std::fabs(y_a)) * rounding_slack;
        const std::int64_t cy_lo = grid_.row(std::max(y_a, lo_y) - pad);
        const std::int64_t cy_hi = grid_.row(std::min(y_b, hi_y) + pad);
        for (std::int64_t cy = cy_lo; cy <= cy_hi; ++cy) {
            visit(grid_.cell(cx, cy));
        }
    }
}


constexpr double owner_band = 4.0 * owner_tolerance;
constexpr std::size_t max_checked_cells = 64;

double slack_of(const Extent &extent, double cell) {
    return (extent.scale() + (std::isfinite(cell) ? cell : 0.0)) * rounding_slack + 1e-300;
}

bool same_bits(double a, double c) {
    return std::memcmp(&a, &c, sizeof a) == 0;
}

// Sets up the grid that records where the list changes, on first use, for
// a new threshold, or when the list was changed behind the buffers' back;
// a reset forgets every earlier search.
void prepare_changes(const std::vector<Segment> &segments, double squared_threshold,
                     TopologyBuffers &b) {
    if (!b.change_grid_ready || !same_bits(b.change_squared_threshold, squared_threshold) ||
        !b.refs_valid || b.tracked_segments != segments.size()) {
        Extent extent;
        for (const Segment &s : segments) {
            extent.add(s.first);
            extent.add(s.second);
        }
        const double slack = slack_of(extent, 0.0);
        b.change_band = owner_band + slack;
        b.change_reach = std::sqrt(squared_threshold) * (1.0 + rounding_slack) + slack + owner_band;
        b.change_grid = make_grid(extent, b.change_reach, segments.size());
        b.cell_changed.assign(b.change_grid.cell_count(), 0);
        b.change_clock = 0;
        b.seed_checked.clear();
        b.dangling_checked.clear();
        b.change_squared_threshold = squared_threshold;
        b.change_grid_ready = true;
        b.index_ready = false;
    }
    b.seed_checked.resize(2 * segments.size(), 0);
    b.dangling_checked.resize(2 * segments.size(), 0);
}

void stamp_change(const Segment &s, TopologyBuffers &b) {
    // Before the clock could wrap, every record is forgotten: a search
    // that is not skipped is merely repeated.
    if (b.change_clock >= std::numeric_limits<std::uint32_t>::max() - 2) {
        std::fill(b.cell_changed.begin(), b.cell_changed.end(), 0);
        std::fill(b.seed_checked.begin(), b.seed_checked.end(), 0);
        std::fill(b.dangling_checked.begin(), b.dangling_checked.end(), 0);
        b.change_clock = 0;
    }
    const std::uint32_t now = ++b.change_clock;
    for_each_band_cell(b.change_grid, b.change_band, s,
                       [&b, now](std::size_t c) { b.cell_changed[c] = now; });
}

// True when a search recorded as `checked` saw exactly the segments that
// lie within reach of p now.
bool unchanged_since(const Point2d &p, std::uint32_t checked, const TopologyBuffers &b) {
    if (checked == 0) {
        return false;
    }
    const Grid &grid = b.change_grid;
    const std::int64_t cx_lo = grid.column(p.x - b.change_reach);
    const std::int64_t cx_hi = grid.column(p.x + b.change_reach);
    const std::int64_t cy_lo = grid.row(p.y - b.change_reach);
    const std::int64_t cy_hi = grid.row(p.y + b.change_reach);
    if (static_cast<std::size_t>((cx_hi - cx_lo + 1) * (cy_hi - cy_lo + 1)) > max_checked_cells) {
        return false;
    }
    for (std::int64_t cy = cy_lo; cy <= cy_hi; ++cy) {
        for (std::int64_t cx = cx_lo; cx <= cx_hi; ++cx) {
            if (b.cell_changed[grid.cell(cx, cy)] >= checked) {
                return false;
            }
        }
    }
    return true;
}

// The segments, registered in every grid cell that a thin band around them
// touches. Built once per call and kept across passes: cells only ever
// gain segments (a changed segment registers again, a shortened target
// stays where it was), so every cell lists at least the segments that pass
// through it now.
class SegmentIndex {
public:
    SegmentIndex(const std::vector<Segment> &segments, TopologyBuffers &b) : b_(b) {
        if (!b_.index_ready) {
            build(segments);
        }
    }

    void add(const Segment &s, std::uint32_t index) {
        for_each_band_cell(b_.index_grid, b_.index_band, s, [this, index](std::size_t c) {
            b_.extra_items.push_back({index, b_.extra_head[c]});
            b_.extra_head[c] = static_cast<std::uint32_t>(b_.extra_items.size() - 1);
        });
    }

    template <typename Visit>
    void for_each_in_cell(std::size_t c, Visit &&visit) const {
        for (std::uint32_t r = b_.index_start[c]; r < b_.index_start[c + 1]; ++r) {
            visit(b_.index_items[r]);
        }
        for (std::uint32_t r = b_.extra_head[c]; r != no_item; r = b_.extra_items[r].next) {
            visit(b_.extra_items[r].segment);
        }
    }

    const Grid &grid() const { return b_.index_grid; }
    double slack() const { return b_.index_slack; }
    double band() const { return b_.index_band; }

    // No segment outside the square of cells within `ring` of cell
    // (cx, cy) comes closer to p than this squared distance: the distance
    // from p to the square's border, less the rounding of cell borders.
    // Where the square reaches past the grid, the border used lies inside
    // the clamped edge cells, which only makes the bound smaller.
    double squared_lower_bound(const Point2d &p, std::int64_t cx, std::int64_t cy,
                               std::int64_t ring) const {
        const Grid &g = grid();
        const double x_lo = g.x0 + static_cast<double>(cx - ring) * g.size;
        const double x_hi = g.x0 + static_cast<double>(cx + ring + 1) * g.size;
        const double y_lo = g.y0 + static_cast<double>(cy - ring) * g.size;
        const double y_hi = g.y0 + static_cast<double>(cy + ring + 1) * g.size;
        const double d = std::min({p.x - x_lo, x_hi - p.x, p.y - y_lo, y_hi - p.y}) * (1.0 - 1e-9) -
                         slack() - g.size * 1e-9;
        return d > 0.0 ? d * d * (1.0 - 1e-9) : 0.0;
    }

private:
    static constexpr double minimum_cell = 1e-4;

    void build(const std::vector<Segment> &segments) {
        Grid &grid_ = b_.index_grid;
        double &band_ = b_.index_band;
        Extent extent;
        for (const Segment &s : segments) {
            extent.add(s.first);
            extent.add(s.second);
        }
        const double scale = extent.scale();
        grid_ = make_grid(extent, std::max(minimum_cell, scale * 1e-9), segments.size());
        b_.index_slack = (scale + grid_.size) * rounding_slack + 1e-300;
        band_ = owner_band + b_.index_slack + grid_.size * 1e-9;

        b_.index_start.assign(grid_.cell_count() + 1, 0);
        for (const Segment &s : segments) {
            for_each_band_cell(grid_, band_, s, [this](std::size_t c) { ++b_.index_start[c + 1]; });
        }
        for (std::size_t c = 0; c < grid_.cell_count(); ++c) {
            b_.index_start[c + 1] += b_.index_start[c];
        }
        b_.index_items.resize(b_.index_start.back());
        b_.extra_head.assign(b_.index_start.begin(), b_.index_start.end() - 1);
        for (std::size_t i = 0; i < segments.size(); ++i) {
            for_each_band_cell(grid_, band_, segments[i], [this, i](std::size_t c) {
                b_.index_items[b_.extra_head[c]++] = static_cast<std::uint32_t>(i);
            });
        }
        b_.extra_head.assign(grid_.cell_count(), no_item);
        b_.extra_items.clear();
        b_.index_ready = true;
    }

    TopologyBuffers &b_;
};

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
    prepare_changes(segments, squared_threshold, b);
    refresh_keys(segments, b);
    const std::vector<Point2d> &keys = b.keys;
    const std::size_t key_count = keys.size();

    Extent extent;
    for (const Point2d &k : keys) {
        extent.add(k);
    }
    const double slack = extent.scale() * rounding_slack;
    // Any member lies within this of its seed on each axis.
    const double reach = std::max(std::sqrt(squared_threshold) * (1.0 + rounding_slack) + slack,
                                  underflow_reach);
    const Grid grid = make_grid(extent, reach, key_count);

    // Keys bucketed by cell; ascending key order inside each bucket. Filled
    // from the back so that the bucket starts need no second array.
    b.cell_start.assign(grid.cell_count() + 1, 0);
    b.cell_items.resize(key_count);
    const auto key_cell = [&grid, &keys](std::size_t k) {
        return grid.cell(grid.column(keys[k].x), grid.row(keys[k].y));
    };
    for (std::size_t k = 0; k < key_count; ++k) {
        ++b.cell_start[key_cell(k) + 1];
    }
    for (std::size_t c = 0; c < grid.cell_count(); ++c) {
        b.cell_start[c + 1] += b.cell_start[c];
    }
    for (std::size_t c = 0; c < grid.cell_count(); ++c) {
        b.cell_start[c] = b.cell_start[c + 1];
    }
    for (std::size_t k = key_count; k-- > 0;) {
        b.cell_items[--b.cell_start[key_cell(k)]] = static_cast<std::uint32_t>(k);
    }

    // Per key the cluster whose centroid it takes, or none.
    b.key_cluster.assign(key_count, no_item);
    b.centroids.clear();
    std::vector<std::uint32_t> &members = b.owners;
    bool any = false;
    std::size_t next_ref = 0;
    for (std::size_t k = 0; k < key_count; ++k) {
        const std::uint32_t first_slot = b.refs[next_ref].slot;
        next_ref += static_cast<std::size_t>(b.key_degree[k]);
        if (b.key_cluster[k] != no_item) {
            continue;
        }
        const Point2d seed = keys[k];
        if (unchanged_since(seed, b.seed_checked[first_slot], b)) {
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
                for (std::uint32_t r = b.cell_start[c]; r < b.cell_start[c + 1]; ++r) {
                    const Point2d &q = keys[b.cell_items[r]];
                    const double dx = q.x - seed.x;
                    const double dy = q.y - seed.y;
                    if (dx * dx + dy * dy <= squared_threshold) {
                        members.push_back(b.cell_items[r]);
                    }
                }
            }
        }
        if (members.size() < 2) {
            b.seed_checked[first_slot] = b.change_clock + 1;
            continue;
        }
        b.seed_checked[first_slot] = 0;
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
        b.centroids.push_back(centroid);
        // Overlapping clusters: a later seed's centroid wins for the points
        // it takes again.
        for (const std::uint32_t m : members) {
            b.key_cluster[m] = static_cast<std::uint32_t>(b.centroids.size() - 1);
        }
        any = true;
    }
    if (!any) {
        return false;
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::uint32_t first = b.slot_key[2 * i];
        const std::uint32_t second = b.slot_key[2 * i + 1];
        if (b.key_cluster[first] == no_item && b.key_cluster[second] == no_item) {
            continue;
        }
        stamp_change(segments[i], b);
        if (b.key_cluster[first] != no_item) {
            segments[i].first = b.centroids[b.key_cluster[first]];
            b.dirty_slots.push_back(static_cast<std::uint32_t>(2 * i));
        }
        if (b.key_cluster[second] != no_item) {
            segments[i].second = b.centroids[b.key_cluster[second]];
            b.dirty_slots.push_back(static_cast<std::uint32_t>(2 * i + 1));
        }
        stamp_change(segments[i], b);
        if (b.index_ready) {
            SegmentIndex(segments, b).add(segments[i], static_cast<std::uint32_t>(i));
        }
    }
    return true;
}

namespace {

// Column by column, the rows that the band around the segment spans
// inside that column: long diagonals touch O(length) cells, not the
// whole bounding box.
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
Attachment find_target(const Point2d &p, std::uint32_t owner, const std::vector<Segment> &segments,
                       double squared_threshold, const SegmentIndex &index, TopologyBuffers &b) {
    if (++b.stamp == 0) {
        std::fill(b.seen.begin(), b.seen.end(), 0);
        b.stamp = 1;
    }
    b.candidates.clear();
    const Grid &grid = index.grid();
    const std::int64_t pcx = grid.column(p.x);
    const std::int64_t pcy = grid.row(p.y);
    const std::int64_t last_ring = std::max({pcx, grid.columns - 1 - pcx, pcy, grid.rows - 1 - pcy});
    double smallest = std::numeric_limits<double>::infinity();
    const double prefilter_reach = std::sqrt(squared_threshold) * (1.0 + 1e-9) + index.slack();
    const double prefilter_squared = prefilter_reach * prefilter_reach * (1.0 + 1e-9);
    // A target within the threshold is registered where its nearest point
    // to p lies, so cells outside the threshold's box around p (widened by
    // the registration band) can only repeat segments found elsewhere or
    // offer ones that are too far; the rings skip them.
    const double box_reach = prefilter_reach + index.band();
    const std::int64_t box_x_lo = grid.column(p.x - box_reach);
    const std::int64_t box_x_hi = grid.column(p.x + box_reach);
    const std::int64_t box_y_lo = grid.row(p.y - box_reach);
    const std::int64_t box_y_hi = grid.row(p.y + box_reach);

    const auto examine = [&](std::uint32_t j) {
        if (b.seen[j] == b.stamp) {
            return;
        }
        b.seen[j] = b.stamp;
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
            b.candidates.push_back({j, e, projection.parameter, projection.point});
            smallest = std::min(smallest, e);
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
                    index.for_each_in_cell(grid.cell(cx, cy), examine);
                }
            }
        }
        const double bound = index.squared_lower_bound(p, pcx, pcy, ring);
        if (bound > squared_threshold) {
            break;
        }
        if (b.candidates.size() > 0 &&
            bound >= std::max(tie_window_factor * smallest, tiny_squared_distance)) {
            break;
        }
    }

    Attachment found;
    if (b.candidates.empty()) {
        return found;
    }
    std::sort(b.candidates.begin(), b.candidates.end(),
              [](const TopologyBuffers::Candidate &x, const TopologyBuffers::Candidate &y) {
                  return x.index < y.index;
              });
    double best_distance = std::numeric_limits<double>::max();
    for (const TopologyBuffers::Candidate &c : b.candidates) {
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

bool attach_dangling_ends(std::vector<Segment> &segments, double squared_threshold,
                          TopologyBuffers &b, std::vector<std::uint32_t> *split_targets) {
    // A NaN or negative squared threshold accepts no target.
    if (segments.empty() || !(squared_threshold >= 0.0)) {
        return false;
    }
    prepare_changes(segments, squared_threshold, b);
    if (!b.dirty_slots.empty() || !b.refs_valid || b.tracked_segments != segments.size()) {
        refresh_keys(segments, b);
    }
    // The keys stay as the stage found them: the dangling list is fixed
    // before the first attachment.
    const std::vector<Point2d> &keys = b.keys;

    SegmentIndex index(segments, b);
    b.seen.assign(segments.size(), 0);
    b.stamp = 0;

    bool changed = false;
    std::size_t next_ref = 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const std::uint32_t slot = b.refs[next_ref].slot;
        next_ref += static_cast<std::size_t>(b.key_degree[k]);
        if (b.key_degree[k] != 1) {
            continue;
        }
        const Point2d p = keys[k];
        if (unchanged_since(p, b.dangling_checked[slot], b)) {
            continue;
        }
        bool effect = false;
        const Grid &grid = index.grid();
        // Owners have an end within 1e-6 of p, so the band registers them
        // in p's own cell. Their order is the index order of the scan.
        b.owners.clear();
        index.for_each_in_cell(grid.cell(grid.column(p.x), grid.row(p.y)), [&](std::uint32_t i) {
            if (near_end(p, segments[i].first) || near_end(p, segments[i].second)) {
                b.owners.push_back(i);
            }
        });
        std::sort(b.owners.begin(), b.owners.end());
        b.owners.erase(std::unique(b.owners.begin(), b.owners.end()), b.owners.end());

        for (const std::uint32_t i : b.owners) {
            const Attachment a = find_target(p, i, segments, squared_threshold, index, b);
            if (a.target == no_item) {
                continue;
            }
            const bool first_end = distance(p, segments[i].first) < owner_tolerance;
            Point2d &end = first_end ? segments[i].first : segments[i].second;
            const bool moved = end.x != a.projection.x || end.y != a.projection.y;
            const bool split = split_low < a.parameter && a.parameter < split_high;
            if (moved) {
                stamp_change(segments[i], b);
            }
            end = a.projection;
            if (split) {
                check_index_range(segments.size() + 1);
                stamp_change(segments[a.target], b);
                const Segment piece{a.projection, segments[a.target].second};
                if (split_targets != nullptr) {
                    split_targets->push_back(a.target);
                }
                segments.push_back(piece);
                segments[a.target].second = a.projection;
                const auto piece_index = static_cast<std::uint32_t>(segments.size() - 1);
                b.seen.push_back(0);
                b.seed_checked.resize(2 * segments.size(), 0);
                b.dangling_checked.resize(2 * segments.size(), 0);
                index.add(piece, piece_index);
                b.dirty_slots.push_back(2 * a.target + 1);
                b.dirty_slots.push_back(2 * piece_index);
                b.dirty_slots.push_back(2 * piece_index + 1);
            }
            if (moved) {
                stamp_change(segments[i], b);
                index.add(segments[i], i);
                b.dirty_slots.push_back(first_end ? 2 * i : 2 * i + 1);
            }
            // An attachment that moves nothing and splits nothing would be
            // repeated in every later pass; it is not a change.
            effect = moved || split;
            if (effect) {
                changed = true;
            }
            break;
        }
        // The dangling list is fixed for the stage; when an earlier point's
        // attachment already moved this slot, the search was for a point
        // the slot no longer holds, and records nothing.
        const bool still_there = key_equal(slot_point(segments, slot), p);
        b.dangling_checked[slot] = effect || !still_there ? 0 : b.change_clock + 1;
    }
    b.tracked_segments = segments.size();
    return changed;
}

}  // namespace linerepair
