// Uniform grids, one each for the change log, the filed slots, snapping's
// buckets and the segment index, and the lookups they share.
#ifndef LINEREPAIR_GRID_H
#define LINEREPAIR_GRID_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "geometry.h"

namespace linerepair {

constexpr std::uint32_t no_item = std::numeric_limits<std::uint32_t>::max();

// Rounding of cell borders and projections stays far below this share of
// the coordinate magnitude; grid bounds are widened by it, plus the floor.
constexpr double rounding_slack = 1e-12;
constexpr double slack_floor = 1e-300;

// Items taken at most once per round. Each holds the round that last took
// it, 64-bit, so a new round clears nothing and never wraps.
class RoundMarks {
public:
    void start(std::size_t items) {
        at_.resize(std::max(at_.size(), items), 0);
        ++round_;
    }
    // False when item i was taken already in this round.
    bool take(std::size_t i) {
        if (at_[i] == round_) {
            return false;
        }
        at_[i] = round_;
        return true;
    }

private:
    std::vector<std::uint64_t> at_;
    std::uint64_t round_ = 0;
};

// Segment and slot indices are 32-bit, with room for 2 * count slots and
// the no_item marker.
void check_index_range(std::size_t count);

// Cell indices are clamped into the grid, so points that rounding puts
// slightly outside land in the border cells.
struct Grid {
    double x0 = 0.0;
    double y0 = 0.0;
    double size = 1.0;
    double inverse = 1.0;
    std::int64_t columns = 1;
    std::int64_t rows = 1;

    // The last column and row as doubles, set with the counts.
    double last_column = 0.0;
    double last_row = 0.0;

    // Floor without the call or a conversion of the count: below the last
    // (an integer) the truncation is the floor, a value reaches the last
    // when its floor does, and NaN or negatives clamp to 0.
    static std::int64_t cell_of(double v, double origin, double inverse, double last) {
        return static_cast<std::int64_t>(std::min(std::max(0.0, (v - origin) * inverse), last));
    }
    std::int64_t column(double x) const { return cell_of(x, x0, inverse, last_column); }
    std::int64_t row(double y) const { return cell_of(y, y0, inverse, last_row); }
    // Column-major: the stages visit points in ascending x.
    std::size_t cell(std::int64_t cx, std::int64_t cy) const { return static_cast<std::size_t>(cx * rows + cy); }
    std::size_t cell_count() const { return static_cast<std::size_t>(columns * rows); }
    std::size_t cell_of(const Point2d &p) const { return cell(column(p.x), row(p.y)); }
};

// The cells within `reach` of a point on each axis, clamped into the grid.
struct CellBox {
    std::int64_t x_lo, x_hi, y_lo, y_hi;
};
inline CellBox reach_box(const Grid &grid, const Point2d &p, double reach) {
    return {grid.column(p.x - reach), grid.column(p.x + reach), grid.row(p.y - reach), grid.row(p.y + reach)};
}

// The bounding box of points; empty, it runs from +inf to -inf.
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
    void add(const Extent &e) {
        min_x = std::min(min_x, e.min_x);
        min_y = std::min(min_y, e.min_y);
        max_x = std::max(max_x, e.max_x);
        max_y = std::max(max_y, e.max_y);
    }
    double scale() const {
        return std::max({std::fabs(min_x), std::fabs(min_y), std::fabs(max_x), std::fabs(max_y)});
    }
};

// Cells of a quarter of the median longer side: smaller ones would make a
// typical segment register in many, and copies would shrink them without
// bound. The median says nothing of the long segments when most are points
// or stubs, and cells that shrink with the count would then register each
// long one in ever more. A segment crosses about (|dx| + |dy|) / size cell
// borders, so cells of at least a twelfth of the mean |dx| + |dy| keep the
// registrations of all segments within a fixed number per segment,
// whatever the count. Where that binds, the segments that start in a cell
// are on average a twelfth of those that cross it, so the searches read
// fewer points there than long segments they read anyway.
constexpr double cell_per_typical_length = 0.25;
constexpr double cell_per_mean_crossings = 1.0 / 12.0;

Extent extent_of(const std::vector<Segment> &segments);

// What sizes a grid over segments: their bounding box and the smallest
// cell worth having.
struct SegmentLayout {
    Extent extent;
    double smallest_cell = 0.0;
};
SegmentLayout layout_of(const std::vector<Segment> &segments);

// Cells about as large as min_size, but never more than a few per item.
Grid make_grid(const Extent &extent, double min_size, std::size_t items);

// Column by column, the rows the band around s spans there: a long
// diagonal touches O(length) cells, not its whole box.
template <typename Visit>
void for_each_band_cell(const Grid &grid, double band, const Segment &s, Visit &&visit) {
    const double lo_x = std::min(s.first.x, s.second.x);
    const double hi_x = std::max(s.first.x, s.second.x);
    const double lo_y = std::min(s.first.y, s.second.y);
    const double hi_y = std::max(s.first.y, s.second.y);
    const std::int64_t cx_lo = grid.column(lo_x - band);
    const std::int64_t cx_hi = grid.column(hi_x + band);
    if (cx_hi - cx_lo <= 1) {
        const std::int64_t cy_hi = grid.row(hi_y + band);
        for (std::int64_t cy = grid.row(lo_y - band); cy <= cy_hi; ++cy) {
            for (std::int64_t cx = cx_lo; cx <= cx_hi; ++cx) {
                visit(grid.cell(cx, cy));
            }
        }
        return;
    }
    const double slope = (s.second.y - s.first.y) / (s.second.x - s.first.x);
    for (std::int64_t cx = cx_lo; cx <= cx_hi; ++cx) {
        const double from = std::max(lo_x, grid.x0 + static_cast<double>(cx) * grid.size - band);
        const double to = std::min(hi_x, grid.x0 + static_cast<double>(cx + 1) * grid.size + band);
        double y_a = s.first.y + (from - s.first.x) * slope;
        double y_b = s.first.y + (to - s.first.x) * slope;
        if (y_a > y_b) {
            std::swap(y_a, y_b);
        }
        const double pad = band + (std::fabs(y_b) + std::fabs(y_a)) * rounding_slack;
        const std::int64_t cy_hi = grid.row(std::min(y_b, hi_y) + pad);
        for (std::int64_t cy = grid.row(std::max(y_a, lo_y) - pad); cy <= cy_hi; ++cy) {
            visit(grid.cell(cx, cy));
        }
    }
}

// What a search may still read, in entries, pieces or nodes. A run of
// base entries it may read is cut off before its loop, which then pays
// nothing per entry.
class ReadBudget {
public:
    explicit ReadBudget(std::uint64_t left) : left_(left) {}
    bool operator>(int) const { return left_ > 0; }
    void operator--() { --left_; }
    bool operator==(int) const { return left_ == 0; }
    std::uint64_t left() const { return left_; }
    const std::uint32_t *stop(const std::uint32_t *begin, const std::uint32_t *end) const {
        return static_cast<std::uint64_t>(end - begin) > left_ ? begin + left_ : end;
    }
    void spend(std::uint64_t n) { left_ -= std::min(n, left_); }

private:
    std::uint64_t left_;
};

// A budget that never runs out, and costs nothing to take from.
struct UnlimitedReads {
    bool operator>(int) const { return true; }
    void operator--() {}
    bool operator==(int) const { return false; }
    const std::uint32_t *stop(const std::uint32_t *, const std::uint32_t *end) const { return end; }
    void spend(std::uint64_t) {}
};

// What the index and the change log did, counted per call so that a test
// can tell linear work from quadratic without timing anything.
struct WorkCounts {
    std::uint64_t registrations = 0;    // cell entries written by the index
    std::uint64_t stamped_cells = 0;    // cells stamped by the change log
    std::uint64_t visited_cells = 0;    // index cells read by the searches
    std::uint64_t visited_entries = 0;  // segments those reads produced
    std::uint64_t box_reads = 0;        // box tree nodes and segments read by the searches
    std::uint64_t searches = 0;         // owner searches of dangling ends
    std::uint64_t owner_entries = 0;    // index entries or filed slots those searches read
    std::uint64_t region_walks = 0;     // stages that looked only where the list changed
    std::uint64_t walked_keys = 0;      // keys the stages walked or derived
};

}  // namespace linerepair

#endif
