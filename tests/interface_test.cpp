// The C interface: handles, ownership of results, empty input (with and
// without a debug image), and that a call depends on nothing but its
// arguments.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "test_support.h"

namespace {

const std::vector<Line2d> plan = {
    {0, 0, 40, 0}, {40, 0, 40, 30}, {40, 31, 0, 31}, {1, 29, 1, 2}, {20, 1, 20, 14}, {3, 15, 38, 15.5},
};

std::vector<Line2d> call(RepairProcessor *processor, const std::vector<Line2d> &lines, double threshold) {
    return test_support::repair(processor, lines.data(), static_cast<std::int32_t>(lines.size()), threshold);
}

TEST(Interface, HandleIsNeverRead) {
    RepairProcessor *processor = create_repair_processor();
    ASSERT_NE(processor, nullptr);
    const std::vector<Line2d> with_handle = call(processor, plan, 3.0);
    destroy_repair_processor(processor);
    EXPECT_EQ(call(nullptr, plan, 3.0), with_handle);
    EXPECT_EQ(call(reinterpret_cast<RepairProcessor *>(0x10), plan, 3.0), with_handle);
    destroy_repair_processor(nullptr);
    free_lines(nullptr);
}

TEST(Interface, EmptyInputGivesAnEmptyArrayAndAWhiteFiveByFive) {
    // lines is not read at all for a count of 0 or below, so NULL is fine.
    for (const std::int32_t count : {0, -5}) {
        for (const bool with_image : {false, true}) {
            test_support::TempDir dir;
            const std::string path = dir.file("empty.png");
            std::int32_t out_count = 99;
            Line2d *result = process_lines(nullptr, nullptr, count, 2.0, &out_count,
                                           with_image ? path.c_str() : nullptr);
            EXPECT_NE(result, nullptr) << count;
            EXPECT_EQ(out_count, 0) << count;
            free_lines(result);
            if (with_image) {
                const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
                ASSERT_EQ(image.rows, 5) << count;
                ASSERT_EQ(image.cols, 5) << count;
                EXPECT_EQ(cv::countNonZero(image.reshape(1) != 255), 0) << count;
            }
        }
    }
}

TEST(Interface, InputIsUntouchedAndResultsOutliveTheHandle) {
    const std::vector<Line2d> input = plan;
    RepairProcessor *processor = create_repair_processor();
    std::int32_t count = 0;
    Line2d *first = process_lines(processor, input.data(), static_cast<std::int32_t>(input.size()), 3.0,
                                  &count, nullptr);
    EXPECT_TRUE(test_support::same_bits(input, plan));
    const std::vector<Line2d> copy(first, first + count);
    std::int32_t again_count = 0;
    Line2d *again = process_lines(processor, input.data(), static_cast<std::int32_t>(input.size()), 3.0,
                                  &again_count, nullptr);
    destroy_repair_processor(processor);
    EXPECT_EQ(std::vector<Line2d>(first, first + count), copy);
    EXPECT_EQ(std::vector<Line2d>(again, again + again_count), copy);
    // A result is valid input for another call, read exactly like the
    // caller's own copy of it. A second repair is no no-op (the 12 records
    // are truncated, drawn and trimmed again), so the count is pinned.
    std::int32_t fed_count = 0;
    Line2d *fed = process_lines(nullptr, first, count, 3.0, &fed_count, nullptr);
    EXPECT_EQ(count, 12);
    EXPECT_EQ(fed_count, 18);
    EXPECT_EQ(std::vector<Line2d>(fed, fed + fed_count), test_support::repair(copy, 3.0));
    free_lines(fed);
    free_lines(again);
    free_lines(first);
}

TEST(Interface, OnlyTheSquareOfTheThresholdMatters) {
    EXPECT_EQ(call(nullptr, plan, -2.0), call(nullptr, plan, 2.0));
    EXPECT_EQ(call(nullptr, plan, -0.0), call(nullptr, plan, 0.0));
}

}  // namespace
