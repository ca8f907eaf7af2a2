// Uniform grids for the topology stages, and the segment index built on one:
// every segment registered in the cells a thin band around it touches, so
// that the owner and target searches of attachment read a few cells.
#ifndef LINEREPAIR_SEGMENT_GRID_H
#define LINEREPAIR_SEGMENT_GRID_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "geometry.h"

namespace linerepair {

class Progress;

constexpr std::uint32_t no_item = std::numeric_limits<std::uint32_t>::max();

// Rounding of cell boundaries and projections is far below this fraction
// of the coordinate magnitude; every grid bound is widened by it.
constexpr double rounding_slack = 1e-12;
// Keeps a slack positive when every coordinate is zero.
constexpr double slack_floor = 1e-300;
// A cell border x0 + c * size is off by far less than this fraction of the
// cell size; bands and ring bounds give it up.
constexpr double cell_border_rounding = 1e-9;

// Segment and slot indices are 32-bit, with room for 2 * count slots and
// the no_item marker.
void check_index_range(std::size_t count);

// A uniform grid over a rectangle; cell indices are clamped into it, so
// points that rounding puts slightly outside land in the border cells.
struct Grid {
    double x0 = 0.0;
    double y0 = 0.0;
    double size = 1.0;
    double inverse = 1.0;
    std::int64_t columns = 1;
    std::int64_t rows = 1;

    std::int64_t cell_of(double v, double origin, std::int64_t count) const {
        const double c = std::floor((v - origin) * inverse);
        if (!(c >= 0.0)) {
            return 0;
        }
        if (c >= static_cast<double>(count - 1)) {
            return count - 1;
        }
        return static_cast<std::int64_t>(c);
    }
    std::int64_t column(double x) const { return cell_of(x, x0, columns); }
    std::int64_t row(double y) const { return cell_of(y, y0, rows); }
    // Column-major: the stages visit points in ascending x, so cells of
    // one column are touched together.
    std::size_t cell(std::int64_t cx, std::int64_t cy) const {
        return static_cast<std::size_t>(cx * rows + cy);
    }
    std::size_t cell_count() const { return static_cast<std::size_t>(columns * rows); }
};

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

Extent extent_of(const std::vector<Segment> &segments);

// A quarter of the median of the segments' longer sides: cells below it
// would make a typical segment register in many of them, and copies of one
// segment would shrink the cells without bound through the count alone.
double smallest_useful_cell(const std::vector<Segment> &segments);

// Cells about as large as the given minimum, but never so small that the
// grid holds more than a few cells per item.
Grid make_grid(const Extent &extent, double min_size, std::size_t items);

// Column by column, the rows that the band around the segment spans
// inside that column: long diagonals touch O(length) cells, not the
// whole bounding box.
template <typename Visit>
void for_each_band_cell(const Grid &grid, double band, const Segment &s, Visit &&visit) {
    const double lo_x = std::min(s.first.x, s.second.x);
    const double hi_x = std::max(s.first.x, s.second.x);
    const double lo_y = std::min(s.first.y, s.second.y);
    const double hi_y = std::max(s.first.y, s.second.y);
    const std::int64_t cx_lo = grid.column(lo_x - band);
    const std::int64_t cx_hi = grid.column(hi_x + band);
    if (cx_hi - cx_lo <= 1) {
        const std::int64_t cy_lo = grid.row(lo_y - band);
        const std::int64_t cy_hi = grid.row(hi_y + band);
        for (std::int64_t cy = cy_lo; cy <= cy_hi; ++cy) {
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
        const std::int64_t cy_lo = grid.row(std::max(y_a, lo_y) - pad);
        const std::int64_t cy_hi = grid.row(std::min(y_b, hi_y) + pad);
        for (std::int64_t cy = cy_lo; cy <= cy_hi; ++cy) {
            visit(grid.cell(cx, cy));
        }
    }
}

// What the index and the change log did, counted per call so that a test
// can tell linear work from quadratic without timing anything.
struct WorkCounts {
    std::uint64_t registrations = 0;  // cell entries written by the index
    std::uint64_t stamped_cells = 0;  // cells stamped by the change log
    std::uint64_t visited_cells = 0;  // index cells read by the searches
    std::uint64_t visited_entries = 0;  // segments those reads produced
    std::uint64_t searches = 0;       // owner searches of dangling ends
    std::uint64_t region_walks = 0;   // stages that looked only where the list changed
    std::uint64_t walked_keys = 0;    // keys the stages walked or derived
};

// The segments, registered in every grid cell that a thin band around them
// touches. Built once per call and kept across passes: cells only ever
// gain entries (a moved segment registers again, a shortened one stays
// where it was), so every cell yields at least the segments that pass
// through it now. Whoever changes the list without telling the index must
// reset() it.
//
// A cut does not register the piece along its length, which would make a
// long wall with many T-junctions quadratic. The registered segment and
// every piece cut from it form a family on the registered line, sorted by
// where each piece starts along it; an entry of the family's root yields
// the pieces whose stretch of the line meets the cell.
class SegmentIndex {
public:
    bool ready() const { return ready_; }
    void reset() { ready_ = false; }

    // Registers every segment; the band is widened by owner_band so that a
    // segment with an end within reach of a point lists in the point's cell.
    // progress, when not null, is pulsed once per segment of each sweep.
    void build(const std::vector<Segment> &segments, double owner_band, WorkCounts &work,
               Progress *progress = nullptr);

    // Segment `index` moved: registers it where it lies now.
    void add(const std::vector<Segment> &segments, std::uint32_t index, WorkCounts &work);

    // Segment `target` was cut and `piece` appended with the part beyond
    // the cut.
    void split(const std::vector<Segment> &segments, std::uint32_t target, std::uint32_t piece,
               WorkCounts &work);

    // Visits the segments listed in cell c. Entries above `limit` may be
    // left out: the caller has no use for them. Base entries come in index
    // order and a family's pieces all come after its root, so the scan of a
    // crowded cell ends at the first entry above the limit.
    template <typename Visit>
    void for_each_in_cell(std::size_t c, const std::uint32_t &limit, Visit &&visit,
                          WorkCounts &work) const {
        ++work.visited_cells;
        for (std::uint32_t r = start_[c]; r < start_[c + 1]; ++r) {
            const std::uint32_t e = items_[r];
            if (e > limit) {
                break;
            }
            visit_entry(c, e, limit, visit, work);
        }
        for (std::uint32_t r = extra_head_[c]; r != no_item; r = extra_items_[r].next) {
            const std::uint32_t e = extra_items_[r].segment;
            if (e <= limit) {
                visit_entry(c, e, limit, visit, work);
            }
        }
    }

    const Grid &grid() const { return grid_; }
    double slack() const { return slack_; }
    double band() const { return band_; }

    // No segment outside the square of cells within `ring` of cell
    // (cx, cy) comes closer to p than this squared distance: the distance
    // from p to the square's border, less the rounding of cell borders.
    // Where the square reaches past the grid, the border used lies inside
    // the clamped edge cells, which only makes the bound smaller.
    double squared_lower_bound(const Point2d &p, std::int64_t cx, std::int64_t cy,
                               std::int64_t ring) const;

private:
    struct Registration {
        std::uint32_t segment;
        std::uint32_t next;
    };
    struct Family {
        Segment line;  // the root as it was registered
        std::uint32_t root = no_item;
        std::uint32_t first_piece = no_item;
        std::map<double, std::uint32_t> pieces;  // start parameter on the line -> segment
    };
    struct Span {
        double from;
        double to;
    };

    template <typename Visit>
    void visit_entry(std::size_t c, std::uint32_t e, const std::uint32_t &limit, Visit &visit,
                     WorkCounts &work) const {
        const std::uint32_t f = e < family_of_.size() ? family_of_[e] : no_item;
        if (f == no_item || families_[f].root != e) {
            ++work.visited_entries;
            visit(e);
            return;
        }
        const Family &family = families_[f];
        // Pieces are appended, so the first one has the family's lowest
        // index after the root's.
        if (family.first_piece > limit) {
            ++work.visited_entries;
            visit(e);
            return;
        }
        const Span span = span_in_cell(family.line, c);
        if (!(span.from <= span.to)) {
            return;
        }
        auto it = family.pieces.upper_bound(span.from);
        if (it != family.pieces.begin()) {
            --it;
        }
        for (; it != family.pieces.end() && it->first <= span.to; ++it) {
            if (it->second <= limit) {
                ++work.visited_entries;
                visit(it->second);
            }
        }
    }

    // The parameters of `line` within the cell's box, widened so that it
    // covers every piece that lies within owner_tolerance of the line.
    Span span_in_cell(const Segment &line, std::size_t c) const;
    void register_segment(const Segment &s, std::uint32_t index, WorkCounts &work);
    // Registers every piece still in the family on its own and dissolves
    // the family, before its root moves away from the line.
    void dissolve(const std::vector<Segment> &segments, std::uint32_t f, WorkCounts &work);

    Grid grid_;
    double slack_ = 0.0;
    double band_ = 0.0;
    double family_tolerance_ = 0.0;
    bool ready_ = false;
    std::vector<std::uint32_t> start_;
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> extra_head_;
    std::vector<Registration> extra_items_;
    std::vector<std::uint32_t> family_of_;  // per segment, or no_item
    std::vector<double> piece_start_;       // per family member
    std::vector<Family> families_;
};

}  // namespace linerepair

#endif
