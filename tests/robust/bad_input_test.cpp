// Every input process_lines refuses, through the C interface: the exception
// type, its exact message, and that neither out_count nor the debug image
// is touched by a refused call.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <ostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "linerepair.h"
#include "test_support.h"

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();
constexpr std::int32_t sentinel_count = -777;

enum class Refusal { InvalidArgument, OutOfRange, LengthError, BadAlloc, None, Other };

struct BadInputCase {
    const char *name;
    std::vector<Line2d> lines;
    bool null_lines;
    bool null_out_count;
    Refusal type;
    std::string message;
};

std::vector<Line2d> grid_with(std::size_t count, std::size_t index, Line2d bad) {
    std::vector<Line2d> lines;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = static_cast<double>(i);
        lines.push_back({v, 0.0, v, 10.0});
    }
    lines[index] = bad;
    return lines;
}

std::string physical_memory_text() {
    const auto bytes = static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) *
                       static_cast<unsigned long long>(sysconf(_SC_PAGESIZE));
    return std::to_string(bytes);
}

std::vector<BadInputCase> bad_inputs() {
    return {
        {"NaNNamesRecordAndField", grid_with(18, 17, {1, 2, 3, nan_value}), false, false,
         Refusal::InvalidArgument, "lines[17].y2 is NaN"},
        {"PositiveInfinity", {{inf_value, 0, 1, 1}}, false, false, Refusal::InvalidArgument,
         "lines[0].x1 is +inf"},
        {"NegativeInfinity", {{0, -inf_value, 1, 1}}, false, false, Refusal::InvalidArgument,
         "lines[0].y1 is -inf"},
        // Record order, then field order: the first bad field is reported
        // even when a later one is of a different kind.
        {"FirstBadFieldWins", {{0, 0, 1, 1}, {0, 0, 1e300, nan_value}, {nan_value, 0, 0, 0}},
         false, false, Refusal::OutOfRange,
         "lines[1].x2 = 1.0000000000000001e+300 does not fit a 32-bit integer after truncation"},
        // Both bad fields of one kind: the first in field order is named.
        {"FirstBadFieldWinsWithinOneKind", {{0, 0, nan_value, inf_value}}, false, false,
         Refusal::InvalidArgument, "lines[0].x2 is NaN"},
        {"TruncationOnePastInt32Max", {{0, 0, 2147483648.0, 0}}, false, false,
         Refusal::OutOfRange,
         "lines[0].x2 = 2147483648 does not fit a 32-bit integer after truncation"},
        {"TruncationOnePastInt32Min", {{0, -2147483649.0, 0, 0}}, false, false,
         Refusal::OutOfRange,
         "lines[0].y1 = -2147483649 does not fit a 32-bit integer after truncation"},
        {"NullLinesWithPositiveCount", {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}}, true, false,
         Refusal::InvalidArgument, "lines is null but line_count is 3"},
        {"NullOutCount", {{0, 0, 1, 1}}, false, true, Refusal::InvalidArgument,
         "out_count is null"},
        {"SpreadOverflowsWidth", {{-2147483648.0, 0, 2147483647.0, 0}}, false, false,
         Refusal::LengthError,
         "lines[0].x1 = -2147483648 and lines[0].x2 = 2147483647 spread too far in x: "
         "the drawing would be 4294967299 pixels wide, more than 715827882 (a row of the drawing "
         "would exceed 2147483647 bytes)"},
        // The two extremes in different records: both are named.
        {"SpreadOverflowsWidthAcrossRecords", {{-2147483648.0, 0, 0, 0}, {0, 0, 2147483647.0, 0}}, false,
         false, Refusal::LengthError,
         "lines[0].x1 = -2147483648 and lines[1].x2 = 2147483647 spread too far in x: "
         "the drawing would be 4294967299 pixels wide, more than 715827882 (a row of the drawing "
         "would exceed 2147483647 bytes)"},
        // 715827879 + 4 is the first width whose rows of three bytes a pixel
        // OpenCV cannot address; it crashed cv::line.
        {"SpreadOneTooWideForARow", {{0, 0, 715827879.0, 0}}, false, false, Refusal::LengthError,
         "lines[0].x1 = 0 and lines[0].x2 = 715827879 spread too far in x: the drawing would be "
         "715827883 pixels wide, more than 715827882 (a row of the drawing would exceed "
         "2147483647 bytes)"},
        // 2147483644 - 0 + 4 is the first height that does not fit.
        {"SpreadOneTooTall", {{0, 0, 5, 5}, {0, 1, 0, 2147483644.0}}, false, false,
         Refusal::LengthError,
         "lines[0].y1 = 0 and lines[1].y2 = 2147483644 spread too far in y: "
         "the drawing would be 2147483648 pixels tall, more than 2147483647"},
        // The same first height from a negative minimum.
        {"SpreadOneTooTallFromBelowZero", {{0, -1000, 0, 0}, {0, 2147482644.0, 0, 0}}, false, false,
         Refusal::LengthError,
         "lines[0].y1 = -1000 and lines[1].y1 = 2147482644 spread too far in y: "
         "the drawing would be 2147483648 pixels tall, more than 2147483647"},
        // The widest and tallest canvas the checks let through.
        {"CanvasLargerThanPhysicalMemory", {{0, 0, 715827878.0, 2147483643.0}}, false, false,
         Refusal::BadAlloc,
         "the drawing would be 715827882 by 2147483647 pixels and need 4611686011984936962 "
         "bytes, more than the " + physical_memory_text() + " bytes of physical memory"},
    };
}

struct Outcome {
    Refusal type = Refusal::None;
    std::string message;
};

Outcome call(const BadInputCase &c, std::int32_t *out_count, const char *debug_path) {
    Outcome o;
    try {
        Line2d *result = process_lines(nullptr, c.null_lines ? nullptr : c.lines.data(),
                                       static_cast<std::int32_t>(c.lines.size()), 2.0,
                                       c.null_out_count ? nullptr : out_count, debug_path);
        free_lines(result);
    } catch (const std::invalid_argument &e) {
        o = {Refusal::InvalidArgument, e.what()};
    } catch (const std::out_of_range &e) {
        o = {Refusal::OutOfRange, e.what()};
    } catch (const std::length_error &e) {
        o = {Refusal::LengthError, e.what()};
    } catch (const std::bad_alloc &e) {
        o = {Refusal::BadAlloc, e.what()};
    } catch (const std::exception &e) {
        o = {Refusal::Other, e.what()};
    }
    return o;
}

// Keeps GoogleTest from dumping the case's bytes into every test name.
void PrintTo(const BadInputCase &c, std::ostream *os) {
    *os << c.name;
}

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, RefusedWithTypeAndMessageLeavingOutputsUntouched) {
    const BadInputCase &c = GetParam();
    const std::vector<Line2d> before = c.lines;
    const std::filesystem::path image =
        std::filesystem::path(::testing::TempDir()) / (std::string("bad_input_") + c.name + ".png");
    std::filesystem::remove(image);

    std::int32_t out_count = sentinel_count;
    const Outcome o = call(c, &out_count, image.c_str());

    EXPECT_EQ(o.type, c.type);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(out_count, sentinel_count);
    EXPECT_TRUE(test_support::same_bits(c.lines, before));
    // Refused before anything is drawn, so no debug image either.
    EXPECT_FALSE(std::filesystem::exists(image));
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(bad_inputs()),
                         [](const ::testing::TestParamInfo<BadInputCase> &param) {
                             return std::string(param.param.name);
                         });

// The last values on both sides of every refusal are accepted: truncation
// toward zero brings them into range.
TEST(BadInputEdges, LastAcceptedValuesRepair) {
    const std::vector<std::vector<Line2d>> accepted = {
        {{2147483647.999, 2147483647.5, 2147483640.0, 2147483647.0}},
        {{-2147483648.999, -2147483648.5, -2147483640.0, -2147483641.0}},
        {{-0.999, -0.5, 3.0, 3.0}},
        {{-0.0, -0.0, 0.0, 0.0}},
    };
    for (const auto &lines : accepted) {
        std::int32_t out_count = sentinel_count;
        Line2d *result = process_lines(nullptr, lines.data(), 1, 2.0, &out_count, nullptr);
        EXPECT_EQ(out_count, 1);
        free_lines(result);
    }
}

}  // namespace
