// Endpoint clustering and snapping on segment lists, stage by stage: seeds
// in key order, distances from the seed, centroids as sum / count.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint_keys.h"
#include "progress.h"
#include "test_support.h"
#include "topology_check.h"

namespace {

using linerepair::Point2d;
using linerepair::Segment;

using test_support::describe;
using test_support::same_bits;

struct SnapCase {
    const char *name;
    std::vector<Segment> input;
    double threshold;
    bool changed;
    std::vector<Segment> expected;
};

constexpr double third = 1.0 / 3.0;
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Snapping, SnapsClustersToTheirCentroids) {
    const SnapCase cases[] = {
        // (1,0) joins the first cluster, is skipped as a seed, and is taken
        // again by the seed (2,0), whose centroid overwrites its entry.
        {"overlapping clusters", {{{0, 0}, {1, 0}}, {{2, 0}, {5, 5}}}, 1.0, true,
         {{{0.5, 0}, {1.5, 0}}, {{1.5, 0}, {5, 5}}}},
        {"exactly at the threshold", {{{0, 0}, {10, 0}}, {{13, 4}, {20, 4}}}, 5.0, true,
         {{{0, 0}, {11.5, 2}}, {{11.5, 2}, {20, 4}}}},
        {"just under the distance", {{{0, 0}, {10, 0}}, {{13, 4}, {20, 4}}}, 4.999, false,
         {{{0, 0}, {10, 0}}, {{13, 4}, {20, 4}}}},
        {"short segment collapses", {{{0, 0}, {1, 0}}}, 1.0, true, {{{0.5, 0}, {0.5, 0}}}},
        // Members in key order (0,0), (0,1), (1,0): sum_x = 1, divided by 3.
        {"three-point centroid", {{{0, 0}, {1, 0}}, {{0, 0}, {0, 1}}}, 1.0, true,
         {{{third, third}, {third, third}}, {{third, third}, {third, third}}}},
        {"shared endpoint alone", {{{0, 0}, {10, 0}}, {{10, 0}, {10, 10}}}, 1.0, false,
         {{{0, 0}, {10, 0}}, {{10, 0}, {10, 10}}}},
        {"zero threshold", {{{0, 0}, {0.5, 0}}}, 0.0, false, {{{0, 0}, {0.5, 0}}}},
        {"NaN threshold", {{{0, 0}, {0.5, 0}}}, std::nan(""), false, {{{0, 0}, {0.5, 0}}}},
        {"infinite threshold gathers all", {{{0, 0}, {4, 0}}, {{8, 6}, {100, 100}}}, inf, true,
         {{{28, 26.5}, {28, 26.5}}, {{28, 26.5}, {28, 26.5}}}},
        {"empty", {}, 1.0, false, {}},
    };
    for (const SnapCase &c : cases) {
        std::vector<Segment> segments = c.input;
        EXPECT_EQ(test_support::snap_once(segments, c.threshold * c.threshold), c.changed) << c.name;
        EXPECT_TRUE(same_bits(segments, c.expected)) << c.name << ": " << describe(segments);
    }
}

TEST(Snapping, CentroidAddsMembersInKeyOrder) {
    // 0.1 + 0.2 + 0.3 and 0.3 + 0.2 + 0.1 differ in the last bit; members
    // are added in ascending key order whatever the list order.
    const std::vector<Segment> forward = {{{0.1, 0}, {0.2, 0}}, {{0.3, 0}, {50, 50}}};
    const std::vector<Segment> backward = {{{50, 50}, {0.3, 0}}, {{0.2, 0}, {0.1, 0}}};
    std::vector<Segment> a = forward;
    std::vector<Segment> b = backward;
    test_support::snap_once(a, 1.0);
    test_support::snap_once(b, 1.0);
    const double expected = (0.1 + 0.2 + 0.3) / 3;
    ASSERT_NE(expected, (0.3 + 0.2 + 0.1) / 3);
    EXPECT_EQ(a[0].first.x, expected);
    EXPECT_EQ(b[1].first.x, expected);
    EXPECT_EQ(a[0].first.x, a[1].first.x);
}

// The keys' sort deals refs into strips of x, or of y where every x is one,
// and falls back to a comparison sort where the spread is too narrow for a
// finite scale; each way, and the merge of rewritten slots, must give the
// ordered set's keys: ascending, each with its lowest slot.
std::string keys_fault(const std::vector<Segment> &segments, const linerepair::EndpointKeys &keys) {
    std::map<std::pair<double, double>, std::uint32_t> expected;  // point, lowest slot
    for (std::uint32_t slot = 0; slot < 2 * segments.size(); ++slot) {
        const Point2d p = linerepair::slot_point(segments, slot);
        expected.emplace(std::make_pair(p.x, p.y), slot);
    }
    if (keys.points().size() != expected.size()) {
        return std::to_string(keys.points().size()) + " keys, not " + std::to_string(expected.size());
    }
    std::size_t k = 0;
    for (const auto &e : expected) {
        const Point2d p = keys.points()[k];
        if (p.x != e.first.first || p.y != e.first.second || keys.first_slot(k) != e.second) {
            return "key " + std::to_string(k) + " is out of order or has the wrong first slot";
        }
        ++k;
    }
    for (std::uint32_t slot = 0; slot < 2 * segments.size(); ++slot) {
        const Point2d p = keys.points()[keys.key_of_slot(slot)];
        if (!linerepair::key_equal(p, linerepair::slot_point(segments, slot))) {
            return "slot " + std::to_string(slot) + " maps to another key";
        }
    }
    return {};
}

TEST(EndpointKeys, SortEverySpreadIntoKeyOrder) {
    constexpr double tiny = 4.9e-324;
    const auto list = [](Segment (*make)(double)) {
        std::vector<Segment> out;
        for (int i = 0; i < 100; ++i) {
            out.push_back(make(i));
        }
        return out;
    };
    const struct {
        const char *name;
        std::vector<Segment> segments;
    } cases[] = {
        {"spread x", list([](double i) { return Segment{{std::fmod(i * 37, 23), i}, {i, 0.5}}; })},
        {"one x, descending y", list([](double i) { return Segment{{3, 100 - i}, {3, 300 - i}}; })},
        {"one x, in order", list([](double i) { return Segment{{-0.0, 2 * i}, {0.0, 2 * i + 1}}; })},
        {"x too close for a scale", list([](double i) { return Segment{{std::fmod(i, 3) * tiny, i}, {0, -i}}; })},
        {"y too close for a scale", list([](double i) { return Segment{{1, std::fmod(i, 20) * tiny}, {1, 0}}; })},
    };
    for (const auto &c : cases) {
        linerepair::Progress quiet;
        linerepair::EndpointKeys keys;
        std::vector<Segment> segments = c.segments;
        keys.refresh(segments, quiet, linerepair::Parallelism());
        EXPECT_EQ(keys_fault(segments, keys), "") << c.name;
        // Rewritten ends onto one x, in reverse: the merge sorts them apart.
        for (std::uint32_t i = 0; i < 80; ++i) {
            segments[i].second = {-1.0, 80.0 - i};
            keys.record_rewritten(2 * i + 1);
        }
        keys.refresh(segments, quiet, linerepair::Parallelism());
        EXPECT_EQ(keys_fault(segments, keys), "") << c.name << ", merged";
    }
}

}  // namespace
