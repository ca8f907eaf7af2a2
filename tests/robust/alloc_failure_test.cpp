// Makes the k-th allocation of a representative call fail, for every k the
// call reaches: each call must throw std::bad_alloc, leak nothing, and leave
// out_count alone unless the result array itself was the failed allocation.
//
// Covered: every allocation through the global operator new and new[], in
// every form, which includes OpenCV's C++ containers. Not covered here: the
// canvas pixels, which OpenCV takes with posix_memalign (they fail as a
// cv::Exception; see the address-space test) and malloc inside OpenCV.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "linerepair.h"
#include "test_support.h"

namespace {

// Test-binary state of the replaced allocator. Counting is off unless a
// test arms it, so GoogleTest's own allocations are never failed.
std::atomic<bool> armed{false};
std::atomic<long> allocations{0};
std::atomic<long> fail_at{0};
std::atomic<long> live{0};
std::atomic<bool> failed_was_array{false};
std::atomic<std::size_t> failed_size{0};

bool should_fail(std::size_t size, bool array) {
    if (!armed.load(std::memory_order_relaxed)) {
        return false;
    }
    const long n = allocations.fetch_add(1) + 1;
    if (n == fail_at.load()) {
        failed_was_array = array;
        failed_size = size;
        return true;
    }
    return false;
}

void *allocate(std::size_t size, std::size_t alignment, bool array, bool nothrow) {
    if (should_fail(size, array)) {
        if (nothrow) {
            return nullptr;
        }
        throw std::bad_alloc();
    }
    void *p = nullptr;
    if (alignment <= alignof(std::max_align_t)) {
        p = std::malloc(size == 0 ? 1 : size);
    } else if (posix_memalign(&p, alignment, size == 0 ? alignment : size) != 0) {
        p = nullptr;
    }
    if (p == nullptr) {
        if (nothrow) {
            return nullptr;
        }
        throw std::bad_alloc();
    }
    live.fetch_add(1);
    return p;
}

void release(void *p) noexcept {
    if (p != nullptr) {
        live.fetch_sub(1);
        std::free(p);
    }
}

}  // namespace

void *operator new(std::size_t n) { return allocate(n, 0, false, false); }
void *operator new[](std::size_t n) { return allocate(n, 0, true, false); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0, false, true); }
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept { return allocate(n, 0, true, true); }
void *operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), false, false); }
void *operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a), true, false); }
void *operator new(std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate(n, static_cast<std::size_t>(a), false, true);
}
void *operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t &) noexcept {
    return allocate(n, static_cast<std::size_t>(a), true, true);
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete(void *p, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::align_val_t) noexcept { release(p); }
void operator delete(void *p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { release(p); }

namespace {

// Reaches every stage: a segment hidden under a later one, a trimmed
// overlap, a cluster to snap and a dangling end that splits a segment.
const std::vector<Line2d> small_drawing = {
    {6, 0, 9, 0},     {0, 0, 20, 0},  {10, 2, 10, 15}, {21, 1, 30, 10},
    {0, 1, 0, 20},    {30, 12, 40, 12}, {2, 18, 0, 22},
};
constexpr double threshold = 3.0;
constexpr std::int32_t sentinel_count = -777;

struct Counted {
    long allocations;
    std::int32_t count;
};

Counted count_allocations(const std::vector<Line2d> &representative) {
    std::int32_t out_count = sentinel_count;
    allocations = 0;
    fail_at = 0;
    armed = true;
    Line2d *result = process_lines(nullptr, representative.data(),
                                   static_cast<std::int32_t>(representative.size()), threshold,
                                   &out_count, nullptr);
    armed = false;
    free_lines(result);
    return {allocations.load(), out_count};
}

// Returns the number of allocation points tried.
long fail_each_allocation(const std::vector<Line2d> &representative) {
    // The first call lets OpenCV set up what it keeps for the process.
    count_allocations(representative);
    const Counted clean = count_allocations(representative);
    EXPECT_EQ(count_allocations(representative).allocations, clean.allocations);

    for (long k = 1; k <= clean.allocations; ++k) {
        std::int32_t out_count = sentinel_count;
        const long live_before = live.load();
        bool threw = false;
        allocations = 0;
        fail_at = k;
        armed = true;
        try {
            Line2d *result = process_lines(nullptr, representative.data(),
                                           static_cast<std::int32_t>(representative.size()),
                                           threshold, &out_count, nullptr);
            armed = false;
            free_lines(result);
        } catch (const std::bad_alloc &) {
            threw = true;
        }
        armed = false;
        EXPECT_TRUE(threw) << "allocation " << k;
        EXPECT_EQ(live.load(), live_before) << "allocation " << k << " leaked";
        // The last allocation is the result array, made after the count
        // is stored.
        if (k == clean.allocations) {
            EXPECT_TRUE(failed_was_array.load());
            EXPECT_EQ(failed_size.load(), static_cast<std::size_t>(clean.count) * sizeof(Line2d));
            EXPECT_EQ(out_count, clean.count);
        } else {
            EXPECT_EQ(out_count, sentinel_count) << "allocation " << k;
        }
    }
    return clean.allocations;
}

TEST(AllocationFailure, EveryAllocationOfACallFailsCleanly) {
    RecordProperty("allocation_points_small", static_cast<int>(fail_each_allocation(small_drawing)));
    // The real drawing: hundreds of clusters and splits.
    const long points = fail_each_allocation(test_support::floor_plan());
    RecordProperty("allocation_points_plan", static_cast<int>(points));
}

TEST(AllocationFailure, CreateRepairProcessorThrowsInsteadOfReturningNull) {
    allocations = 0;
    fail_at = 1;
    armed = true;
    EXPECT_THROW(create_repair_processor(), std::bad_alloc);
    armed = false;
}

}  // namespace
