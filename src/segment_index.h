// The segment index of attachment: every segment registered in the cells of
// its own grid that a thin band around it touches, so that the owner and
// target searches read a few cells. Kept across passes, its cells only gain
// entries (a moved segment registers again in the cells that do not list
// it yet, a shortened one stays), so each yields at least the segments
// that pass through it now. A cut registers
// nothing along the piece, which would make a long wall with many
// T-junctions quadratic: the registered segment and its pieces form a family
// on its registered line, and an entry of the family's root yields the
// pieces whose stretch of the line meets the cell.
#ifndef LINEREPAIR_SEGMENT_INDEX_H
#define LINEREPAIR_SEGMENT_INDEX_H

#include <cstdint>
#include <map>
#include <vector>

#include "cell_file.h"
#include "geometry.h"
#include "grid.h"

namespace linerepair {

class Progress;

class SegmentIndex {
public:
    explicit SegmentIndex(WorkCounts &counts) : counts_(&counts) {}
    bool ready() const { return ready_; }

    // owner_band widens the band, so that a segment with an end within reach
    // of a point lists in the point's cell.
    void build(const std::vector<Segment> &segments, double owner_band, Progress &progress);
    // Segment i moved: registers it where it lies now.
    void add(const std::vector<Segment> &segments, std::uint32_t i);
    // Segment target was cut and piece appended with the part beyond the cut.
    void split(const std::vector<Segment> &segments, std::uint32_t target, std::uint32_t piece);

    // Visits the segments listed in cell c, but may leave out those above
    // `limit`, which the visits may lower. Base entries come in index order,
    // so the scan of a crowded cell ends at the first one above the limit.
    // Every entry and family piece read takes one from `budget` (a
    // ReadBudget or UnlimitedReads); at 0 the visit stops, and the caller
    // tells a finished cell by a budget left.
    template <typename Budget, typename Visit>
    void for_each_in_cell(std::size_t c, const std::uint32_t &limit, Budget &budget, Visit &&visit) const {
        ++counts_->visited_cells;
        const std::uint32_t *const begin = file_.built_begin(c);
        const std::uint32_t *const end = budget.stop(begin, file_.built_end(c));
        const std::uint32_t *read = begin;
        for (; read != end && *read <= limit; ++read) {
            visit_entry(c, *read, limit, budget, visit);
        }
        budget.spend(static_cast<std::uint64_t>(read - begin));
        file_.for_each_extra(c, [&](std::uint32_t e) {
            if (e <= limit && budget > 0) {
                --budget;
                visit_entry(c, e, limit, budget, visit);
            }
        });
    }
    template <typename Visit>
    void for_each_in_cell(std::size_t c, const std::uint32_t &limit, Visit &&visit) const {
        UnlimitedReads unlimited;
        for_each_in_cell(c, limit, unlimited, visit);
    }

    // The entries cell c took at the build: a crowded cell lists many.
    std::size_t base_entries(std::size_t c) const { return file_.built_end(c) - file_.built_begin(c); }
    const Grid &grid() const { return grid_; }
    // The coordinate magnitude the slack covers: the list's and a cell's.
    double magnitude() const { return magnitude_; }
    double band() const { return band_; }
    // For the consistency check: family members register nothing of their
    // own and are covered within the band less this tolerance.
    bool in_family(std::uint32_t i) const { return family_of_[i] != no_item; }
    double family_tolerance() const { return family_tolerance_; }

    // No segment outside the square of cells within `ring` of cell (cx, cy)
    // comes closer to p than this squared distance. Where the square reaches
    // past the grid, its border lies inside the clamped edge cells, which
    // only lowers the bound.
    double squared_lower_bound(const Point2d &p, std::int64_t cx, std::int64_t cy, std::int64_t ring) const;

private:
    struct Family {
        Segment line;  // the root as it was registered
        std::uint32_t root;
        std::uint32_t first_piece;  // the lowest index after the root's, as pieces are appended
        std::map<double, std::uint32_t> pieces;  // start parameter on the line -> segment
    };
    struct Span {
        double from, to;
    };

    // Only a family's root has entries.
    template <typename Budget, typename Visit>
    void visit_entry(std::size_t c, std::uint32_t e, const std::uint32_t &limit, Budget &budget,
                     Visit &visit) const {
        if (family_of_[e] == no_item) {
            ++counts_->visited_entries;
            visit(e);
            return;
        }
        const Family &family = families_[family_of_[e]];
        if (family.first_piece > limit) {
            ++counts_->visited_entries;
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
        for (; it != family.pieces.end() && it->first <= span.to && budget > 0; ++it) {
            --budget;
            if (it->second <= limit) {
                ++counts_->visited_entries;
                visit(it->second);
            }
        }
    }

    // The parameters of `line` within the cell's box, widened to cover every
    // piece within the family tolerance of the line.
    Span span_in_cell(const Segment &line, std::size_t c) const;
    void register_segment(const Segment &s, std::uint32_t i);

    WorkCounts *counts_;
    Grid grid_;
    double slack_ = 0.0;
    double magnitude_ = 0.0;
    double band_ = 0.0;
    double family_tolerance_ = 0.0;
    bool ready_ = false;
    // Base entries in index order; a segment registered again since is an
    // extra of the cell.
    CellFile<std::uint32_t> file_;
    std::vector<std::uint32_t> family_of_;  // per segment, or no_item
    std::vector<Family> families_;
};

}  // namespace linerepair

#endif
