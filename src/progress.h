// Progress reports and cancellation for linerepair_repair. The stages call
// tick() once per unit of work; only every stride-th tick looks at the
// clock, and the caller's callback runs about every 50 ms of work.
#ifndef LINEREPAIR_PROGRESS_H
#define LINEREPAIR_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <exception>

namespace linerepair {

// Thrown when the callback returns nonzero; linerepair_repair turns it
// into LINEREPAIR_CANCELLED.
class Cancelled : public std::exception {
public:
    const char *what() const noexcept override;
};

// Thrown in place of whatever a C++ callback threw: the callback's
// exception ends the call as a cancel does, and its text is kept in the
// message, not mistaken for a failure of the library's own (a bad_alloc
// of the caller's is no reason to report the repair out of memory).
class CallbackThrew : public Cancelled {
public:
    explicit CallbackThrew(const char *what) noexcept;
    const char *what() const noexcept override;

private:
    char message_[240];
};

// Where each stage's share of the fraction lies, after the benchmark's
// stage times from 10k to 1M segments: rendering about a third of a call,
// trimming a tenth, the passes the rest. Pass k gets half of what the
// passes before it left (the first pass does most of the changes), so the
// fraction never runs out however many passes run.
namespace progress_share {
constexpr double render_end = 0.35;
constexpr double trim_end = 0.45;
double pass_start(int pass);
double pass_middle(int pass);  // between snapping and attachment
}  // namespace progress_share

class Progress {
public:
    using Callback = int (*)(double fraction, void *user);
    using Clock = std::chrono::steady_clock;

    // report_interval is the work between two calls of the callback; the
    // status interface uses 50 ms, tests shorter ones to get many calls.
    Progress(Callback callback, void *user, Clock::duration report_interval);
    // One that nobody listens to: it never reads the clock, and the stages
    // tick it without asking whether anyone listens.
    Progress();

    // False for the do-nothing one: work that would only be split up to
    // report can then run in one piece.
    bool listens() const { return callback_ != nullptr; }

    // The calls at 0 and at 1; both always reach the callback.
    void start();
    void finish();

    // Begins a stage of the given number of units spanning [from, to] of
    // the fraction. It looks at the clock, so a stage without ticks still
    // reports between its neighbours.
    void stage(double from, double to, std::uint64_t units);

    void tick() {
        if (--countdown_ == 0) {
            poll(true);
        }
    }

    // Work outside the stage's units (filling the canvas): reads the clock
    // on the same stride but leaves the fraction where it is.
    void pulse() {
        if (--countdown_ == 0) {
            poll(false);
        }
    }

    // Work shared with other threads, on the caller's: reads the clock now
    // and, when counts, puts the stage at done units of what all threads
    // finished. Leaves the stride of tick() alone.
    void poll_shared(bool counts, std::uint64_t done);

private:
    void poll(bool counts);
    double fraction() const;
    void report(double fraction);

    Callback callback_;
    void *user_;
    Clock::duration interval_;
    double from_ = 0.0;
    double to_ = 0.0;
    std::uint64_t units_ = 0;
    std::uint64_t done_ = 0;
    std::uint32_t stride_ = 1;
    std::uint32_t countdown_ = 1;
    double last_fraction_ = 0.0;
    Clock::time_point last_poll_;
    Clock::time_point last_report_;
};

}  // namespace linerepair

#endif
