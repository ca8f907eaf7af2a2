// Threads calling linerepair_repair at once, each with its own options,
// progress state and result, some cancelling: every finished call must
// equal the serial process_lines result. Run under ThreadSanitizer in CI
// as well. No debug image: OpenCV builds its codec list on first use and
// GDAL, registered there, takes its own locks in an order ThreadSanitizer
// reports, inside GDAL.
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linerepair.h"
#include "test_support.h"

namespace {

constexpr int thread_count = 8;

struct ThreadState {
    int calls = 0;
    bool cancel = false;
};

int on_progress(double, void *user) {
    auto *state = static_cast<ThreadState *>(user);
    ++state->calls;
    return state->cancel && state->calls == 2 ? 1 : 0;
}

TEST(StatusConcurrency, ThreadsWithOwnOptionsAndProgress) {
    const std::vector<Line2d> plan = test_support::floor_plan();
    const std::vector<Line2d> expected = test_support::repair(nullptr, plan.data(),
                                                        static_cast<std::int32_t>(plan.size()), 3.0);
    std::vector<ThreadState> states(thread_count);
    std::vector<linerepair_status> statuses(thread_count);
    std::vector<std::vector<Line2d>> results(thread_count);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            // Every third thread cancels at its second call, which comes
            // at the end if not before.
            states[t].cancel = t % 3 == 2;
            linerepair_options options;
            linerepair_options_init(&options);
            options.want_sources = 1;
            options.progress = on_progress;
            options.progress_user = &states[t];
            ++ready;
            while (ready.load() < thread_count) {
                std::this_thread::yield();
            }
            linerepair_result r;
            statuses[t] = linerepair_repair(plan.data(), static_cast<std::int32_t>(plan.size()),
                                            &options, &r);
            if (statuses[t] == LINEREPAIR_OK) {
                results[t].assign(r.lines, r.lines + r.count);
            }
            linerepair_result_free(&r);
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    for (int t = 0; t < thread_count; ++t) {
        SCOPED_TRACE(t);
        if (states[t].cancel) {
            EXPECT_EQ(statuses[t], LINEREPAIR_CANCELLED);
        } else {
            ASSERT_EQ(statuses[t], LINEREPAIR_OK);
            EXPECT_TRUE(test_support::same_bits(results[t], expected));
        }
    }
}

}  // namespace
