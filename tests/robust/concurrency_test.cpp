// Many threads calling process_lines at once, on one shared handle and on
// handles of their own, with the same and with different inputs: every
// result must equal the serial one bit for bit. Run under ThreadSanitizer
// in CI as well.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linerepair.h"
#include "test_support.h"

namespace {

#if defined(__SANITIZE_THREAD__)
#define LINEREPAIR_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LINEREPAIR_TEST_TSAN 1
#endif
#endif

constexpr int thread_count = 16;
// ThreadSanitizer runs each call about ten times slower; two overlapping
// calls per thread still give it every pair of threads to check.
#ifdef LINEREPAIR_TEST_TSAN
constexpr int calls_per_thread = 2;
#else
constexpr int calls_per_thread = 4;
#endif

struct Job {
    std::vector<Line2d> lines;
    double threshold;
};

std::vector<Job> jobs() {
    const std::vector<Line2d> plan = test_support::floor_plan();
    std::vector<Line2d> shifted = plan;
    for (Line2d &l : shifted) {
        l = {l.x1 + 1000.25, l.y1 - 500.5, l.x2 + 1000.25, l.y2 - 500.5};
    }
    std::vector<Line2d> reversed(plan.rbegin(), plan.rend());
    std::vector<Line2d> half(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(plan.size() / 2));
    return {{plan, 3.0}, {shifted, 3.0}, {reversed, 5.0}, {half, 1.5}};
}

enum class Handles { Shared, PerThread, Null };

// Runs thread_count threads of calls_per_thread calls each; thread t's
// call c uses job pick(t, c). Returns the results in [t][c] order.
template <typename Pick>
std::vector<std::vector<std::vector<Line2d>>> run_concurrently(const std::vector<Job> &work,
                                                               Handles handles, Pick pick) {
    std::vector<std::vector<std::vector<Line2d>>> results(
        thread_count, std::vector<std::vector<Line2d>>(calls_per_thread));
    RepairProcessor *shared = create_repair_processor();
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            RepairProcessor *own = handles == Handles::PerThread ? create_repair_processor() : nullptr;
            RepairProcessor *processor = handles == Handles::Shared ? shared : own;
            // Start together so the calls really overlap.
            ready.fetch_add(1);
            while (ready.load() < thread_count) {
                std::this_thread::yield();
            }
            for (int c = 0; c < calls_per_thread; ++c) {
                const Job &job = work[pick(t, c)];
                results[t][c] = test_support::repair(processor, job.lines.data(),
                                               static_cast<std::int32_t>(job.lines.size()),
                                               job.threshold);
            }
            destroy_repair_processor(own);
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    destroy_repair_processor(shared);
    return results;
}

template <typename Pick>
void expect_serial_results(Handles handles, Pick pick) {
    const std::vector<Job> work = jobs();
    std::vector<std::vector<Line2d>> serial;
    for (const Job &job : work) {
        serial.push_back(test_support::repair(job.lines, job.threshold));
    }
    const auto results = run_concurrently(work, handles, pick);
    for (int t = 0; t < thread_count; ++t) {
        for (int c = 0; c < calls_per_thread; ++c) {
            EXPECT_TRUE(test_support::same_bits(results[t][c], serial[pick(t, c)]))
                << "thread " << t << " call " << c;
        }
    }
}

TEST(Concurrency, SharedHandleSameInput) {
    expect_serial_results(Handles::Shared, [](int, int) { return std::size_t{0}; });
}

TEST(Concurrency, SharedHandleDifferentInputs) {
    expect_serial_results(Handles::Shared, [](int t, int c) {
        return static_cast<std::size_t>(t + c) % 4;
    });
}

TEST(Concurrency, OwnHandlesSameInput) {
    expect_serial_results(Handles::PerThread, [](int, int) { return std::size_t{2}; });
}

TEST(Concurrency, OwnAndNullHandlesDifferentInputs) {
    expect_serial_results(Handles::PerThread, [](int t, int c) {
        return static_cast<std::size_t>(t * 3 + c) % 4;
    });
    expect_serial_results(Handles::Null, [](int t, int) { return static_cast<std::size_t>(t) % 4; });
}

}  // namespace
