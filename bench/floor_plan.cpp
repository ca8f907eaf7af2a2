// Room-by-room generator of floor-plan-like segment soup, row by row, so
// that the drawing order resembles a detector's scan order.
#include "floor_plan.h"

#include <cmath>
#include <random>

namespace linerepair {
namespace bench {
namespace {

constexpr double room_size = 32.0;
// A rounded average: two walls at 1.45 pieces each plus 0.3 furniture make 3.2 strokes, 3.46 with
// the 8% duplicates, and 0.3 noise brings it to about 3.76.
constexpr double segments_per_room = 4.0;

// Appends to the caller's vector, which must outlive it. All draws share one engine, so adding,
// removing or reordering one changes everything drawn after it for the same seed.
class Drawer {
public:
    Drawer(std::vector<Line2d> &out, std::uint64_t seed) : out_(out), rng_(seed) {}

    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    bool chance(double p) { return real(0.0, 1.0) < p; }

    void stroke(double x1, double y1, double x2, double y2) {
        const double j = 0.45;
        // Braces evaluate left to right, which fixes the order of the four draws.
        Line2d l{x1 + real(-j, j), y1 + real(-j, j), x2 + real(-j, j), y2 + real(-j, j)};
        out_.push_back(l);
        if (chance(0.08)) {
            const double o = real(-0.4, 0.4);
            if (chance(0.5)) {
                out_.push_back({l.x2 + o, l.y2 - o, l.x1 + o, l.y1 - o});
            } else {
                out_.push_back({l.x1 + o, l.y1 + o, l.x2 + o, l.y2 + o});
            }
        }
    }

    // A wall along x (horizontal) or y from `from` to `to` at `at`, maybe
    // with a door gap; its ends overshoot or stop short of the junction.
    void wall(bool horizontal, double at, double from, double to) {
        const auto end_shift = [this]() {
            const double r = real(0.0, 1.0);
            // Positive lengthens the wall at either end, negative shortens it: 8 to 40 with shifts
            // 2 and -1.5 becomes 6 to 38.5.
            return r < 0.2 ? real(1.0, 3.0) : r < 0.4 ? -real(1.0, 2.5) : 0.0;
        };
        from -= end_shift();
        to += end_shift();
        std::vector<std::pair<double, double>> pieces;
        // Above 16 the door's range is never empty. For 8 to 40 the door starts between 12 and 28
        // and ends by 37, leaving at least 3 units of wall.
        if (chance(0.45) && to - from > 16.0) {
            const double door = real(from + 4.0, to - 12.0);
            pieces.push_back({from, door});
            pieces.push_back({door + real(6.0, 9.0), to});
        } else {
            pieces.push_back({from, to});
        }
        for (const auto &piece : pieces) {
            if (horizontal) {
                stroke(piece.first, at, piece.second, at);
            } else {
                stroke(at, piece.first, at, piece.second);
            }
        }
    }

    void room(double x, double y) {
        // Only the low-y and low-x walls; the next row and column supply the other two, so the
        // plan's far edges stay open.
        wall(true, y, x, x + room_size);
        wall(false, x, y, y + room_size);
        if (chance(0.3)) {
            const double fx = x + real(6.0, 20.0);
            const double fy = y + real(6.0, 20.0);
            const double len = real(5.0, 12.0);
            if (chance(0.5)) {
                stroke(fx, fy, fx + len, fy + real(-2.0, 2.0));
            } else {
                stroke(fx, fy, fx + real(-2.0, 2.0), fy + len);
            }
        }
        if (chance(0.3)) {
            noise(x, y);
        }
    }

    void noise(double x, double y) {
        const double nx = x + real(0.0, room_size);
        const double ny = y + real(0.0, room_size);
        // Bypasses stroke(), so noise is neither jittered nor duplicated.
        out_.push_back({nx, ny, nx + real(-3.0, 3.0), ny + real(-3.0, 3.0)});
    }

private:
    std::vector<Line2d> &out_;
    std::mt19937_64 rng_;
};

}  // namespace

std::vector<Line2d> floor_plan(std::size_t count, std::uint64_t seed) {
    std::vector<Line2d> out;
    // A room adds at most 11 segments, so the last one overshoots count by at most 10 and nothing
    // reallocates.
    out.reserve(count + 16);
    Drawer drawer(out, seed);
    // For 400 segments, sqrt(100) gives 10 rooms a row. Any nonzero count gives at least one,
    // without which the outer loop would never end.
    const auto rooms_per_row = static_cast<std::size_t>(
        std::ceil(std::sqrt(static_cast<double>(count) / segments_per_room)));
    for (std::size_t row = 0; out.size() < count; ++row) {
        for (std::size_t col = 0; col < rooms_per_row && out.size() < count; ++col) {
            drawer.room(8.0 + room_size * static_cast<double>(col),
                        8.0 + room_size * static_cast<double>(row));
        }
    }
    out.resize(count);
    return out;
}

}  // namespace bench
}  // namespace linerepair
