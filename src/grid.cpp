// Grid sizing: cells about as large as the searches' reach, never so many
// that a list holds more than a few cells per item.
#include "grid.h"

#include <stdexcept>

namespace linerepair {
namespace {

// See smallest_useful_cell(); it looks at about this many segments.
constexpr double cell_per_typical_length = 0.25;
constexpr std::size_t length_sample = 1024;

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

double smallest_useful_cell(const std::vector<Segment> &segments) {
    if (segments.empty()) {
        return 0.0;
    }
    // An evenly strided sample is as good a guide as the whole list, and
    // costs the same at every size.
    const std::size_t stride = std::max<std::size_t>(1, segments.size() / length_sample);
    std::vector<double> lengths;
    for (std::size_t i = 0; i < segments.size(); i += stride) {
        const Segment &s = segments[i];
        lengths.push_back(std::max(std::fabs(s.second.x - s.first.x), std::fabs(s.second.y - s.first.y)));
    }
    const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
    std::nth_element(lengths.begin(), middle, lengths.end());
    return *middle * cell_per_typical_length;
}

Grid make_grid(const Extent &extent, double min_size, std::size_t items) {
    Grid grid;
    grid.x0 = extent.min_x;
    grid.y0 = extent.min_y;
    const double width = extent.max_x - extent.min_x;
    const double height = extent.max_y - extent.min_y;
    const double target = static_cast<double>(std::max<std::size_t>(items, 1));
    // Extents near the largest double overflow the product of the sides;
    // the product of the roots does not.
    const double area = width * height / target;
    const double side = std::isfinite(area) ? std::sqrt(area) : std::sqrt(width) * std::sqrt(height / target);
    double size = std::max({min_size, side, width / target, height / target});
    if (!(size > 0.0)) {
        size = 1.0;
    }
    grid.size = size;
    grid.inverse = 1.0 / size;
    const double columns = std::floor(width * grid.inverse);
    const double rows = std::floor(height * grid.inverse);
    // What no finite cell can split (a span beyond the largest double, a
    // size whose inverse overflows, no points at all) gets one cell: every
    // lookup lands in it, which is slow but exact.
    if (!(std::isfinite(size) && std::isfinite(grid.inverse) && columns >= 0.0 && rows >= 0.0)) {
        grid.inverse = 0.0;
        return grid;
    }
    grid.columns = static_cast<std::int64_t>(std::min(columns, target)) + 1;
    grid.rows = static_cast<std::int64_t>(std::min(rows, target)) + 1;
    return grid;
}

}  // namespace linerepair
