// Grid sizing: cells about as large as the searches' reach, never so many
// that a grid holds more than a few cells per item.
#include "grid.h"

#include <stdexcept>

namespace linerepair {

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
    constexpr std::size_t length_sample = 1024;
    constexpr double cell_per_typical_length = 0.25;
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

// The passes take finite points of magnitude at most 2^510, so the product
// of two sides stays finite. The reach, and so min_size, is infinite for an
// infinite threshold (one infinite cell, inverse 0) and NaN for a NaN one
// (unit cells); an empty extent gets one cell that every lookup lands in.
Grid make_grid(const Extent &extent, double min_size, std::size_t items) {
    Grid grid;
    grid.x0 = extent.min_x;
    grid.y0 = extent.min_y;
    const double width = extent.max_x - extent.min_x;
    const double height = extent.max_y - extent.min_y;
    const double target = static_cast<double>(std::max<std::size_t>(items, 1));
    grid.size = std::max({min_size, std::sqrt(width * height / target), width / target, height / target});
    if (!(grid.size > 0.0)) {
        grid.size = 1.0;
    }
    grid.inverse = 1.0 / grid.size;
    const double columns = std::floor(width * grid.inverse);
    const double rows = std::floor(height * grid.inverse);
    if (!(columns >= 0.0 && rows >= 0.0)) {
        grid.inverse = 0.0;
        return grid;
    }
    grid.columns = static_cast<std::int64_t>(std::min(columns, target)) + 1;
    grid.rows = static_cast<std::int64_t>(std::min(rows, target)) + 1;
    grid.last_column = static_cast<double>(grid.columns - 1);
    grid.last_row = static_cast<double>(grid.rows - 1);
    return grid;
}

}  // namespace linerepair
