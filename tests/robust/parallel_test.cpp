// The task runner of the threads option: every task once, the first
// failure of any thread rethrown on the caller's, the progress callback
// only ever on the caller's thread, and a cancel that stops the workers;
// the choice between bands and one drawing thread; and the endpoint sort,
// shared or not, giving the same keys.
// Labelled concurrency, so CI runs it under ThreadSanitizer too.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <cmath>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "endpoint_keys.h"
#include "parallel.h"
#include "progress.h"
#include "raster.h"

namespace linerepair {
namespace {

TEST(TaskRunner, RunsEveryTaskExactlyOnce) {
    for (const int threads : {1, 2, 8, 0}) {
        for (const std::size_t tasks : {0u, 1u, 3u, 500u}) {
            std::vector<std::atomic<int>> runs(tasks);
            Progress quiet;
            run_tasks(resolve_thread_count(threads), tasks, quiet, 4, 1,
                      [&](std::size_t t, TaskThread &thread) {
                          ++runs[t];
                          thread.tick();
                      });
            for (std::size_t t = 0; t < tasks; ++t) {
                ASSERT_EQ(runs[t].load(), 1) << threads << " threads, task " << t << " of " << tasks;
            }
        }
    }
}

TEST(TaskRunner, ThreadCountOfTheOption) {
    EXPECT_EQ(resolve_thread_count(1), 1);
    EXPECT_EQ(resolve_thread_count(-5), 1);
    EXPECT_EQ(resolve_thread_count(8), 8);
    EXPECT_EQ(resolve_thread_count(1 << 30), 256);
    EXPECT_GE(resolve_thread_count(0), 1);
}

// Whichever thread meets it, a failing task's exception reaches the
// caller as itself, and the tasks not yet taken are not started.
TEST(TaskRunner, FailureOfAnyThreadIsRethrownOnTheCaller) {
    for (const std::size_t failing : {0u, 1u, 7u, 40u}) {
        std::atomic<int> started{0};
        bool caught = false;
        try {
            Progress quiet;
            run_tasks(8, 2000, quiet, 1, 1, [&](std::size_t t, TaskThread &thread) {
                ++started;
                if (t == failing) {
                    throw std::bad_alloc();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                thread.tick();
            });
        } catch (const std::bad_alloc &) {
            caught = true;
        }
        EXPECT_TRUE(caught) << "task " << failing;
        EXPECT_LT(started.load(), 2000) << "task " << failing;
    }
}

struct CallbackLog {
    std::thread::id caller;
    std::mutex mutex;
    int calls = 0;
    int foreign_calls = 0;
    int cancel_at = 0;  // 0: never
};

int log_callback(double, void *user) {
    auto *log = static_cast<CallbackLog *>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    ++log->calls;
    if (std::this_thread::get_id() != log->caller) {
        ++log->foreign_calls;
    }
    return log->cancel_at != 0 && log->calls >= log->cancel_at ? 1 : 0;
}

TEST(TaskRunner, ProgressOnlyOnTheCallersThreadAndCancelStopsWorkers) {
    for (const int cancel_at : {0, 3}) {
        CallbackLog log;
        log.caller = std::this_thread::get_id();
        log.cancel_at = cancel_at;
        Progress progress(log_callback, &log, std::chrono::milliseconds(1));
        progress.stage(0.0, 1.0, 400);
        std::atomic<int> finished{0};
        bool cancelled = false;
        try {
            run_tasks(8, 400, progress, 1, 1, [&](std::size_t, TaskThread &thread) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++finished;
                thread.tick();
            });
        } catch (const Cancelled &) {
            cancelled = true;
        }
        EXPECT_EQ(cancelled, cancel_at != 0);
        EXPECT_GE(log.calls, cancel_at == 0 ? 2 : cancel_at);
        EXPECT_EQ(log.foreign_calls, 0);
        if (cancel_at != 0) {
            EXPECT_LT(finished.load(), 400);
        } else {
            EXPECT_EQ(finished.load(), 400);
        }
    }
}

// The bands are drawn where they pay, and only there: short strokes spread
// over the rows split evenly, strokes through one centre do not. A band
// canvas is one the raster does not own through its cv::Mat.
TEST(BandRender, BandsWhereTheyPayOneThreadWhereTheyDoNot) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> x(0.0, 3000.0);
    std::uniform_real_distribution<double> step(-20.0, 20.0);
    std::vector<Line2d> spread;
    std::vector<Line2d> star;
    for (int i = 0; i < 30000; ++i) {
        const double x1 = x(rng);
        const double y1 = x(rng);
        spread.push_back({x1, y1, x1 + step(rng), y1 + step(rng)});
        const double angle = 0.001 * i;
        star.push_back({1500.0 - 300.0 * std::cos(angle), 1500.0 - 300.0 * std::sin(angle),
                        1500.0 + 300.0 * std::cos(angle), 1500.0 + 300.0 * std::sin(angle)});
    }
    Parallelism parallel;
    parallel.threads = 8;
    for (const auto &c : {std::make_pair(&spread, true), std::make_pair(&star, false)}) {
        const std::vector<Line2d> &lines = *c.first;
        const auto count = static_cast<std::int32_t>(lines.size());
        const IntBox box = check_lines(lines.data(), count);
        const std::vector<IntSegment> segments = truncate_lines(lines.data(), count);
        Progress quiet;
        const Raster banded = render(segments, box, nullptr, quiet, parallel);
        EXPECT_EQ(banded.storage != nullptr, c.second) << (c.second ? "spread" : "star");
        const Raster alone = render(segments, box, nullptr, quiet);
        EXPECT_TRUE(std::equal(banded.canvas.begin<cv::Vec3b>(), banded.canvas.end<cv::Vec3b>(),
                               alone.canvas.begin<cv::Vec3b>()))
            << (c.second ? "spread" : "star");
    }
}

// The keys of a list sorted on one thread and shared among eight, in every
// share as small as it gets, whole and after rewrites merged in: copies,
// signed zeros and one column of equal x among scattered points, so that
// strips hold ties and the stretches of slots split runs of one key.
TEST(SharedEndpointSort, SameKeysAsOneThread) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> coordinate(-40, 40);
    std::vector<Segment> segments;
    for (int i = 0; i < 3000; ++i) {
        const double x = i % 5 == 0 ? -0.0 : coordinate(rng) * 0.5;
        const double y = i % 7 == 0 ? 0.0 : coordinate(rng) * 0.5;
        segments.push_back({{x, y}, {i % 3 == 0 ? x : coordinate(rng) * 0.25, coordinate(rng) * 0.25}});
    }
    Progress quiet;
    EndpointKeys alone;
    EndpointKeys shared;
    const auto same = [&](const char *when) {
        ASSERT_EQ(alone.points().size(), shared.points().size()) << when;
        for (std::size_t k = 0; k < alone.points().size(); ++k) {
            ASSERT_TRUE(std::memcmp(&alone.points()[k], &shared.points()[k], sizeof(Point2d)) == 0)
                << when << ", key " << k;
            ASSERT_EQ(alone.degrees()[k], shared.degrees()[k]) << when << ", key " << k;
            ASSERT_EQ(alone.first_slot(k), shared.first_slot(k)) << when << ", key " << k;
        }
        for (std::size_t slot = 0; slot < 2 * segments.size(); ++slot) {
            ASSERT_EQ(alone.key_of_slot(slot), shared.key_of_slot(slot)) << when << ", slot " << slot;
        }
    };
    const Parallelism eight = Parallelism::finest(8);
    alone.refresh(segments, quiet, Parallelism());
    shared.refresh(segments, quiet, eight);
    same("whole");
    for (int round = 0; round < 3; ++round) {
        // Rewrites of a few slots, then of most, and appended segments.
        const int every = round == 0 ? 97 : 2;
        for (std::uint32_t slot = 0; slot < 2 * segments.size(); slot += every) {
            Segment &s = segments[slot / 2];
            (slot % 2 == 0 ? s.first : s.second) = {coordinate(rng) * 0.5, -0.0};
            alone.record_rewritten(slot);
            shared.record_rewritten(slot);
        }
        for (int i = 0; i < 100 * round; ++i) {
            segments.push_back({{-0.0, coordinate(rng) * 0.5}, {coordinate(rng) * 0.5, 0.0}});
            const auto last = static_cast<std::uint32_t>(segments.size() - 1);
            for (const std::uint32_t slot : {2 * last, 2 * last + 1}) {
                alone.record_rewritten(slot);
                shared.record_rewritten(slot);
            }
        }
        alone.track(segments.size());
        shared.track(segments.size());
        alone.refresh(segments, quiet, Parallelism());
        shared.refresh(segments, quiet, eight);
        same(round == 0 ? "few rewritten" : "most rewritten");
    }

    // A shared sort or derivation the caller cancels leaves keys to be
    // sorted whole again, not taken for current: after more rewrites, a
    // refresh cut short at any one of its reports (the stage's own is the
    // first), then a full one, gives one thread's keys.
    const auto rewrite_a_third = [&](std::uint32_t first) {
        for (std::uint32_t slot = first; slot < 2 * segments.size(); slot += 3) {
            Segment &s = segments[slot / 2];
            (slot % 2 == 0 ? s.first : s.second) = {coordinate(rng) * 0.5, coordinate(rng) * 0.5};
            alone.record_rewritten(slot);
            shared.record_rewritten(slot);
        }
    };
    const auto refresh_reporting = [&](EndpointKeys &keys, int cancel_at) {
        CallbackLog log;
        log.caller = std::this_thread::get_id();
        log.cancel_at = cancel_at;
        Progress reporting(log_callback, &log, std::chrono::milliseconds(0));
        reporting.stage(0.0, 1.0, 1);
        try {
            keys.refresh(segments, reporting, eight);
        } catch (const Cancelled &) {
        }
        EXPECT_EQ(log.foreign_calls, 0);
        return log.calls;
    };
    rewrite_a_third(0);
    EndpointKeys uncancelled = shared;
    const int reports = refresh_reporting(uncancelled, 0);
    ASSERT_GT(reports, 2);
    for (int cancel_at = 2; cancel_at <= reports; ++cancel_at) {
        rewrite_a_third(static_cast<std::uint32_t>(cancel_at % 3));
        refresh_reporting(shared, cancel_at);
        alone.refresh(segments, quiet, Parallelism());
        shared.refresh(segments, quiet, eight);
        same(("after a sort cancelled at report " + std::to_string(cancel_at)).c_str());
    }
}

}  // namespace
}  // namespace linerepair
