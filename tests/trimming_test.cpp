// Visible-extent trimming, observed through process_lines with a NaN
// threshold, which turns the topology passes off.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

const double no_topology = std::numeric_limits<double>::quiet_NaN();

struct TrimCase {
    const char *name;
    std::vector<Line2d> input;
    std::vector<Line2d> expected;
};

TEST(Trimming, SegmentsBecomeTheirVisibleStretch) {
    const TrimCase cases[] = {
        // A lone stroke reaches the canvas edges: 2 before the box, 1 after.
        {"lone horizontal", {{0, 0, 10, 0}}, {{-2, 0, 11, 0}}},
        {"lone vertical", {{0, 0, 0, 10}}, {{0, -2, 0, 11}}},
        {"lone diagonal", {{0, 0, 10, 10}}, {{-1, -1, 11, 11}}},
        {"direction kept", {{10, 0, 0, 0}}, {{11, 0, -2, 0}}},
        {"fractions truncate toward zero", {{-0.9, 0.9, 10.99, -0.5}}, {{-2, 0, 11, 0}}},
        // Only the first and last visible pixels count.
        {"crossing keeps the full extent",
         {{0, 5, 20, 5}, {10, 0, 10, 10}},
         {{-2, 5, 21, 5}, {10, -2, 10, 11}}},
        {"covered end is cut back",
         {{0, 5, 20, 5}, {15, 5, 25, 5}},
         {{-2, 5, 12, 5}, {13, 5, 26, 5}}},
        {"zero length under a later stroke is dropped",
         {{5, 0, 5, 0}, {0, 0, 10, 0}},
         {{-2, 0, 11, 0}}},
        {"zero length on its own survives", {{4, 4, 4, 4}}, {{4, 4, 4, 4}}},
        {"reversed duplicate hides the earlier copy",
         {{0, 0, 10, 0}, {10, 0, 0, 0}},
         {{11, 0, -2, 0}}},
        // Coordinates, not indices, decide visibility.
        {"identical duplicates both survive",
         {{0, 0, 10, 0}, {0, 0, 10, 0}},
         {{-2, 0, 11, 0}, {-2, 0, 11, 0}}},
        // Ends one past INT32_MAX and two before INT32_MIN are exact.
        {"at the largest int", {{2147483640, 0, 2147483647, 0}}, {{2147483638, 0, 2147483648.0, 0}}},
        {"at the smallest int",
         {{-2147483648.0, 0, -2147483640, 0}},
         {{-2147483650.0, 0, -2147483639, 0}}},
        // Rounding the overshooting walk ends to nearest would give
        // (5,25)-(25,21): the walk would cross the caps on other pixels.
        {"walk ends truncate", {{6, 24, 24, 22}}, {{4, 24, 25, 21}}},
        {"empty", {}, {}},
    };
    for (const TrimCase &c : cases) {
        EXPECT_EQ(test_support::repair(c.input, no_topology), c.expected) << c.name;
    }
}

TEST(Trimming, LastSegmentAlwaysSurvives) {
    // Ten strokes over one another: whatever is hidden, the last one stays.
    std::vector<Line2d> lines;
    for (int i = 0; i < 10; ++i) {
        lines.push_back({0.0, static_cast<double>(i % 3), 20.0, static_cast<double>(i % 3)});
    }
    lines.push_back({0, 1, 20, 1});
    const std::vector<Line2d> result = test_support::repair(lines, no_topology);
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result.back(), (Line2d{-2, 1, 21, 1}));
}

}  // namespace
