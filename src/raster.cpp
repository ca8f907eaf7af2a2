// Raster visibility pass: input checks, truncation, index-colour rendering,
// the debug image and visible-extent trimming. Runs once per call, before
// the topology passes.
#include "raster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "band_render.h"
#include "memory_limit.h"
#include "parallel.h"
#include "progress.h"
#include "raster_primitives.h"
#include "walk.h"

cv::Point clamp(cv::Point p, const cv::Mat &image) {
    int y = std::min(p.y, image.rows - 1);
    if (y < 0) {
        y = 0;
    }
    int x = std::min(p.x, image.cols - 1);
    if (x < 0) {
        x = 0;
    }
    return {x, y};
}

std::vector<cv::Point> bresenham_line(int x0, int y0, int x1, int y1) {
    std::vector<cv::Point> points;
    points.reserve(linerepair::walk_length(x0, y0, x1, y1));
    linerepair::walk_line(x0, y0, x1, y1,
                          [&points](int x, int y) { points.emplace_back(x, y); });
    return points;
}

namespace linerepair {
namespace {

constexpr int stroke_thickness = 3;
constexpr int stroke_line_type = 8;
constexpr int canvas_margin = 2;          // before the smallest coordinate
constexpr std::int64_t canvas_extra = 4;  // margin 2 before, 1 after, +1
constexpr int empty_canvas_size = 5;
constexpr double walk_overshoot = 5.0;
constexpr std::int64_t color_key_count = std::int64_t{1} << 24;
// Trimming tasks per thread: enough that eight threads finish close
// together, few enough that handing them out costs nothing.
constexpr std::size_t trim_chunks_per_thread = 4;
// Segments walked between two looks at the shared state.
constexpr std::uint64_t trim_batch = 256;

const char *const field_names[4] = {"x1", "y1", "x2", "y2"};

std::string field_label(std::int64_t record, int field) {
    return "lines[" + std::to_string(record) + "]." + field_names[field];
}

std::string format_double(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A record's four coordinates in field order.
void coordinates_of(const Line2d &line, double (&out)[4]) {
    out[0] = line.x1;
    out[1] = line.y1;
    out[2] = line.x2;
    out[3] = line.y2;
}

// Truncation toward zero lands in int32 exactly when the value lies
// strictly between these two doubles (both exactly representable).
constexpr double truncation_low = -2147483649.0;
constexpr double truncation_high = 2147483648.0;

struct Extreme {
    std::int32_t value;
    std::int64_t record;
    int field;
};

void refuse_spread(const Extreme &low, const Extreme &high, const char *axis,
                   const char *extent, std::int64_t limit, const char *why) {
    const std::int64_t size = std::int64_t{high.value} - low.value + canvas_extra;
    throw std::length_error(
        field_label(low.record, low.field) + " = " + std::to_string(low.value) +
        " and " + field_label(high.record, high.field) + " = " +
        std::to_string(high.value) + " spread too far in " + axis +
        ": the drawing would be " + std::to_string(size) + " pixels " + extent +
        ", more than " + std::to_string(limit) + why);
}

// The pixel of a segment-coordinate point. check_lines bounds every spread
// so the result fits int32; the 64-bit sum keeps 2 - INT32_MIN from
// overflowing on the way.
cv::Point to_raster(const IntPoint &p, const Raster &raster) {
    return {static_cast<int>(std::int64_t{p.x} - raster.min_x + canvas_margin),
            static_cast<int>(std::int64_t{p.y} - raster.min_y + canvas_margin)};
}

// static_cast<int> that saturates: on canvases within 3 pixels of the
// int32 limit the walk overshoot reaches past INT32_MAX, where the plain
// cast is undefined; the clamp to the canvas follows in either case.
int truncate_saturated(double v) {
    if (v >= 2147483647.0) {
        return std::numeric_limits<int>::max();
    }
    if (v <= -2147483648.0) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(v);
}

// OpenCV reports a failed allocation as a cv::Exception like any other;
// the caller should learn that memory ran out, and how much was needed.
cv::Mat allocate_canvas(int rows, int cols) {
    try {
        return cv::Mat(rows, cols, CV_8UC3);
    } catch (const cv::Exception &e) {
        if (e.code == cv::Error::StsNoMem) {
            refuse_drawing_allocation(rows, cols);
        }
        throw;
    }
}

void write_debug_image(const Raster &raster, const char *debug_image_path) {
    if (debug_image_path != nullptr) {
        // A failed write reported only by the result is not a failure of
        // the repair; exceptions from OpenCV still pass through.
        (void)cv::imwrite(std::string(debug_image_path), raster.canvas,
                          std::vector<int>());
    }
}

}  // namespace

IntBox check_lines(const Line2d *lines, std::int32_t line_count) {
    if (line_count <= 0) {
        return {std::numeric_limits<std::int32_t>::max(),
                std::numeric_limits<std::int32_t>::max(),
                std::numeric_limits<std::int32_t>::min(),
                std::numeric_limits<std::int32_t>::min()};
    }
    if (lines == nullptr) {
        throw std::invalid_argument("lines is null but line_count is " +
                                    std::to_string(line_count));
    }
    // Index 0/1 hold the x/y extremes; fields 0 and 2 are x, 1 and 3 are y.
    Extreme low[2] = {{std::numeric_limits<std::int32_t>::max(), 0, 0},
                      {std::numeric_limits<std::int32_t>::max(), 0, 1}};
    Extreme high[2] = {{std::numeric_limits<std::int32_t>::min(), 0, 0},
                       {std::numeric_limits<std::int32_t>::min(), 0, 1}};
    for (std::int32_t i = 0; i < line_count; ++i) {
        double values[4];
        coordinates_of(lines[i], values);
        for (int field = 0; field < 4; ++field) {
            const double v = values[field];
            if (std::isnan(v)) {
                throw std::invalid_argument(field_label(i, field) + " is NaN");
            }
            if (std::isinf(v)) {
                throw std::invalid_argument(field_label(i, field) + " is " +
                                            (v > 0 ? "+inf" : "-inf"));
            }
            if (!(v > truncation_low && v < truncation_high)) {
                throw std::out_of_range(
                    field_label(i, field) + " = " + format_double(v) +
                    " does not fit a 32-bit integer after truncation");
            }
            const auto t = static_cast<std::int32_t>(v);
            const int axis = field % 2;
            if (t < low[axis].value) {
                low[axis] = {t, i, field};
            }
            if (t > high[axis].value) {
                high[axis] = {t, i, field};
            }
        }
    }
    constexpr std::int64_t int_max = std::numeric_limits<std::int32_t>::max();
    // OpenCV's drawing addresses a row's bytes with an int: a canvas row of
    // more than 2^31 - 1 bytes (three per pixel) crashes cv::line.
    constexpr std::int64_t max_cols = int_max / 3;
    if (std::int64_t{high[0].value} - low[0].value + canvas_extra > max_cols) {
        refuse_spread(low[0], high[0], "x", "wide", max_cols,
                      " (a row of the drawing would exceed 2147483647 bytes)");
    }
    if (std::int64_t{high[1].value} - low[1].value + canvas_extra > int_max) {
        refuse_spread(low[1], high[1], "y", "tall", int_max, "");
    }
    return {low[0].value, low[1].value, high[0].value, high[1].value};
}

std::vector<IntSegment> truncate_lines(const Line2d *lines,
                                       std::int32_t line_count) {
    std::vector<IntSegment> segments;
    if (line_count <= 0) {
        return segments;
    }
    segments.reserve(static_cast<std::size_t>(line_count));
    for (std::int32_t i = 0; i < line_count; ++i) {
        const Line2d &line = lines[i];
        segments.push_back({{static_cast<std::int32_t>(line.x1),
                             static_cast<std::int32_t>(line.y1)},
                            {static_cast<std::int32_t>(line.x2),
                             static_cast<std::int32_t>(line.y2)}});
    }
    return segments;
}

ColorKey color_key_of_index(std::int64_t index) {
    return static_cast<ColorKey>(index & (color_key_count - 1));
}

Raster render(const std::vector<IntSegment> &segments, const IntBox &box,
              const char *debug_image_path, Progress &progress, const Parallelism &parallel) {
    const int threads = parallel.threads;
    Raster raster{cv::Mat(), box.min_x, box.min_y};
    int rows = empty_canvas_size;
    int cols = empty_canvas_size;
    if (!segments.empty()) {
        // check_lines guarantees both sizes fit int32.
        rows = static_cast<int>(std::int64_t{box.max_y} - box.min_y + canvas_extra);
        cols = static_cast<int>(std::int64_t{box.max_x} - box.min_x + canvas_extra);
    }
    check_canvas_fits_memory(rows, cols);
    if (threads > 1 && segments.size() >= parallel.min_render_segments &&
        render_in_bands(segments, rows, cols, raster, progress, parallel)) {
        write_debug_image(raster, debug_image_path);
        return raster;
    }
    const std::int64_t row_bytes = std::int64_t{cols} * 3;
    if (!progress.listens() && (threads <= 1 || std::int64_t{rows} * row_bytes < parallel.min_fill_bytes)) {
        raster.canvas = allocate_canvas(rows, cols);
        raster.canvas.setTo(cv::Scalar(255, 255, 255, 0));
    } else {
        // Filling touches every page of the canvas, 0.3 s at 800 MB; in
        // bands of about a megabyte a cancel need not wait for it, and
        // threads share it. White is 255 in every byte.
        raster.canvas = allocate_canvas(rows, cols);
        const int band = static_cast<int>(std::max<std::int64_t>(1, parallel.fill_band_bytes / row_bytes));
        const std::size_t bands = static_cast<std::size_t>((std::int64_t{rows} + band - 1) / band);
        cv::Mat &canvas = raster.canvas;
        run_tasks(threads, bands, progress, 1, 0, [&](std::size_t t, TaskThread &thread) {
            const int first = static_cast<int>(t) * band;
            const int last = std::min(rows, first + band);
            for (int row = first; row < last; ++row) {
                std::memset(canvas.ptr(row), 255, static_cast<std::size_t>(row_bytes));
            }
            thread.tick();
        });
    }

    for (std::size_t i = 0; i < segments.size(); ++i) {
        const IntSegment &s = segments[i];
        const ColorKey key = color_key_of_index(static_cast<std::int64_t>(i));
        const cv::Point from = to_raster(s.first, raster);
        const cv::Point to = to_raster(s.second, raster);
        const cv::Scalar colour((key >> 16) & 255, (key >> 8) & 255, key & 255, 0);
        cv::line(raster.canvas, from, to, colour, stroke_thickness,
                 stroke_line_type, 0);
        progress.tick();
    }

    write_debug_image(raster, debug_image_path);
    return raster;
}

WalkEnds walk_ends(const IntSegment &s, const Raster &raster) {
    const cv::Mat &canvas = raster.canvas;
    const cv::Point a = clamp(to_raster(s.first, raster), canvas);
    const cv::Point b = clamp(to_raster(s.second, raster), canvas);
    const double dx = static_cast<double>(b.x - a.x);
    const double dy = static_cast<double>(b.y - a.y);
    const double len = std::sqrt(dx * dx + dy * dy);
    double ux = dx;
    double uy = dy;
    if (len > 0) {
        ux = dx / len;
        uy = dy / len;
    }
    const double ox = walk_overshoot * ux;
    const double oy = walk_overshoot * uy;
    // Truncation, not rounding, picks the walk ends.
    return {clamp({truncate_saturated(a.x - ox), truncate_saturated(a.y - oy)}, canvas),
            clamp({truncate_saturated(b.x + ox), truncate_saturated(b.y + oy)}, canvas)};
}

Point2d to_segment_point(int x, int y, const Raster &raster) {
    return {static_cast<double>(x + (std::int64_t{raster.min_x} - canvas_margin)),
            static_cast<double>(y + (std::int64_t{raster.min_y} - canvas_margin))};
}

namespace {

// The visible stretch of segments[index]: keep(stretch) is called when any
// point of its walk shows it.
template <typename Keep>
void trim_one(const std::vector<IntSegment> &segments, std::size_t index, const Raster &raster,
              Keep &&keep) {
    const cv::Mat &canvas = raster.canvas;
    const std::size_t n = segments.size();
    const IntSegment &s = segments[index];
    const WalkEnds ends = walk_ends(s, raster);
    bool any_visible = false;
    cv::Point first_visible;
    cv::Point last_visible;
    // The walk is visited in place rather than collected: one segment's
    // points are never needed twice.
    walk_line(ends.start.x, ends.start.y, ends.end.x, ends.end.y, [&](int x, int y) {
        // Vec3b indexing: 3 * x would overflow int past 715M columns.
        const cv::Vec3b &pixel = canvas.ptr<cv::Vec3b>(y)[x];
        const ColorKey key = color_key_of_pixel(pixel);
        const std::int64_t owner = index_of_color_key(key, n);
        // Coordinates, not indices, decide: a duplicate drawn later
        // makes the earlier copy visible too.
        if (owner >= 0 && segments[static_cast<std::size_t>(owner)] == s) {
            if (!any_visible) {
                first_visible = {x, y};
                any_visible = true;
            }
            last_visible = {x, y};
        }
    });
    if (any_visible) {
        keep(Segment{to_segment_point(first_visible.x, first_visible.y, raster),
                     to_segment_point(last_visible.x, last_visible.y, raster)});
    }
}

}  // namespace

std::vector<Segment> trim_visible(const std::vector<IntSegment> &segments,
                                  const Raster &raster, Progress &progress,
                                  std::vector<std::int32_t> *survivors,
                                  const Parallelism &parallel) {
    const int threads = parallel.threads;
    const std::size_t n = segments.size();
    const std::size_t chunk = std::max(
        std::max<std::size_t>(parallel.min_trim_chunk, 1),
        n / (static_cast<std::size_t>(std::max(threads, 1)) * trim_chunks_per_thread) + 1);
    std::vector<Segment> trimmed;
    if (threads <= 1 || n <= chunk) {
        trimmed.reserve(n);
        if (survivors != nullptr) {
            survivors->reserve(n);
        }
        for (std::size_t index = 0; index < n; ++index) {
            trim_one(segments, index, raster, [&](const Segment &kept) {
                trimmed.push_back(kept);
                if (survivors != nullptr) {
                    // Indices fit: the input count is an int32.
                    survivors->push_back(static_cast<std::int32_t>(index));
                }
            });
            progress.tick();
        }
        return trimmed;
    }

    // Each chunk writes its survivors from its own first slot on; joining
    // the chunks in order then moves them down into one list, so the
    // list holds no more than the single-threaded one reserves.
    trimmed.resize(n);
    std::vector<std::int32_t> sources(survivors != nullptr ? n : 0);
    const std::size_t chunks = (n + chunk - 1) / chunk;
    std::vector<std::size_t> kept(chunks);
    run_tasks(threads, chunks, progress, trim_batch, 1, [&](std::size_t t, TaskThread &thread) {
        const std::size_t begin = t * chunk;
        const std::size_t end = std::min(n, begin + chunk);
        std::size_t out = begin;
        for (std::size_t index = begin; index < end; ++index) {
            trim_one(segments, index, raster, [&](const Segment &stretch) {
                trimmed[out] = stretch;
                if (survivors != nullptr) {
                    sources[out] = static_cast<std::int32_t>(index);
                }
                ++out;
            });
            thread.tick();
        }
        kept[t] = out - begin;
    });
    std::size_t total = 0;
    for (std::size_t t = 0; t < chunks; ++t) {
        const std::size_t begin = t * chunk;
        if (begin != total) {
            std::copy(trimmed.begin() + static_cast<std::ptrdiff_t>(begin),
                      trimmed.begin() + static_cast<std::ptrdiff_t>(begin + kept[t]),
                      trimmed.begin() + static_cast<std::ptrdiff_t>(total));
            if (survivors != nullptr) {
                std::copy(sources.begin() + static_cast<std::ptrdiff_t>(begin),
                          sources.begin() + static_cast<std::ptrdiff_t>(begin + kept[t]),
                          sources.begin() + static_cast<std::ptrdiff_t>(total));
            }
        }
        total += kept[t];
    }
    trimmed.resize(total);
    if (survivors != nullptr) {
        sources.resize(total);
        survivors->insert(survivors->end(), sources.begin(), sources.end());
    }
    return trimmed;
}

}  // namespace linerepair
