// The clock side of progress reporting: how often the clock is read, when
// the callback is due, and which fraction it is given.
#include "progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace linerepair {
namespace {

// The stride adapts so the clock is read every one to four milliseconds,
// whatever a unit costs: cheap enough to vanish, fine enough to keep a
// cancel within a few milliseconds of the interval.
constexpr auto poll_low = std::chrono::milliseconds(1);
constexpr auto poll_high = std::chrono::milliseconds(4);
constexpr std::uint32_t max_stride = std::uint32_t{1} << 20;

}  // namespace

const char *Cancelled::what() const noexcept {
    return "cancelled by the progress callback";
}

CallbackThrew::CallbackThrew(const char *what) noexcept {
    std::snprintf(message_, sizeof message_, "the progress callback threw: %s", what);
}

const char *CallbackThrew::what() const noexcept {
    return message_;
}

namespace progress_share {

double pass_start(int pass) {
    return trim_end + (1.0 - trim_end) * (1.0 - std::ldexp(1.0, -pass));
}

double pass_middle(int pass) {
    return (pass_start(pass) + pass_start(pass + 1)) / 2.0;
}

}  // namespace progress_share

Progress::Progress(Callback callback, void *user, Clock::duration report_interval)
    : callback_(callback),
      user_(user),
      interval_(report_interval),
      last_poll_(Clock::now()),
      last_report_(last_poll_) {}

void Progress::start() {
    report(0.0);
}

void Progress::finish() {
    report(1.0);
}

void Progress::stage(double from, double to, std::uint64_t units) {
    from_ = from;
    to_ = to;
    units_ = units;
    done_ = 0;
    countdown_ = stride_;
    const Clock::time_point now = Clock::now();
    last_poll_ = now;
    if (now - last_report_ >= interval_) {
        report(from);
    }
}

void Progress::poll(bool counts) {
    if (counts) {
        done_ += stride_;
    }
    const Clock::time_point now = Clock::now();
    const auto since_poll = now - last_poll_;
    last_poll_ = now;
    if (since_poll < poll_low && stride_ < max_stride) {
        stride_ *= 2;
    } else if (since_poll > poll_high && stride_ > 1) {
        stride_ /= 2;
    }
    countdown_ = stride_;
    if (now - last_report_ >= interval_) {
        report(fraction());
    }
}

void Progress::poll_shared(bool counts, std::uint64_t done) {
    if (counts) {
        done_ = done;
    }
    const Clock::time_point now = Clock::now();
    last_poll_ = now;
    if (now - last_report_ >= interval_) {
        report(fraction());
    }
}

double Progress::fraction() const {
    const double part = units_ == 0 ? 0.0
                                    : static_cast<double>(std::min(done_, units_)) /
                                          static_cast<double>(units_);
    return from_ + (to_ - from_) * part;
}

void Progress::report(double fraction) {
    // The max also keeps a NaN out: std::max returns its first argument
    // when the comparison fails.
    last_fraction_ = std::min(std::max(last_fraction_, fraction), 1.0);
    int stop = 0;
    try {
        stop = callback_(last_fraction_, user_);
    } catch (const std::exception &e) {
        throw CallbackThrew(e.what());
    } catch (...) {
        throw CallbackThrew("an exception of unknown type");
    }
    // Time spent in the callback is not work: both clocks restart after it.
    last_report_ = Clock::now();
    last_poll_ = last_report_;
    if (stop != 0) {
        throw Cancelled();
    }
}

}  // namespace linerepair
