// Dangling-end attachment on segment lists, stage by stage: owners within
// 1e-6, the nearest target with its tie rule, clamping and split bounds.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"
#include "topology_check.h"

namespace {

using linerepair::Point2d;
using linerepair::Segment;

using test_support::describe;
using test_support::same_bits;

struct AttachCase {
    const char *name;
    std::vector<Segment> input;
    double threshold;
    bool changed;
    std::vector<Segment> expected;
};

TEST(Attachment, MovesDanglingEndsOntoTheNearestSegment) {
    const AttachCase cases[] = {
        // The T-junction: (5,0.5) lands at parameter 0.5, the target is
        // split and the piece appended; (10,0) is then owned by the piece.
        {"T-junction splits", {{{0, 0}, {10, 0}}, {{5, 0.5}, {5, 10}}}, 1.0, true,
         {{{0, 0}, {5, 0}}, {{5, 0}, {5, 10}}, {{5, 0}, {10, 0}}}},
        {"junction already made", {{{0, 0}, {5, 0}}, {{5, 0}, {5, 10}}, {{5, 0}, {10, 0}}}, 1.0, false,
         {{{0, 0}, {5, 0}}, {{5, 0}, {5, 10}}, {{5, 0}, {10, 0}}}},
        {"nothing within reach", {{{0, 0}, {10, 0}}, {{5, 2}, {5, 10}}}, 1.0, false,
         {{{0, 0}, {10, 0}}, {{5, 2}, {5, 10}}}},
        {"exactly at the threshold", {{{0, 0}, {10, 0}}, {{5, 2}, {5, 10}}}, 2.0, true,
         {{{0, 0}, {5, 0}}, {{5, 0}, {5, 10}}, {{5, 0}, {10, 0}}}},
        {"NaN threshold", {{{0, 0}, {10, 0}}, {{5, 0.5}, {5, 10}}}, std::nan(""), false,
         {{{0, 0}, {10, 0}}, {{5, 0.5}, {5, 10}}}},
        // Clamped to 0: exactly onto the first point, no split.
        {"beyond the first end", {{{0, 0}, {10, 0}}, {{-1, 0.5}, {-1, 10}}}, 2.0, true,
         {{{0, 0}, {10, 0}}, {{0, 0}, {-1, 10}}}},
        // The owner is shorter than 0.001 itself, so it is no target either.
        {"sub-0.001 target is ignored", {{{0, 1}, {0.0009, 1}}, {{0, 0}, {0, -0.0005}}}, 2.0, false,
         {{{0, 1}, {0.0009, 1}}, {{0, 0}, {0, -0.0005}}}},
        // 0.001 squared is 1e-6 exactly: still a target. Both owner ends
        // land on its first point.
        {"0.001 target is kept", {{{0, 1}, {0.001, 1}}, {{0, 0}, {0, -0.0005}}}, 2.0, true,
         {{{0, 1}, {0.001, 1}}, {{0, 1}, {0, 1}}}},
        {"zero-length target is ignored", {{{0, 1}, {0, 1}}, {{0, 0}, {0, -0.0005}}}, 2.0, false,
         {{{0, 1}, {0, 1}}, {{0, 0}, {0, -0.0005}}}},
        {"empty", {}, 1.0, false, {}},
    };
    for (const AttachCase &c : cases) {
        std::vector<Segment> segments = c.input;
        EXPECT_EQ(test_support::attach_once(segments, c.threshold * c.threshold), c.changed) << c.name;
        EXPECT_TRUE(same_bits(segments, c.expected)) << c.name << ": " << describe(segments);
    }
}

// The owner ends at the origin; two targets pass it at the same squared
// distance, the second later in the list.
struct TieCase {
    const char *name;
    Segment owner;
    Segment earlier;
    Segment later;
    double threshold;
    Point2d expected_end;
    std::size_t count;
};

TEST(Attachment, TiesAreSettledByTheSquareOfTheStoredRoot) {
    const TieCase cases[] = {
        // sqrt(2)^2 = 2.0000000000000004 > 2: the later target wins.
        {"squared distance 2", {{0, 0}, {0, -10}}, {{-3, 5}, {5, -3}}, {{-5, -3}, {3, 5}}, 1.5, {-1, 1}, 4},
        // sqrt(4)^2 = 4 exactly: the earlier target stays.
        {"squared distance 4", {{0, 0}, {-7, -7}}, {{2, -5}, {2, 5}}, {{-5, 2}, {5, 2}}, 2.0, {2, 0}, 4},
        // sqrt(3)^2 = 2.9999999999999996 < 3: the earlier target stays. Both
        // are reached at their first points (1.5^2 + y^2 rounds to 3); the
        // owner is too short to be a target for their ends.
        {"squared distance 3", {{0, 0}, {0, -0.0005}}, {{1.5, 0.8660254037844386}, {10, 5}},
         {{-1.5, 0.8660254037844386}, {-10, 5}}, 2.0, {1.5, 0.8660254037844386}, 3},
    };
    for (const TieCase &c : cases) {
        std::vector<Segment> segments = {c.owner, c.earlier, c.later};
        ASSERT_TRUE(test_support::attach_once(segments, c.threshold * c.threshold)) << c.name;
        EXPECT_EQ(segments[0].first.x, c.expected_end.x) << c.name << ": " << describe(segments);
        EXPECT_EQ(segments[0].first.y, c.expected_end.y) << c.name;
        EXPECT_EQ(segments.size(), c.count) << c.name;
    }
}

TEST(Attachment, SplitWindowIsStrict) {
    // On (0,0)-(1000000,0), ends at x = 1 and 999999 give the parameters
    // 1e-6 and 0.999999 exactly: moved, but not split.
    struct Case {
        double x;
        bool split;
    };
    for (const Case c : {Case{1, false}, Case{999999, false}, Case{2, true}, Case{999998, true}}) {
        std::vector<Segment> segments = {{{0, 0}, {1000000, 0}}, {{c.x, 0.5}, {c.x, 10}}};
        EXPECT_TRUE(test_support::attach_once(segments, 1.0)) << c.x;
        EXPECT_EQ(segments.size(), c.split ? 3u : 2u) << c.x;
        EXPECT_EQ(segments[1].first.y, 0.0) << c.x;
    }
}

TEST(Attachment, OwnerToleranceIsStrict) {
    // The dangling point (0,0) and, at a distance d, the end of an earlier
    // segment. Below 1e-6 that segment owns (0,0) too and is moved onto the
    // other one; at exactly 1e-6 only the later one owns it and moves.
    struct Case {
        double d;
        double earlier_first_x;
        double later_first_x;
    };
    for (const Case c : {Case{9e-7, 0, 0}, Case{1e-6, 1e-6, 1e-6}}) {
        std::vector<Segment> segments = {{{c.d, 0}, {c.d, 10}}, {{0, 0}, {0, -10}}};
        EXPECT_TRUE(test_support::attach_once(segments, 1.0)) << c.d;
        EXPECT_EQ(segments[0].first.x, c.earlier_first_x) << c.d << ": " << describe(segments);
        EXPECT_EQ(segments[1].first.x, c.later_first_x) << c.d << ": " << describe(segments);
    }
}

TEST(Attachment, BothEndsWithinToleranceMoveTheFirst) {
    // Both ends of the tiny owner lie within 1e-6 of (0,0), which is its
    // second point: still its first point moves.
    std::vector<Segment> segments = {{{5e-7, 0}, {0, 0}}, {{-5, 1}, {5, 1}}};
    ASSERT_TRUE(test_support::attach_once(segments, 4.0));
    EXPECT_EQ(segments[0].first.x, 0.0) << describe(segments);
    EXPECT_EQ(segments[0].first.y, 1.0) << describe(segments);
}

TEST(Attachment, AttachmentWithoutEffectIsNoChange) {
    // (1,0) lies on the long target at a parameter below the split window:
    // the projection is the end itself, nothing moves, nothing splits.
    std::vector<Segment> segments = {{{1, 0}, {1, -10}}, {{-3, 0}, {4194301, 0}}};
    const std::vector<Segment> before = segments;
    EXPECT_FALSE(test_support::attach_once(segments, 9.0));
    EXPECT_TRUE(same_bits(segments, before)) << describe(segments);
}

}  // namespace
