/*
 * linerepair for C++ callers: a header-only layer over the status
 * interface of linerepair.h (linerepair_repair), so that failures arrive as
 * exceptions of one type and results release themselves.
 *
 *   linerepair::Options options;
 *   options.distance_threshold(2.5).want_sources(true);
 *   linerepair::Result result = linerepair::repair(lines, options);  // any contiguous range of Line2d
 *   for (const Line2d &l : result) { ... }
 *
 * Ownership: a Result owns the records and sources the library allocated
 * and releases them with linerepair_result_free in its destructor. It can
 * be moved, not copied; a moved-from Result is empty. The pointers that
 * lines() and sources() return live as long as the Result that gave them.
 *
 * Failures throw linerepair::Error, which carries the status and the
 * library's message (e.g. "lines[17].y2 is NaN"). The one exception: an
 * exception thrown by a progress callback given to Options::progress
 * passes through repair() as it was thrown, after the call has released
 * everything.
 *
 * Threads: as for the C interface, any number of threads may call repair()
 * at once, each with its own Options or sharing one (it is only read).
 * Requires C++17.
 */
#ifndef LINEREPAIR_HPP
#define LINEREPAIR_HPP

/* Older standards would fail deep inside the templates below. */
#if !defined(__cplusplus)
#error "linerepair.hpp is C++17; C programs include linerepair.h"
#elif (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 201703L
#error "linerepair.hpp needs C++17 or later (-std=c++17)"
#endif

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "linerepair.h"

namespace linerepair {

class Result;

// A failed call: status() is the library's status, what() its message.
class Error : public std::runtime_error {
public:
    Error(linerepair_status status, const std::string &message)
        : std::runtime_error(message), status_(status) {}
    linerepair_status status() const noexcept { return status_; }

private:
    linerepair_status status_;
};

// The options of one call, with the library's defaults (threshold 3, the
// library's pass bound, no debug image, one thread). Every setter returns
// the Options, so that they chain.
class Options {
public:
    // Called with the fraction done, in [0, 1] and never decreasing, on the
    // calling thread; return false to cancel (Error with
    // LINEREPAIR_CANCELLED). An exception it throws ends the call and is
    // rethrown by repair().
    using ProgressFunction = std::function<bool(double fraction)>;

    Options() { linerepair_options_init(&options_); }

    Options &distance_threshold(double value) {
        options_.distance_threshold = value;
        return *this;
    }
    Options &max_passes(std::int32_t value) {
        options_.max_passes = value;
        return *this;
    }
    // The index-colour drawing is written to this file; an empty path
    // writes none (the default). A path with a NUL byte is refused by
    // repair() (LINEREPAIR_INVALID_ARGUMENT): the C call would see only
    // the part before it, and write another file.
    Options &debug_image_path(std::string path) {
        debug_image_path_ = std::move(path);
        return *this;
    }
    Options &want_sources(bool value) {
        options_.want_sources = value ? 1 : 0;
        return *this;
    }
    Options &drop_points(bool value) {
        options_.drop_points = value ? 1 : 0;
        return *this;
    }
    // 1: the calling thread only; 0: one per core.
    Options &threads(std::int32_t value) {
        options_.threads = value;
        return *this;
    }
    Options &topology_only(bool value) {
        options_.topology_only = value ? 1 : 0;
        return *this;
    }
    Options &progress(ProgressFunction function) {
        progress_ = std::move(function);
        return *this;
    }

    double distance_threshold() const noexcept { return options_.distance_threshold; }
    std::int32_t max_passes() const noexcept { return options_.max_passes; }
    const std::string &debug_image_path() const noexcept { return debug_image_path_; }
    bool want_sources() const noexcept { return options_.want_sources != 0; }
    bool drop_points() const noexcept { return options_.drop_points != 0; }
    std::int32_t threads() const noexcept { return options_.threads; }
    bool topology_only() const noexcept { return options_.topology_only != 0; }
    const ProgressFunction &progress() const noexcept { return progress_; }

private:
    linerepair_options options_;
    std::string debug_image_path_;
    ProgressFunction progress_;

    friend class Result;
    friend Result repair(const Line2d *, std::size_t, const Options &);
};

// The records of a successful call, and what the call did.
class Result {
public:
    Result() noexcept : result_() {}
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    Result(Result &&other) noexcept : result_(other.result_) { other.result_ = linerepair_result(); }
    Result &operator=(Result &&other) noexcept {
        if (this != &other) {
            linerepair_result_free(&result_);
            result_ = other.result_;
            other.result_ = linerepair_result();
        }
        return *this;
    }
    ~Result() { linerepair_result_free(&result_); }

    const Line2d *lines() const noexcept { return result_.lines; }
    std::size_t size() const noexcept { return static_cast<std::size_t>(result_.count); }
    bool empty() const noexcept { return result_.count == 0; }
    const Line2d &operator[](std::size_t i) const noexcept { return result_.lines[i]; }
    const Line2d *begin() const noexcept { return result_.lines; }
    const Line2d *end() const noexcept { return result_.lines + result_.count; }
    const Line2d *data() const noexcept { return result_.lines; }

    // size() input indices, one per record, when the options asked for
    // them; otherwise nullptr.
    const std::int32_t *sources() const noexcept { return result_.sources; }

    std::int32_t passes() const noexcept { return result_.passes; }
    bool converged() const noexcept { return result_.converged != 0; }
    std::int32_t hidden() const noexcept { return result_.hidden; }
    std::int32_t added() const noexcept { return result_.added; }

private:
    linerepair_result result_;

    friend Result repair(const Line2d *, std::size_t, const Options &);
};

namespace detail {

// What the C callback needs to reach the caller's function, and the
// exception it threw, kept to be rethrown once the call has returned.
struct ProgressBridge {
    const Options::ProgressFunction *function;
    std::exception_ptr thrown;
};

inline int call_progress(double fraction, void *user) noexcept {
    auto *bridge = static_cast<ProgressBridge *>(user);
    try {
        return (*bridge->function)(fraction) ? 0 : 1;
    } catch (...) {
        bridge->thrown = std::current_exception();
        return 1;
    }
}

template <typename Range>
using range_data_t = decltype(std::data(std::declval<const Range &>()));

template <typename Range, typename = void>
struct is_line_range : std::false_type {};

// Contiguous ranges of Line2d: std::data gives a pointer to Line2d and
// std::size a count (std::vector, std::array, C arrays, spans).
template <typename Range>
struct is_line_range<Range, std::void_t<range_data_t<Range>,
                                        decltype(std::size(std::declval<const Range &>()))>>
    : std::is_convertible<range_data_t<Range>, const Line2d *> {};

}  // namespace detail

// Repairs count records read from lines (only read; may be nullptr when
// count is 0). Throws Error on failure, also for a count beyond what one
// call can take (2147483647 records: LINEREPAIR_TOO_LARGE).
inline Result repair(const Line2d *lines, std::size_t count, const Options &options = Options()) {
    if (count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw Error(LINEREPAIR_TOO_LARGE, std::to_string(count) +
                                              " records, more than one call can take (2147483647)");
    }
    if (options.debug_image_path_.find('\0') != std::string::npos) {
        throw Error(LINEREPAIR_INVALID_ARGUMENT, "the debug image path contains a NUL byte");
    }
    linerepair_options o = options.options_;
    o.debug_image_path = options.debug_image_path_.empty() ? nullptr : options.debug_image_path_.c_str();
    detail::ProgressBridge bridge{&options.progress_, nullptr};
    if (options.progress_) {
        o.progress = detail::call_progress;
        o.progress_user = &bridge;
    }
    Result result;
    const linerepair_status status =
        linerepair_repair(lines, static_cast<std::int32_t>(count), &o, &result.result_);
    if (bridge.thrown) {
        std::rethrow_exception(bridge.thrown);
    }
    if (status != LINEREPAIR_OK) {
        throw Error(status, result.result_.message);
    }
    return result;
}

// The same for any contiguous range of Line2d.
template <typename Range, typename = std::enable_if_t<detail::is_line_range<Range>::value>>
Result repair(const Range &range, const Options &options = Options()) {
    return repair(std::data(range), static_cast<std::size_t>(std::size(range)), options);
}

}  // namespace linerepair

#endif /* LINEREPAIR_HPP */
