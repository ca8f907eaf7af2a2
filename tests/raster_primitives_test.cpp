// clamp and bresenham_line: the exact walks (including the asymmetry the
// strict comparisons cause) and the invariants every walk must keep.
#include <cstdlib>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "raster_primitives.h"

namespace {

using Walk = std::vector<cv::Point>;

// Sizes are given rows first but points x first, so x is bounded by cols and y by rows: with 10
// rows and 4 cols, {9, 20} becomes {3, 9}.
struct ClampCase {
    const char *name;
    int rows;
    int cols;
    cv::Point in;
    cv::Point expected;
};

TEST(RasterPrimitives, ClampForcesPointsIntoTheImage) {
    const ClampCase cases[] = {
        {"negative x", 10, 4, {-5, 7}, {0, 7}},
        {"beyond both sizes", 10, 4, {9, 20}, {3, 9}},
        {"inside stays", 10, 4, {2, 3}, {2, 3}},
        // Upper bound first, lower bound last: never (-1, -1).
        {"empty image", 0, 0, {6, -8}, {0, 0}},
        {"int extremes", 10, 4, {INT32_MIN, INT32_MAX}, {0, 9}},
    };
    for (const ClampCase &c : cases) {
        // Only the size of the image matters here; its pixels are never set or read.
        const cv::Mat image(c.rows, c.cols, CV_8UC3);
        EXPECT_EQ(clamp(c.in, image), c.expected) << c.name;
    }
}

struct WalkCase {
    const char *name;
    int x0, y0, x1, y1;
    Walk expected;
};

TEST(RasterPrimitives, BresenhamWalksExactly) {
    // On a tie the walk stays on the side it started from: at x = 2, halfway between (0, 0) and
    // (4, 1), the forward walk is still on y = 0 and the backward one on y = 1.
    const WalkCase cases[] = {
        {"single point", 5, 5, 5, 5, {{5, 5}}},
        {"vertical up", 0, 0, 0, -3, {{0, 0}, {0, -1}, {0, -2}, {0, -3}}},
        {"diagonal", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
        {"shallow forward", 0, 0, 4, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 1}, {4, 1}}},
        {"shallow backward", 4, 1, 0, 0, {{4, 1}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {"steep forward", 0, 0, 1, 2, {{0, 0}, {0, 1}, {1, 2}}},
        {"steep backward", 1, 2, 0, 0, {{1, 2}, {1, 1}, {0, 0}}},
        {"two before one", 0, 0, 2, 1, {{0, 0}, {1, 0}, {2, 1}}},
        {"one before two", 2, 1, 0, 0, {{2, 1}, {1, 1}, {0, 0}}},
    };
    for (const WalkCase &c : cases) {
        EXPECT_EQ(bresenham_line(c.x0, c.y0, c.x1, c.y1), c.expected) << c.name;
    }
}

// Spans must fit in an int, as the direction checks subtract the ends unwidened. A failed ASSERT
// leaves only this helper, so the caller goes on to its next walk.
void expect_walk_invariants(int x0, int y0, int x1, int y1) {
    const Walk walk = bresenham_line(x0, y0, x1, y1);
    const long long dx = std::llabs(static_cast<long long>(x1) - x0);
    const long long dy = std::llabs(static_cast<long long>(y1) - y0);
    // One point per step along the longer axis, plus the start: (0, 0) to (4, 1) gives 5. Being
    // fatal, it also keeps front() and back() off an empty walk.
    ASSERT_EQ(static_cast<long long>(walk.size()), std::max(dx, dy) + 1);
    EXPECT_EQ(walk.front(), cv::Point(x0, y0));
    EXPECT_EQ(walk.back(), cv::Point(x1, y1));
    for (std::size_t k = 1; k < walk.size(); ++k) {
        const int step_x = walk[k].x - walk[k - 1].x;
        const int step_y = walk[k].y - walk[k - 1].y;
        ASSERT_LE(std::abs(step_x), 1);
        ASSERT_LE(std::abs(step_y), 1);
        ASSERT_TRUE(step_x != 0 || step_y != 0);
        // Monotone towards the end on both axes.
        ASSERT_GE(step_x * (x1 - x0), 0);
        ASSERT_GE(step_y * (y1 - y0), 0);
    }
}

TEST(RasterPrimitives, EveryWalkIsEightConnectedAndComplete) {
    // Covers every octant, both axes and, at (0, 0), the walk of a single point.
    for (int x1 = -6; x1 <= 6; ++x1) {
        for (int y1 = -6; y1 <= 6; ++y1) {
            expect_walk_invariants(0, 0, x1, y1);
        }
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> coord(-3000, 3000);
    for (int k = 0; k < 500; ++k) {
        // The order in which the four draws are made is unspecified, which is harmless since all
        // share one range.
        expect_walk_invariants(coord(rng), coord(rng), coord(rng), coord(rng));
    }
}

TEST(RasterPrimitives, WalksNearTheIntLimitsDoNotOverflow) {
    // The error term of a span this long overflows 32 bits when doubled.
    const Walk walk = bresenham_line(INT32_MAX - 2, 0, INT32_MAX, 2);
    // The parentheses around the expected walk keep the macro from splitting it at its commas.
    EXPECT_EQ(walk, (Walk{{INT32_MAX - 2, 0}, {INT32_MAX - 1, 1}, {INT32_MAX, 2}}));
    const Walk steep = bresenham_line(INT32_MIN, 0, INT32_MIN + 1, 3);
    EXPECT_EQ(steep.size(), 4u);
    EXPECT_EQ(steep.back(), cv::Point(INT32_MIN + 1, 3));
}

}  // namespace
