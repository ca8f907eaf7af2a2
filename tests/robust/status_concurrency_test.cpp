// Threads calling linerepair_repair at once, each with its own options,
// progress state and result, some cancelling: every finished call must
// equal the serial process_lines result. Run under ThreadSanitizer in CI
// as well. No debug image: OpenCV builds its codec list on first use and
// GDAL, registered there, takes its own locks in an order ThreadSanitizer
// reports, inside GDAL.
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linerepair.h"
#include "test_support.h"

namespace {

constexpr int thread_count = 8;

// Each thread has its own element, so plain fields are enough. The main thread reads them only
// after the joins.
struct ThreadState {
    int calls = 0;
    bool cancel = false;
};

// A nonzero return asks for cancellation. The call count is kept even when cancel is false.
int on_progress(double, void *user) {
    auto *state = static_cast<ThreadState *>(user);
    ++state->calls;
    return state->cancel && state->calls == 2 ? 1 : 0;
}

TEST(StatusConcurrency, ThreadsWithOwnOptionsAndProgress) {
    const std::vector<Line2d> plan = test_support::floor_plan();
    const std::vector<Line2d> expected = test_support::repair(nullptr, plan.data(),
                                                        static_cast<std::int32_t>(plan.size()), 3.0);
    // The three vectors get their full size before any thread starts, so no element moves while
    // threads run, and thread t touches only index t.
    std::vector<ThreadState> states(thread_count);
    std::vector<linerepair_status> statuses(thread_count);
    std::vector<std::vector<Line2d>> results(thread_count);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // t is captured by value because the loop goes on changing it; the rest may be captured by
        // reference because the joins come before those locals go out of scope.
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
            // Threads wait here until all eight have arrived, so that the repair calls overlap
            // instead of running one after another as the threads are created.
            while (ready.load() < thread_count) {
                std::this_thread::yield();
            }
            linerepair_result r;
            statuses[t] = linerepair_repair(plan.data(), static_cast<std::int32_t>(plan.size()),
                                            &options, &r);
            if (statuses[t] == LINEREPAIR_OK) {
                // The lines are copied out because the result that owns them is freed just below,
                // whatever the status.
                results[t].assign(r.lines, r.lines + r.count);
            }
            linerepair_result_free(&r);
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    // Checks run after the joins, because a failed ASSERT returns from the test and destroying a
    // joinable std::thread would end the process. With eight threads, 2 and 5 are the ones that
    // cancel.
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

// A drawing large enough that the raster pass really shares its work:
// more segments than one trimming chunk, more canvas than one fill band.
std::vector<Line2d> threaded_drawing() {
    // The fixed seed gives the same drawing on each run of a given build.
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> x(0.0, 2500.0);
    std::uniform_real_distribution<double> y(0.0, 1500.0);
    std::uniform_real_distribution<double> step(-40.0, 40.0);
    std::vector<Line2d> lines;
    for (int i = 0; i < 20000; ++i) {
        const double x1 = x(rng);
        const double y1 = y(rng);
        // Ends lie up to 40 units from their starts, so some fall outside the 2500 by 1500 area
        // and may be negative.
        lines.push_back({x1, y1, x1 + step(rng), y1 + step(rng)});
    }
    return lines;
}

// The caller id is taken when the object is built, so build it on the thread that makes the repair
// call.
struct CallerLog {
    std::thread::id caller = std::this_thread::get_id();
    int calls = 0;
    int foreign_calls = 0;
    double last = 0.0;
    bool decreased = false;
    bool cancel = false;
};

int log_progress(double fraction, void *user) {
    auto *log = static_cast<CallerLog *>(user);
    ++log->calls;
    if (std::this_thread::get_id() != log->caller) {
        ++log->foreign_calls;
    }
    // Equal fractions in a row are accepted; only a step backwards is recorded, and the flag then
    // stays set.
    if (fraction < log->last) {
        log->decreased = true;
    }
    log->last = fraction;
    return log->cancel && log->calls == 2 ? 1 : 0;
}

TEST(StatusConcurrency, ThreadsOptionGivesTheSameBitsWithProgressOnTheCaller) {
    const std::vector<Line2d> lines = threaded_drawing();
    const std::vector<Line2d> expected =
        test_support::repair(nullptr, lines.data(), static_cast<std::int32_t>(lines.size()), 3.0);
    // One serial result serves as the reference for every thread count, so the output may not
    // depend on how the work was shared.
    for (const std::int32_t threads : {1, 2, 8, 0}) {
        for (const bool cancel : {false, true}) {
            SCOPED_TRACE(std::to_string(threads) + " threads" + (cancel ? ", cancelled" : ""));
            CallerLog log;
            log.cancel = cancel;
            linerepair_options options;
            linerepair_options_init(&options);
            options.threads = threads;
            options.want_sources = 1;
            options.progress = log_progress;
            options.progress_user = &log;
            linerepair_result r;
            const linerepair_status status =
                linerepair_repair(lines.data(), static_cast<std::int32_t>(lines.size()), &options, &r);
            // These two hold for cancelled runs as well, so they are checked before the outcomes
            // part.
            EXPECT_EQ(log.foreign_calls, 0);
            EXPECT_FALSE(log.decreased);
            if (cancel) {
                EXPECT_EQ(status, LINEREPAIR_CANCELLED);
                // The second call returned 1, so a third would mean that progress was still
                // reported after the cancel.
                EXPECT_EQ(log.calls, 2);
            } else {
                ASSERT_EQ(status, LINEREPAIR_OK) << r.message;
                EXPECT_TRUE(test_support::same_bits(std::vector<Line2d>(r.lines, r.lines + r.count), expected));
                // The last report must be exactly 1.0, not merely close to it.
                EXPECT_EQ(log.last, 1.0);
            }
            linerepair_result_free(&r);
        }
    }
}

// The task runner's resolve_thread_count turns -5 into 1, so refusing a negative count is a rule
// of the options, not of the runner.
TEST(StatusConcurrency, NegativeThreadsAreRefusedByName) {
    const std::vector<Line2d> lines = test_support::floor_plan();
    linerepair_options options;
    linerepair_options_init(&options);
    options.threads = -2;
    linerepair_result r;
    EXPECT_EQ(linerepair_repair(lines.data(), static_cast<std::int32_t>(lines.size()), &options, &r),
              LINEREPAIR_INVALID_ARGUMENT);
    EXPECT_NE(std::strstr(r.message, "options.threads is -2"), nullptr) << r.message;
    EXPECT_EQ(r.lines, nullptr);
    // A refused call still leaves a result that can be passed to the free function, here with null
    // lines.
    linerepair_result_free(&r);
}

}  // namespace
