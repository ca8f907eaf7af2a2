// libFuzzer entry for process_lines through the C interface. Bytes become a
// threshold and records; each call must end in the refusal the input calls
// for, or in a finite, repeatable result that leaves the input untouched
// and can itself be fed back. linerepair_repair must agree with it: the
// same refusal as a status, or the same bits with consistent counts and
// sources. The same records through topology_only must be taken as given
// (0 and any magnitude from 2^-450 to 2^510) and give a finite, repeatable result
// inside their bounding box.
//
// Input layout: byte 0 flags (bit 0: coordinates sit near the int32 edges,
// bits 1-2: which edges, bit 3: an empty input passes line_count -5),
// byte 1 threshold, then coordinates, four per record. A coordinate is one
// tag byte: 0x00-0x7f a grid integer (tag - 16), 0x80-0xbf a fraction
// (a grid integer plus the next byte as a signed 1/128 step), 0xc0-0xfe a
// special value, 0xff the next 8 bytes as a raw double.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <unistd.h>

#include "linerepair.h"

namespace {

constexpr std::size_t max_records = 48;
// Canvases above this many pixels are only sent when the library must
// refuse them for physical memory; anything between would make the fuzzer
// crawl or hit its memory limit.
constexpr std::uint64_t small_canvas_pixels = std::uint64_t{1} << 18;
constexpr std::int32_t sentinel_count = -777;

const double special_values[] = {
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    0.0, -0.0, 1e300, -1e300, 1e12, -1e12,
    2147483647.0, -2147483648.0, 2147483647.999, -2147483648.999,
    2147483648.0, -2147483649.0, 1073741823.0, -1073741824.0,
    0.5, -0.5, 0.9999999999999999, -0.9999999999999999,
    std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::epsilon(), 65535.5, -65536.25,
};
constexpr std::size_t special_count = sizeof special_values / sizeof special_values[0];

const double special_thresholds[] = {
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    -0.0, -2.0, 1e-300, 1e300, 1e154, 1e-6, 1e6,
};
constexpr std::size_t special_threshold_count =
    sizeof special_thresholds / sizeof special_thresholds[0];

[[noreturn]] void finding(const char *what) {
    std::fprintf(stderr, "fuzz_process_lines: %s\n", what);
    std::abort();
}

class ByteReader {
public:
    ByteReader(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

double decode_threshold(std::uint8_t b) {
    if (b < 0xf0) {
        return b / 16.0;
    }
    return special_thresholds[(b - 0xf0) % special_threshold_count];
}

double decode_coordinate(ByteReader &in, double base) {
    const std::uint8_t tag = in.next();
    if (tag < 0x80) {
        return base + (tag - 16);
    }
    if (tag < 0xc0) {
        const int step = static_cast<int>(in.next()) - 128;
        return base + ((tag & 0x3f) - 8) + step / 128.0;
    }
    if (tag < 0xff) {
        return special_values[(tag - 0xc0) % special_count];
    }
    std::uint8_t raw[8];
    for (std::uint8_t &r : raw) {
        r = in.next();
    }
    double v;
    std::memcpy(&v, raw, sizeof v);
    return v;
}

enum class Outcome { Result, InvalidArgument, OutOfRange, LengthError, BadAlloc };

struct Prediction {
    Outcome outcome = Outcome::Result;
    std::int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    std::uint64_t canvas_bytes = 0;
};

// What the library must do with these records: the first bad coordinate
// in record and field order decides, then the spread, then the canvas size.
Prediction predict(const std::vector<Line2d> &lines) {
    Prediction p;
    if (lines.empty()) {
        p.canvas_bytes = 5 * 5 * 3;
        return p;
    }
    std::int64_t lo[2] = {INT64_MAX, INT64_MAX};
    std::int64_t hi[2] = {INT64_MIN, INT64_MIN};
    for (const Line2d &l : lines) {
        const double v[4] = {l.x1, l.y1, l.x2, l.y2};
        for (int f = 0; f < 4; ++f) {
            if (!std::isfinite(v[f])) {
                p.outcome = Outcome::InvalidArgument;
                return p;
            }
            if (!(v[f] > -2147483649.0 && v[f] < 2147483648.0)) {
                p.outcome = Outcome::OutOfRange;
                return p;
            }
            const auto t = static_cast<std::int64_t>(v[f]);
            lo[f % 2] = std::min(lo[f % 2], t);
            hi[f % 2] = std::max(hi[f % 2], t);
        }
    }
    p.min_x = lo[0];
    p.min_y = lo[1];
    p.max_x = hi[0];
    p.max_y = hi[1];
    const std::int64_t cols = hi[0] - lo[0] + 4;
    const std::int64_t rows = hi[1] - lo[1] + 4;
    // A row of three bytes a pixel must stay addressable by an int.
    if (cols > INT32_MAX / 3 || rows > INT32_MAX) {
        p.outcome = Outcome::LengthError;
        return p;
    }
    p.canvas_bytes = static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(rows) * 3;
    return p;
}

std::uint64_t physical_bytes() {
    return static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) *
           static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

Outcome call_and_classify(RepairProcessor *processor, const Line2d *lines, std::int32_t count,
                          double threshold, std::int32_t *out_count, Line2d **result) {
    try {
        *result = process_lines(processor, lines, count, threshold, out_count, nullptr);
        return Outcome::Result;
    } catch (const std::invalid_argument &) {
        return Outcome::InvalidArgument;
    } catch (const std::out_of_range &) {
        return Outcome::OutOfRange;
    } catch (const std::length_error &) {
        return Outcome::LengthError;
    } catch (const std::bad_alloc &) {
        return Outcome::BadAlloc;
    } catch (const cv::Exception &) {
        finding("OpenCV exception on a canvas that fits");
    }
}

void check_result(const Line2d *result, std::int32_t count, const Prediction &p) {
    if (result == nullptr) {
        finding("null result");
    }
    if (count < 0) {
        finding("negative count");
    }
    // Every output point comes from a canvas pixel, a centroid of such
    // points or a point on a segment between them; one pixel of slack
    // covers the rounding of centroids and projections.
    const double low_x = static_cast<double>(p.min_x) - 3.0;
    const double low_y = static_cast<double>(p.min_y) - 3.0;
    const double high_x = static_cast<double>(p.max_x) + 2.0;
    const double high_y = static_cast<double>(p.max_y) + 2.0;
    for (std::int32_t i = 0; i < count; ++i) {
        const Line2d &r = result[i];
        const double xs[2] = {r.x1, r.x2};
        const double ys[2] = {r.y1, r.y2};
        for (int k = 0; k < 2; ++k) {
            if (!std::isfinite(xs[k]) || !std::isfinite(ys[k])) {
                finding("non-finite output coordinate");
            }
            if (xs[k] < low_x || xs[k] > high_x || ys[k] < low_y || ys[k] > high_y) {
                finding("output coordinate outside the drawing");
            }
        }
    }
}

// False for canvases too slow to fuzz; a canvas bigger than the machine
// is sent anyway, since it must be refused before it is allocated.
bool expected_outcome(const Prediction &p, Outcome &expected) {
    expected = p.outcome;
    if (p.outcome == Outcome::Result && p.canvas_bytes > small_canvas_pixels * 3) {
        if (p.canvas_bytes <= physical_bytes()) {
            return false;
        }
        expected = Outcome::BadAlloc;
    }
    return true;
}

linerepair_status status_of(Outcome outcome) {
    switch (outcome) {
    case Outcome::Result: return LINEREPAIR_OK;
    case Outcome::InvalidArgument: return LINEREPAIR_INVALID_ARGUMENT;
    case Outcome::OutOfRange: return LINEREPAIR_OUT_OF_RANGE;
    case Outcome::LengthError: return LINEREPAIR_TOO_LARGE;
    case Outcome::BadAlloc: return LINEREPAIR_OUT_OF_MEMORY;
    }
    return LINEREPAIR_INTERNAL_ERROR;
}

void check_status_call(const Line2d *input, std::int32_t count, double threshold, Outcome expected,
                       const Line2d *first, std::int32_t first_count) {
    linerepair_options options;
    linerepair_options_init(&options);
    options.distance_threshold = threshold;
    options.want_sources = 1;
    linerepair_result r;
    const linerepair_status status = linerepair_repair(input, count, &options, &r);
    if (status != status_of(expected)) {
        finding("linerepair_repair: status differs from the exception of process_lines");
    }
    if (std::memchr(r.message, '\0', sizeof r.message) == nullptr) {
        finding("linerepair_repair: message not terminated");
    }
    if (status != LINEREPAIR_OK) {
        if (r.lines != nullptr || r.sources != nullptr || r.count != 0 || r.message[0] == '\0') {
            finding("linerepair_repair: a failed result is not empty or has no message");
        }
        return;
    }
    if (r.count != first_count || r.lines == nullptr || r.sources == nullptr ||
        std::memcmp(r.lines, first, static_cast<std::size_t>(first_count) * sizeof(Line2d)) != 0) {
        finding("linerepair_repair: result differs from process_lines");
    }
    const std::int32_t inputs = std::max(count, std::int32_t{0});
    if (r.hidden < 0 || r.added < 0 || r.count != inputs - r.hidden + r.added || r.passes < 1) {
        finding("linerepair_repair: counts do not add up");
    }
    // Survivors of trimming come first, in input order; appended pieces
    // repeat a source.
    const std::int32_t survivors = r.count - r.added;
    for (std::int32_t j = 0; j < r.count; ++j) {
        if (r.sources[j] < 0 || r.sources[j] >= inputs ||
            (j > 0 && j < survivors && r.sources[j] <= r.sources[j - 1])) {
            finding("linerepair_repair: a source outside the input or out of order");
        }
    }
    linerepair_result_free(&r);
}

// A result is valid input again: fed back, it is repaired or refused just
// as its own coordinates call for.
void check_fed_back(const Line2d *result, std::int32_t count, double threshold) {
    const std::vector<Line2d> lines(result, result + count);
    const Prediction p = predict(lines);
    Outcome expected;
    if (!expected_outcome(p, expected)) {
        return;
    }
    std::int32_t out_count = sentinel_count;
    Line2d *again = nullptr;
    if (call_and_classify(nullptr, lines.data(), count, threshold, &out_count, &again) != expected) {
        finding("fed-back result: outcome differs from the one it calls for");
    }
    if (again != nullptr) {
        check_result(again, out_count, p);
        free_lines(again);
    }
}

// topology_only takes the records as given: 0 and any magnitude from
// 2^-450 to 2^510, whatever the drawing would make of it. Its result is
// finite, stays in the records' bounding box (but for rounding), keeps
// every record (nothing is hidden) and is the same on a second call.
void check_topology_only(const Line2d *input, std::int32_t count, double threshold) {
    constexpr double largest_taken = 0x1p510;
    constexpr double smallest_taken = 0x1p-450;
    linerepair_status expected = LINEREPAIR_OK;
    double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[2] = {-lo[0], -lo[1]};
    for (std::int32_t i = 0; i < count && expected == LINEREPAIR_OK; ++i) {
        const double v[4] = {input[i].x1, input[i].y1, input[i].x2, input[i].y2};
        for (int f = 0; f < 4 && expected == LINEREPAIR_OK; ++f) {
            if (!std::isfinite(v[f])) {
                expected = LINEREPAIR_INVALID_ARGUMENT;
            } else if (std::fabs(v[f]) > largest_taken ||
                       (v[f] != 0.0 && std::fabs(v[f]) < smallest_taken)) {
                expected = LINEREPAIR_OUT_OF_RANGE;
            } else {
                lo[f % 2] = std::min(lo[f % 2], v[f]);
                hi[f % 2] = std::max(hi[f % 2], v[f]);
            }
        }
    }
    linerepair_options options;
    linerepair_options_init(&options);
    options.distance_threshold = threshold;
    options.want_sources = 1;
    options.topology_only = 1;
    linerepair_result r;
    if (linerepair_repair(input, count, &options, &r) != expected) {
        finding("topology_only: status differs from the one the input calls for");
    }
    if (expected != LINEREPAIR_OK) {
        return;
    }
    const std::int32_t inputs = std::max(count, std::int32_t{0});
    if (r.hidden != 0 || r.count != inputs + r.added || r.passes < 1) {
        finding("topology_only: counts do not add up");
    }
    for (std::int32_t j = 0; j < r.count; ++j) {
        if (r.sources[j] < 0 || r.sources[j] >= inputs || (j < inputs && r.sources[j] != j)) {
            finding("topology_only: a source is not its record's");
        }
        const double xs[2] = {r.lines[j].x1, r.lines[j].x2};
        const double ys[2] = {r.lines[j].y1, r.lines[j].y2};
        for (int k = 0; k < 2; ++k) {
            const double slack_x = (std::fabs(lo[0]) + std::fabs(hi[0])) * 1e-9;
            const double slack_y = (std::fabs(lo[1]) + std::fabs(hi[1])) * 1e-9;
            if (!std::isfinite(xs[k]) || !std::isfinite(ys[k])) {
                finding("topology_only: non-finite output coordinate");
            }
            if (xs[k] < lo[0] - slack_x || xs[k] > hi[0] + slack_x || ys[k] < lo[1] - slack_y ||
                ys[k] > hi[1] + slack_y) {
                finding("topology_only: output coordinate outside the records' bounding box");
            }
        }
    }
    linerepair_result again;
    if (linerepair_repair(input, count, &options, &again) != LINEREPAIR_OK || again.count != r.count ||
        std::memcmp(again.lines, r.lines, static_cast<std::size_t>(r.count) * sizeof(Line2d)) != 0) {
        finding("topology_only: two calls with equal arguments differ");
    }
    linerepair_result_free(&again);
    linerepair_result_free(&r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    ByteReader in(data, size);
    const std::uint8_t flags = in.next();
    const double threshold = decode_threshold(in.next());
    double base_x = 0.0;
    double base_y = 0.0;
    if (flags & 1) {
        base_x = (flags & 2) ? 2147483647.0 - 110.0 : -2147483648.0 + 16.0;
        base_y = (flags & 4) ? 2147483647.0 - 110.0 : -2147483648.0 + 16.0;
    }
    std::vector<Line2d> lines;
    while (!in.empty() && lines.size() < max_records) {
        Line2d l;
        l.x1 = decode_coordinate(in, base_x);
        l.y1 = decode_coordinate(in, base_y);
        l.x2 = decode_coordinate(in, base_x);
        l.y2 = decode_coordinate(in, base_y);
        lines.push_back(l);
    }

    const Line2d *input = lines.empty() ? nullptr : lines.data();
    const auto count = lines.empty() && (flags & 8) ? std::int32_t{-5}
                                                    : static_cast<std::int32_t>(lines.size());
    check_topology_only(input, count, threshold);

    const Prediction p = predict(lines);
    Outcome expected;
    if (!expected_outcome(p, expected)) {
        return 0;
    }

    const std::vector<Line2d> original = lines;

    std::int32_t first_count = sentinel_count;
    Line2d *first = nullptr;
    const Outcome got = call_and_classify(nullptr, input, count, threshold, &first_count, &first);
    if (got != expected) {
        finding("outcome differs from the one the input calls for");
    }
    if (lines.size() != original.size() ||
        (!lines.empty() && std::memcmp(lines.data(), original.data(), lines.size() * sizeof(Line2d)) != 0)) {
        finding("input was written");
    }
    if (got != Outcome::Result) {
        if (first_count != sentinel_count) {
            finding("refused call wrote out_count");
        }
        check_status_call(input, count, threshold, got, nullptr, 0);
        return 0;
    }
    check_result(first, first_count, p);
    check_status_call(input, count, threshold, got, first, first_count);

    RepairProcessor *processor = create_repair_processor();
    std::int32_t second_count = sentinel_count;
    Line2d *second = nullptr;
    const Outcome again = call_and_classify(processor, input, count, threshold, &second_count, &second);
    destroy_repair_processor(processor);
    if (again != Outcome::Result || second_count != first_count ||
        std::memcmp(first, second, static_cast<std::size_t>(first_count) * sizeof(Line2d)) != 0) {
        finding("two calls with equal arguments differ");
    }
    check_fed_back(first, first_count, threshold);
    free_lines(first);
    free_lines(second);
    return 0;
}
