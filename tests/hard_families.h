// Segment lists that crowd one place: copies of one segment, short stubs
// ending near one long target, and collinear segments nested inside each
// other. Shared by the differential test, the work-count test and the
// benchmarks, so that all three exercise the same shapes.
#ifndef LINEREPAIR_TESTS_HARD_FAMILIES_H
#define LINEREPAIR_TESTS_HARD_FAMILIES_H

#include <cstddef>
#include <string>
#include <vector>

#include "geometry.h"

namespace linerepair {
namespace families {

enum class Direction { horizontal, vertical, diagonal };

// n copies of one 10 px segment from the origin; {0, 0, 10, 0} is the input
// that once wrapped the index's 32-bit totals at 65,536 copies.
inline std::vector<Segment> copies(std::size_t n, Direction direction) {
    const Point2d end = direction == Direction::horizontal ? Point2d{10.0, 0.0}
                        : direction == Direction::vertical ? Point2d{0.0, 10.0}
                                                           : Point2d{10.0, 10.0};
    return std::vector<Segment>(n, Segment{{0.0, 0.0}, end});
}

// A wall with T-junctions: one long horizontal target and n vertical
// stubs 5 px apart, on alternating sides, whose near ends lie 1 to 4 px
// from it (4 px stays out of reach at threshold 3). The target comes first
// or last in the list and runs left to right or reversed.
struct StubOrder {
    bool target_last;
    bool target_reversed;
};

inline std::vector<Segment> stubs(std::size_t n, StubOrder order) {
    const double length = 5.0 * static_cast<double>(n) + 10.0;
    const Segment target = order.target_reversed ? Segment{{length, 0.0}, {0.0, 0.0}}
                                                 : Segment{{0.0, 0.0}, {length, 0.0}};
    std::vector<Segment> out;
    out.reserve(n + 1);
    if (!order.target_last) {
        out.push_back(target);
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double x = 5.0 + 5.0 * static_cast<double>(i);
        const double side = i % 2 == 0 ? 1.0 : -1.0;
        const double gap = 1.0 + static_cast<double>(i % 4);
        out.push_back({{x, side * gap}, {x, side * (gap + 6.0)}});
    }
    if (order.target_last) {
        out.push_back(target);
    }
    return out;
}

// n horizontal segments on one line, each inside the one before it: the
// ends step in by `step` px from both sides, longest first.
inline std::vector<Segment> nested(std::size_t n, double step) {
    const double length = 2.0 * step * static_cast<double>(n) + 10.0;
    std::vector<Segment> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double in = step * static_cast<double>(i);
        out.push_back({{in, 0.0}, {length - in, 0.0}});
    }
    return out;
}

struct Family {
    std::string name;
    std::vector<Segment> (*make)(std::size_t n);
};

// Every family at threshold 3, by name; the benchmarks and the work-count
// test run each of them at two sizes.
inline const std::vector<Family> &all() {
    static const std::vector<Family> list = {
        {"copies_h", [](std::size_t n) { return copies(n, Direction::horizontal); }},
        {"copies_v", [](std::size_t n) { return copies(n, Direction::vertical); }},
        {"copies_d", [](std::size_t n) { return copies(n, Direction::diagonal); }},
        {"stubs_first", [](std::size_t n) { return stubs(n, {false, false}); }},
        {"stubs_first_reversed", [](std::size_t n) { return stubs(n, {false, true}); }},
        {"stubs_last", [](std::size_t n) { return stubs(n, {true, false}); }},
        {"stubs_last_reversed", [](std::size_t n) { return stubs(n, {true, true}); }},
        {"nested_1px", [](std::size_t n) { return nested(n, 1.0); }},
        {"nested_5px", [](std::size_t n) { return nested(n, 5.0); }},
    };
    return list;
}

}  // namespace families
}  // namespace linerepair

#endif
