// Work shared among threads for the raster pass and the endpoint sort: a
// call's tasks are handed out in any order to up to n threads, the
// caller's among them. Only the caller's thread talks to the progress
// callback; the others publish what they finished and stop at the first
// failure or cancel. Every thread is joined before run_tasks returns, also
// when it throws.
#ifndef LINEREPAIR_PARALLEL_H
#define LINEREPAIR_PARALLEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>

namespace linerepair {

class Progress;

// How the raster pass shares its work. The smallest shares keep small
// drawings on the caller's thread, where starting threads costs more than
// the work; tests shrink them so that tiny drawings run threaded too.
struct Parallelism {
    int threads = 1;
    std::size_t min_trim_chunk = 4096;
    // Threads faulting in the pages of a smaller canvas wait on each
    // other more than they gain: 15 MB filled on eight took twice as long.
    std::int64_t min_fill_bytes = std::int64_t{64} << 20;
    std::int64_t fill_band_bytes = std::int64_t{1} << 20;
    std::size_t min_render_segments = 16384;
    // Rendering in bands must promise at least this speed-up over one
    // thread, or one thread draws.
    double min_render_gain = 1.5;
    // The passes share the endpoint sort and the derivation of the keys
    // from this many endpoints on.
    std::size_t min_shared_sort = std::size_t{1} << 17;

    // Every share as small as it can be: one segment, one row; and bands
    // drawn whatever they promise.
    static Parallelism finest(int threads) noexcept {
        Parallelism p;
        p.threads = threads;
        p.min_trim_chunk = 1;
        p.min_fill_bytes = 0;
        p.fill_band_bytes = 1;
        p.min_render_segments = 1;
        p.min_render_gain = 0.0;
        p.min_shared_sort = 0;
        return p;
    }
};

// The threads a call may use for a requested count: 0 is one per available
// core, anything below 2 the caller's thread alone.
int resolve_thread_count(std::int32_t requested) noexcept;

// What the threads of one run_tasks share.
struct TaskShare {
    std::atomic<std::size_t> next_task{0};
    std::atomic<std::uint64_t> units_done{0};
    std::atomic<bool> stop{false};
    std::mutex failure_mutex;
    std::exception_ptr failure;
};

// A thread's view of the shared work. tick() marks one unit finished:
// every batch units the count is published and, on a worker, the stop flag
// read; on the caller's thread the progress is told the shared total.
class TaskThread {
public:
    TaskThread(TaskShare &share, Progress *progress, std::uint64_t batch,
               std::uint64_t units_per_step) noexcept
        : share_(share), progress_(progress), batch_(batch == 0 ? 1 : batch),
          units_per_step_(units_per_step) {}

    void tick() {
        if (++pending_ >= batch_) {
            flush();
        }
    }

    // Publishes the units not yet counted; checks for a stop or reports.
    void flush();

    // The progress callback is called on this thread, which is then the
    // caller's.
    bool reports() const noexcept { return progress_ != nullptr; }

    // The progress step for the shared total: units_per_step units of work
    // make one unit of the stage's fraction (0: the fraction stays).
    std::uint64_t progress_units() const noexcept;

private:
    TaskShare &share_;
    Progress *progress_;  // null on the workers: only the caller's thread reports
    std::uint64_t batch_;
    std::uint64_t units_per_step_;
    std::uint64_t pending_ = 0;
};

using TaskBody = std::function<void(std::size_t task, TaskThread &thread)>;

// Runs body(t, thread) once for every t below task_count on up to
// thread_count threads; with one thread, or one task, on the caller's
// thread alone. An exception of any thread (the caller's cancel included)
// stops the others at their next flush; after all are joined, the first
// one is rethrown here. A thread that cannot be started leaves its share
// to the others.
void run_tasks(int thread_count, std::size_t task_count, Progress &progress,
               std::uint64_t batch, std::uint64_t units_per_step, const TaskBody &body);

}  // namespace linerepair

#endif
