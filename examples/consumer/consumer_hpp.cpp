// The C++ interface of linerepair.hpp: a result that releases itself, and a
// refused input caught as linerepair::Error with its status.
#include <cmath>
#include <cstdio>
#include <vector>

#include <linerepair.hpp>

int main() {
    const std::vector<Line2d> lines{{0.0, 0.0, 40.0, 0.0}, {41.5, 0.0, 41.5, 30.0}};
    const linerepair::Result repaired =
        linerepair::repair(lines, linerepair::Options().distance_threshold(3.0).want_sources(true));
    std::printf("%zu segments, %d passes\n", repaired.size(), repaired.passes());
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        const Line2d &l = repaired[i];
        std::printf("  %g,%g,%g,%g from record %d\n", l.x1, l.y1, l.x2, l.y2, repaired.sources()[i]);
    }

    const std::vector<Line2d> bad{{0.0, NAN, 1.0, 1.0}};
    try {
        linerepair::repair(bad);
    } catch (const linerepair::Error &e) {
        std::printf("refused (status %d): %s\n", static_cast<int>(e.status()), e.what());
        return e.status() == LINEREPAIR_INVALID_ARGUMENT ? 0 : 1;
    }
    return 1;
}
