// Grid sizing and the segment index of attachment: a counting pass and a
// fill pass over the band cells of every segment, then linked extras for
// the segments that change while the index is kept.
#include "segment_grid.h"

#include <stdexcept>

namespace linerepair {
namespace {

// Cells no smaller than this, in coordinate units, nor than the fraction
// below of the coordinate magnitude: smaller cells would have borders that
// rounding cannot tell apart.
constexpr double minimum_cell = 1e-4;
constexpr double minimum_cell_fraction = 1e-9;
// The ring bound is shrunk by this relative margin, before and after
// squaring, so that its own rounding never makes it exceed a true distance.
constexpr double ring_bound_margin = 1e-9;

}  // namespace

void check_index_range(std::size_t count) {
    if (count >= no_item / 2) {
        throw std::length_error("too many segments for the repair index");
    }
}

Extent extent_of(const std::vector<Segment> &segments) {
    Extent extent;
    for (const Segment &s : segments) {
        extent.add(s.first);
        extent.add(s.second);
    }
    return extent;
}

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

void SegmentIndex::build(const std::vector<Segment> &segments, double owner_band) {
    const Extent extent = extent_of(segments);
    const double scale = extent.scale();
    grid_ = make_grid(extent, std::max(minimum_cell, scale * minimum_cell_fraction), segments.size());
    slack_ = (scale + grid_.size) * rounding_slack + slack_floor;
    band_ = owner_band + slack_ + grid_.size * cell_border_rounding;

    start_.assign(grid_.cell_count() + 1, 0);
    for (const Segment &s : segments) {
        for_each_band_cell(grid_, band_, s, [this](std::size_t c) { ++start_[c + 1]; });
    }
    for (std::size_t c = 0; c < grid_.cell_count(); ++c) {
        start_[c + 1] += start_[c];
    }
    items_.resize(start_.back());
    extra_head_.assign(start_.begin(), start_.end() - 1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        for_each_band_cell(grid_, band_, segments[i], [this, i](std::size_t c) {
            items_[extra_head_[c]++] = static_cast<std::uint32_t>(i);
        });
    }
    extra_head_.assign(grid_.cell_count(), no_item);
    extra_items_.clear();
    ready_ = true;
}

void SegmentIndex::add(const Segment &s, std::uint32_t index) {
    for_each_band_cell(grid_, band_, s, [this, index](std::size_t c) {
        extra_items_.push_back({index, extra_head_[c]});
        extra_head_[c] = static_cast<std::uint32_t>(extra_items_.size() - 1);
    });
}

double SegmentIndex::squared_lower_bound(const Point2d &p, std::int64_t cx, std::int64_t cy,
                                         std::int64_t ring) const {
    const Grid &g = grid_;
    const double x_lo = g.x0 + static_cast<double>(cx - ring) * g.size;
    const double x_hi = g.x0 + static_cast<double>(cx + ring + 1) * g.size;
    const double y_lo = g.y0 + static_cast<double>(cy - ring) * g.size;
    const double y_hi = g.y0 + static_cast<double>(cy + ring + 1) * g.size;
    const double d = std::min({p.x - x_lo, x_hi - p.x, p.y - y_lo, y_hi - p.y}) * (1.0 - ring_bound_margin) -
                     slack_ - g.size * cell_border_rounding;
    return d > 0.0 ? d * d * (1.0 - ring_bound_margin) : 0.0;
}

}  // namespace linerepair
