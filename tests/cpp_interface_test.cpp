// linerepair.hpp against the shared library: the bits of the status
// interface through every kind of range, failures as linerepair::Error,
// results that own and release their arrays when moved, counts beyond
// int32 refused, and a progress callback's exception carried across.
#include "linerepair.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using test_support::floor_plan;

static_assert(!std::is_copy_constructible_v<linerepair::Result>, "a result owns its arrays");
static_assert(std::is_nothrow_move_constructible_v<linerepair::Result>);
static_assert(std::is_nothrow_move_assignable_v<linerepair::Result>);

std::vector<Line2d> records_of(const linerepair::Result &r) {
    return std::vector<Line2d>(r.begin(), r.end());
}

// With default options the bits are those of process_lines, whatever the
// range the records come in.
TEST(CppInterface, EveryRangeGivesTheBitsOfProcessLines) {
    const std::vector<Line2d> plan = floor_plan();
    const std::vector<Line2d> expected = test_support::repair(plan, 3.0);
    EXPECT_EQ(records_of(linerepair::repair(plan)), expected);
    EXPECT_EQ(records_of(linerepair::repair(plan.data(), plan.size())), expected);
    const std::array<Line2d, 2> pair{{{0, 0, 10, 0}, {5, 2, 5, 10}}};
    const Line2d c_array[2] = {{0, 0, 10, 0}, {5, 2, 5, 10}};
    const std::vector<Line2d> pair_expected = test_support::repair({pair.begin(), pair.end()}, 1.0);
    const linerepair::Options one = linerepair::Options().distance_threshold(1.0);
    EXPECT_EQ(records_of(linerepair::repair(pair, one)), pair_expected);
    EXPECT_EQ(records_of(linerepair::repair(c_array, one)), pair_expected);
    const linerepair::Result empty = linerepair::repair(nullptr, 0);
    EXPECT_TRUE(empty.empty());
    EXPECT_NE(empty.lines(), nullptr);
}

TEST(CppInterface, NamedSettersReachTheCall) {
    const std::vector<Line2d> lines = {{0, 0, 10, 0}, {5, 2, 5, 10}, {20, 0, 20, 0}};
    linerepair::Options options;
    EXPECT_EQ(options.distance_threshold(), 3.0);
    EXPECT_EQ(options.max_passes(), LINEREPAIR_MAX_PASSES);
    options.distance_threshold(2.0).max_passes(1).want_sources(true).drop_points(true).topology_only(true);
    const linerepair::Result r = linerepair::repair(lines, options);
    // Topology only: the T-junction split as given, the point dropped.
    const std::vector<Line2d> expected = {{0, 0, 5, 0}, {5, 0, 5, 10}, {5, 0, 10, 0}};
    EXPECT_EQ(records_of(r), expected);
    ASSERT_NE(r.sources(), nullptr);
    EXPECT_EQ(std::vector<std::int32_t>(r.sources(), r.sources() + r.size()), (std::vector<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(r.passes(), 1);
    EXPECT_FALSE(r.converged());
    EXPECT_EQ(r.hidden(), 0);
    EXPECT_EQ(r.added(), 1);
}

TEST(CppInterface, FailuresThrowErrorWithStatusAndMessage) {
    struct Failure {
        const char *name;
        std::vector<Line2d> lines;
        linerepair::Options options;
        linerepair_status status;
        const char *message;
    };
    const Failure failures[] = {
        {"NaN", {{0, 0, 1, 1}, {0, std::nan(""), 1, 1}}, {}, LINEREPAIR_INVALID_ARGUMENT, "lines[1].y1 is NaN"},
        {"OutOfRange", {{0, 0, 3e9, 1}}, {}, LINEREPAIR_OUT_OF_RANGE,
         "lines[0].x2 = 3000000000 does not fit a 32-bit integer after truncation"},
        {"Cancelled", {{0, 0, 1, 1}}, linerepair::Options().progress([](double) { return false; }),
         LINEREPAIR_CANCELLED, "cancelled by the progress callback"},
        // The C call would have written "drawing.png", cut at the NUL.
        {"NulInDebugImagePath", {{0, 0, 1, 1}},
         linerepair::Options().debug_image_path(std::string("drawing.png\0.jpg", 16)),
         LINEREPAIR_INVALID_ARGUMENT, "the debug image path contains a NUL byte"},
    };
    for (const Failure &f : failures) {
        SCOPED_TRACE(f.name);
        try {
            linerepair::repair(f.lines, f.options);
            ADD_FAILURE() << "no exception";
        } catch (const linerepair::Error &e) {
            EXPECT_EQ(e.status(), f.status);
            EXPECT_STREQ(e.what(), f.message);
        }
    }
}

// Nothing beyond int32 reaches the C call truncated: a count of 2^32 + 1
// would otherwise be read as 1. The pointer is never read.
TEST(CppInterface, CountsBeyondInt32AreRefused) {
    const Line2d one{0, 0, 1, 0};
    for (const std::size_t count : {std::size_t{1} << 31, (std::size_t{1} << 32) + 1}) {
        try {
            linerepair::repair(&one, count);
            ADD_FAILURE() << "no exception for " << count;
        } catch (const linerepair::Error &e) {
            EXPECT_EQ(e.status(), LINEREPAIR_TOO_LARGE);
            EXPECT_EQ(std::string(e.what()), std::to_string(count) + " records, more than one call can take (2147483647)");
        }
    }
}

// Moves hand the arrays over; each is released once (the suite also runs
// under ASan, which would see a double free or a leak).
TEST(CppInterface, ResultsMoveTheirArrays) {
    const std::vector<Line2d> lines = {{0, 0, 10, 0}, {5, 2, 5, 10}};
    linerepair::Result a = linerepair::repair(lines, linerepair::Options().want_sources(true));
    const Line2d *records = a.lines();
    const std::size_t size = a.size();
    linerepair::Result b(std::move(a));
    EXPECT_EQ(b.lines(), records);
    EXPECT_EQ(b.size(), size);
    EXPECT_EQ(a.lines(), nullptr);  // NOLINT(bugprone-use-after-move): moved-from is empty
    EXPECT_TRUE(a.empty());
    a = linerepair::repair(lines);
    b = std::move(a);
    EXPECT_EQ(b.sources(), nullptr);
    b = std::move(b);
    EXPECT_EQ(b.size(), size);
}

// A progress function's own exception comes out of repair() as thrown,
// with nothing of the call left behind.
TEST(CppInterface, ProgressExceptionPassesThroughAsThrown) {
    struct Mine : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    int calls = 0;
    const linerepair::Options options = linerepair::Options().progress([&calls](double fraction) {
        ++calls;
        if (fraction == 1.0) {
            throw Mine("stop at the end");
        }
        return true;
    });
    EXPECT_THROW(linerepair::repair(floor_plan(), options), Mine);
    EXPECT_GE(calls, 2);
}

}  // namespace
