// The task runner behind the threads option of the raster pass. Workers
// take task numbers from one counter, so the split of work among threads
// is free while every task's result stays where its number puts it.
#include "parallel.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "progress.h"

namespace linerepair {
namespace {

// How long the caller's thread, its own tasks done, sleeps between two
// looks at the others' progress: well inside the poll interval of a
// single-threaded stage, so a cancel is not noticed any later.
constexpr auto wait_step = std::chrono::milliseconds(2);

// "At most n": far beyond the cores, threads only cost their stacks and
// the time to start them.
constexpr int max_threads = 256;

// Ends a worker's loop once another thread failed or the caller cancelled.
struct Stopped {};

// Joins every started worker, on every way out of run_tasks.
struct Joiner {
    std::vector<std::thread> &workers;
    TaskShare &share;
    ~Joiner() {
        share.stop.store(true);
        for (std::thread &w : workers) {
            if (w.joinable()) {
                w.join();
            }
        }
    }
};

}  // namespace

int resolve_thread_count(std::int32_t requested) noexcept {
    if (requested == 0) {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, max_threads));
    }
    return requested < 2 ? 1 : std::min(requested, max_threads);
}

std::uint64_t TaskThread::progress_units() const noexcept {
    return units_per_step_ == 0 ? 0 : share_.units_done.load() / units_per_step_;
}

void TaskThread::flush() {
    if (pending_ != 0) {
        share_.units_done.fetch_add(pending_);
        pending_ = 0;
    }
    if (share_.stop.load(std::memory_order_relaxed)) {
        throw Stopped();
    }
    if (progress_ != nullptr) {
        progress_->poll_shared(units_per_step_ != 0, progress_units());
    }
}

void run_tasks(int thread_count, std::size_t task_count, Progress &progress,
               std::uint64_t batch, std::uint64_t units_per_step, const TaskBody &body) {
    TaskShare share;
    const std::size_t threads =
        std::min(task_count, static_cast<std::size_t>(std::max(thread_count, 1)));
    if (threads <= 1) {
        TaskThread caller(share, &progress, batch, units_per_step);
        for (std::size_t t = 0; t < task_count; ++t) {
            body(t, caller);
        }
        caller.flush();
        return;
    }

    std::mutex done_mutex;
    std::condition_variable done_signal;
    std::size_t running = 0;
    std::vector<std::thread> workers;
    workers.reserve(threads - 1);
    Joiner joiner{workers, share};
    const auto work = [&] {
        TaskThread self(share, nullptr, batch, units_per_step);
        try {
            for (std::size_t t; !share.stop.load() && (t = share.next_task.fetch_add(1)) < task_count;) {
                body(t, self);
            }
            self.flush();
        } catch (const Stopped &) {
        } catch (...) {
            std::lock_guard<std::mutex> lock(share.failure_mutex);
            if (!share.failure) {
                share.failure = std::current_exception();
            }
            share.stop.store(true);
        }
        std::lock_guard<std::mutex> lock(done_mutex);
        --running;
        done_signal.notify_one();
    };
    for (std::size_t i = 1; i < threads; ++i) {
        {
            std::lock_guard<std::mutex> lock(done_mutex);
            ++running;
        }
        try {
            workers.emplace_back(work);
        } catch (const std::system_error &) {
            // No thread to be had: the started ones and the caller's
            // share the tasks.
            std::lock_guard<std::mutex> lock(done_mutex);
            --running;
            break;
        }
    }

    TaskThread caller(share, &progress, batch, units_per_step);
    try {
        for (std::size_t t; !share.stop.load() && (t = share.next_task.fetch_add(1)) < task_count;) {
            body(t, caller);
        }
        caller.flush();
        std::unique_lock<std::mutex> lock(done_mutex);
        while (running != 0) {
            if (!progress.listens()) {
                done_signal.wait(lock);
                continue;
            }
            done_signal.wait_for(lock, wait_step);
            lock.unlock();
            caller.flush();
            lock.lock();
        }
    } catch (const Stopped &) {
        // A worker failed; its exception follows once all are joined.
    }
    for (std::thread &w : workers) {
        w.join();
    }
    if (share.failure) {
        std::rethrow_exception(share.failure);
    }
}

}  // namespace linerepair
