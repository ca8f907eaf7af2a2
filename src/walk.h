// The integer error-term walk between two grid points, as a visitor, so
// that the trimming can read pixels along it without building a list.
// bresenham_line collects the same points.
#ifndef LINEREPAIR_WALK_H
#define LINEREPAIR_WALK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace linerepair {

inline std::size_t walk_length(int x0, int y0, int x1, int y1) {
    const std::int64_t dx = std::abs(std::int64_t{x1} - x0);
    const std::int64_t dy = std::abs(std::int64_t{y1} - y0);
    return static_cast<std::size_t>(std::max(dx, dy)) + 1;
}

// Calls visit(x, y) for every point from (x0, y0) to (x1, y1), both ends
// included. 64-bit spans and error term: near the int32 limit the doubled
// error term would overflow 32 bits; within it the walk is the classic one.
template <typename Visit>
void walk_line(int x0, int y0, int x1, int y1, Visit &&visit) {
    const std::int64_t dx = std::abs(std::int64_t{x1} - x0);
    const std::int64_t dy = std::abs(std::int64_t{y1} - y0);
    const int sx = x1 > x0 ? 1 : -1;
    const int sy = y1 > y0 ? 1 : -1;
    std::int64_t err = dx - dy;
    int x = x0;
    int y = y0;
    for (;;) {
        visit(x, y);
        if (x == x1 && y == y1) {
            break;
        }
        const std::int64_t e2 = 2 * err;
        // Both tests use the same e2; the strict comparisons decide where
        // the ideal line passes exactly between two pixels.
        if (e2 > -dy) {
            err -= dy;
            x += sx;
        }
        if (e2 < dx) {
            err += dx;
            y += sy;
        }
    }
}

}  // namespace linerepair

#endif
