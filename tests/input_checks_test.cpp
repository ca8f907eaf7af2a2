// Input the raster cannot represent is refused before anything is built,
// with a message naming the record and field, and out_count untouched.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Each value stands for one standard exception type that expect_refused catches. The three types
// are siblings under std::logic_error, so no handler there can shadow another, and an exception of
// a different type escapes to GoogleTest, which fails the test.
enum class Refusal { invalid_argument, out_of_range, length_error };

struct BadInput {
    const char *name;
    std::vector<Line2d> lines;
    Refusal refusal;
    std::string message;
};

void expect_refused(const BadInput &c) {
    // A marker value: finding 12345 again after the call shows that the refusal wrote nothing
    // through the pointer.
    std::int32_t out_count = 12345;
    try {
        Line2d *result = process_lines(nullptr, c.lines.data(), static_cast<std::int32_t>(c.lines.size()),
                                       1.0, &out_count, nullptr);
        free_lines(result);
        ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument &e) {
        EXPECT_EQ(c.refusal, Refusal::invalid_argument) << c.name;
        // e.what() is a C string but c.message is a std::string, so this compares the whole text
        // and not two pointers.
        EXPECT_EQ(e.what(), c.message) << c.name;
    } catch (const std::out_of_range &e) {
        EXPECT_EQ(c.refusal, Refusal::out_of_range) << c.name;
        EXPECT_EQ(e.what(), c.message) << c.name;
    } catch (const std::length_error &e) {
        EXPECT_EQ(c.refusal, Refusal::length_error) << c.name;
        EXPECT_EQ(e.what(), c.message) << c.name;
    }
    EXPECT_EQ(out_count, 12345) << c.name;
}

TEST(InputChecks, UnrepresentableInputIsRefused) {
    // The sizes in the spread messages are the difference of the extremes plus 4: 2147483647 +
    // 2147483648 + 4 = 4294967299 in x, and 2147482644 + 1000 + 4 = 2147483648 in y, just one
    // above the limit.
    const BadInput cases[] = {
        {"NaN", {{0, 0, 1, 1}, {0, 0, 1, nan_value}}, Refusal::invalid_argument, "lines[1].y2 is NaN"},
        {"plus infinity", {{inf, 0, 1, 1}}, Refusal::invalid_argument, "lines[0].x1 is +inf"},
        {"minus infinity", {{0, -inf, 1, 1}}, Refusal::invalid_argument, "lines[0].y1 is -inf"},
        {"first bad field wins", {{0, 0, nan_value, inf}}, Refusal::invalid_argument, "lines[0].x2 is NaN"},
        {"just past INT32_MAX", {{0, 0, 2147483648.0, 0}}, Refusal::out_of_range,
         "lines[0].x2 = 2147483648 does not fit a 32-bit integer after truncation"},
        {"just past INT32_MIN", {{0, 0, 0, -2147483649.0}}, Refusal::out_of_range,
         "lines[0].y2 = -2147483649 does not fit a 32-bit integer after truncation"},
        {"huge", {{1e300, 0, 0, 0}}, Refusal::out_of_range,
         "lines[0].x1 = 1.0000000000000001e+300 does not fit a 32-bit integer after truncation"},
        {"spread in x", {{-2147483648.0, 0, 0, 0}, {0, 0, 2147483647.0, 0}}, Refusal::length_error,
         "lines[0].x1 = -2147483648 and lines[1].x2 = 2147483647 spread too far in x: "
         "the drawing would be 4294967299 pixels wide, more than 2147483647"},
        {"spread in y just over", {{0, -1000, 0, 0}, {0, 2147482644.0, 0, 0}}, Refusal::length_error,
         "lines[0].y1 = -1000 and lines[1].y1 = 2147482644 spread too far in y: "
         "the drawing would be 2147483648 pixels tall, more than 2147483647"},
    };
    for (const BadInput &c : cases) {
        expect_refused(c);
    }
}

TEST(InputChecks, NullPointersWhereTheCallNeedsThemAreRefused) {
    std::int32_t out_count = 7;
    // The positive count is what makes the null list an error; with a count of 0 or below the same
    // null pointer is accepted.
    EXPECT_THROW(process_lines(nullptr, nullptr, 3, 1.0, &out_count, nullptr), std::invalid_argument);
    EXPECT_EQ(out_count, 7);
    // The record itself is valid, so the null out_count is the only reason left for the call to
    // throw.
    const Line2d line{0, 0, 1, 1};
    EXPECT_THROW(process_lines(nullptr, &line, 1, 1.0, nullptr, nullptr), std::invalid_argument);
}

TEST(InputChecks, ValuesThatTruncateIntoRangeAreAccepted) {
    // Truncation toward zero: -2147483648.9 becomes INT32_MIN, 2147483647.9
    // becomes INT32_MAX; both are inside the range the check allows.
    for (const Line2d line : {Line2d{-2147483648.9, 0, -2147483640, 0}, Line2d{2147483647.9, 0, 2147483640, 0},
                              Line2d{-0.0, -0.0, 0.0, 0.0}}) {
        // The far ends lie 8 px and 7 px away after truncation, which keeps the drawing small, so
        // the spread check cannot refuse what the range check lets through.
        EXPECT_NO_THROW(test_support::repair({line}, 1.0));
    }
}

}  // namespace
