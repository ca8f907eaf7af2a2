// The physical-memory bound at its edge: the largest canvas that fits is
// let through, one more row is refused. Nothing is allocated either way.
#include <cstdint>
#include <limits>
#include <new>

#include <gtest/gtest.h>

#include "memory_limit.h"

namespace {

TEST(MemoryLimit, RefusesFromTheFirstRowPastPhysicalMemory) {
    const std::uint64_t physical = linerepair::physical_memory_bytes();
    ASSERT_GT(physical, 0u);
    const int cols = std::numeric_limits<int>::max();
    const std::uint64_t fitting_rows = physical / linerepair::canvas_bytes(1, cols);
    ASSERT_LT(fitting_rows, static_cast<std::uint64_t>(cols));
    const int rows = static_cast<int>(fitting_rows);

    EXPECT_LE(linerepair::canvas_bytes(rows, cols), physical);
    EXPECT_NO_THROW(linerepair::check_canvas_fits_memory(rows, cols));
    EXPECT_THROW(linerepair::check_canvas_fits_memory(rows + 1, cols), std::bad_alloc);
}

TEST(MemoryLimit, CanvasBytesIsExactAtTheLargestSize) {
    const int largest = std::numeric_limits<int>::max();
    EXPECT_EQ(linerepair::canvas_bytes(largest, largest), 13835058042397261827ull);
}

}  // namespace
