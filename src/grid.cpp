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

namespace {

// The cell size that keeps a grid over the box within a few cells per item.
double cell_for_count(double width, double height, double items) {
    return std::max({std::sqrt(width * height / items), width / items, height / items});
}

}  // namespace

Extent extent_of(const std::vector<Segment> &segments) {
    Extent extent;
    for (const Segment &s : segments) {
        extent.add(s.first);
        extent.add(s.second);
    }
    return extent;
}

SegmentLayout layout_of(const std::vector<Segment> &segments) {
    SegmentLayout layout;
    if (segments.empty()) {
        return layout;
    }
    layout.extent = extent_of(segments);
    // An evenly strided sample is as good a guide to the typical length as
    // the whole list, and costs the same at every size.
    constexpr std::size_t length_sample = 1024;
    const std::size_t stride = std::max<std::size_t>(1, segments.size() / length_sample);
    std::vector<double> lengths;
    for (std::size_t i = 0; i < segments.size(); i += stride) {
        const Segment &s = segments[i];
        lengths.push_back(std::max(std::fabs(s.second.x - s.first.x), std::fabs(s.second.y - s.first.y)));
    }
    const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2);
    std::nth_element(lengths.begin(), middle, lengths.end());
    layout.smallest_cell = *middle * cell_per_typical_length;

    // No |dx| + |dy| exceeds the box's width + height, so where the median
    // or the count make cells that large the mean cannot raise them, and
    // the list is not read again.
    const double width = layout.extent.max_x - layout.extent.min_x;
    const double height = layout.extent.max_y - layout.extent.min_y;
    const double count = static_cast<double>(segments.size());
    if ((width + height) * cell_per_mean_crossings <=
        std::max(layout.smallest_cell, cell_for_count(width, height, count))) {
        return layout;
    }
    // The mean takes the whole list: a sample could miss the few long
    // segments that matter.
    double total_x = 0.0;
    double total_y = 0.0;
    for (const Segment &s : segments) {
        total_x += std::fabs(s.second.x - s.first.x);
        total_y += std::fabs(s.second.y - s.first.y);
    }
    layout.smallest_cell = std::max(layout.smallest_cell, (total_x + total_y) / count * cell_per_mean_crossings);
    return layout;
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
    grid.size = std::max(min_size, cell_for_count(width, height, target));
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
