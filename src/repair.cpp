// The C entry points, RepairProcessor and the pipeline: raster pass once,
// then topology passes until one changes nothing, then the result array.
#include "repair.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "attachment.h"
#include "image_file.h"
#include "memory_limit.h"
#include "progress.h"
#include "raster.h"
#include "snapping.h"

namespace linerepair {
namespace {

const char *const field_names[4] = {"x1", "y1", "x2", "y2"};

// The coordinate magnitudes the topology-only mode takes, besides zero.
// The passes square differences of two coordinates and add two such
// squares (distances, projections, cluster reach): up to 2^510 a
// difference is at most 2^511 and a sum of two squares at most 2^1023,
// still finite; a wall longer than about 1.3e154 would otherwise have an
// infinite squared length and take no dangling end. From 2^-450 up, two
// different coordinates differ by at least 2^-502, whose square is still a
// normal double; smaller ones could differ by so little that the square
// underflows to 0 and distinct points count as one at any threshold. Every
// point the passes write is a centroid or a projection inside the hull of
// the input, so no later pass sees anything larger.
constexpr double largest_topology_coordinate = 0x1p510;
constexpr double smallest_topology_coordinate = 0x1p-450;

// The records as the passes' list, for the topology-only mode: every finite
// coordinate within the magnitudes above is taken as it is, NaN and
// infinities are refused, named as check_lines names them.
std::vector<Segment> records_as_segments(const Line2d *lines, std::int32_t line_count) {
    std::vector<Segment> segments;
    if (line_count <= 0) {
        return segments;
    }
    segments.reserve(static_cast<std::size_t>(line_count));
    for (std::int32_t i = 0; i < line_count; ++i) {
        const Line2d &l = lines[i];
        const double values[4] = {l.x1, l.y1, l.x2, l.y2};
        for (int field = 0; field < 4; ++field) {
            const double v = values[field];
            const double magnitude = std::fabs(v);
            if (std::isfinite(v) && magnitude <= largest_topology_coordinate &&
                (magnitude >= smallest_topology_coordinate || magnitude == 0.0)) {
                continue;
            }
            const std::string label = "lines[" + std::to_string(i) + "]." + field_names[field];
            if (!std::isfinite(v)) {
                throw std::invalid_argument(label + (std::isnan(v) ? " is NaN"
                                                     : v > 0       ? " is +inf"
                                                                   : " is -inf"));
            }
            char text[32];
            std::snprintf(text, sizeof text, "%.17g", v);
            throw std::out_of_range(label + " = " + text +
                                    (magnitude > largest_topology_coordinate ? " is too large"
                                                                             : " is too small") +
                                    " for the topology passes, which take 0 and magnitudes from "
                                    "2^-450 to 2^510 (about 3.44e-136 to 3.35e153), so that no "
                                    "squared distance overflows or underflows");
        }
        segments.push_back({{l.x1, l.y1}, {l.x2, l.y2}});
    }
    return segments;
}

}  // namespace

PipelineStats run_passes(std::vector<Segment> &segments, double squared_threshold, int max_passes,
                         std::vector<std::uint32_t> *split_targets, Progress *progress, Probe *probe,
                         const Parallelism &parallel) {
    PipelineStats stats;
    Progress quiet;
    Progress &report = progress != nullptr ? *progress : quiet;
    SegmentList list(std::move(segments), squared_threshold, report, probe, split_targets, parallel);
    Snapping snapping(list);
    Attachment attachment(list);
    bool changed = true;
    while (changed && stats.passes < std::max(max_passes, 1)) {
        // Both stages tick once per distinct endpoint, of which there are
        // at most two per segment.
        const std::size_t units = 2 * list.size();
        report.stage(progress_share::pass_start(stats.passes), progress_share::pass_middle(stats.passes), units);
        changed = snapping.run();
        report.stage(progress_share::pass_middle(stats.passes), progress_share::pass_start(stats.passes + 1), units);
        // Attachment runs in every pass, whether or not snapping changed.
        if (attachment.run()) {
            changed = true;
        }
        ++stats.passes;
    }
    segments = list.release();
    stats.converged = !changed;
    return stats;
}

RepairOutcome repair_to_segments(const Line2d *lines, std::int32_t line_count, double distance_threshold,
                                 const char *debug_image_path, int max_passes, const RepairOptions &options) {
    Progress quiet;
    Progress &progress = options.progress != nullptr ? *options.progress : quiet;
    // Memory is checked before anything is read, from the count alone and
    // as if every record survived trimming (most do), and again for the
    // drawing in render().
    const std::uint64_t records = line_count > 0 ? static_cast<std::uint64_t>(line_count) : 0;
    // A missing array is the caller's mistake, whatever its count needs.
    if (records > 0 && lines == nullptr) {
        throw std::invalid_argument("lines is null but line_count is " +
                                    std::to_string(line_count));
    }
    check_records_fit_memory(records, options.topology_only ? 0 : records, records);
    RepairOutcome outcome;
    if (options.topology_only) {
        // Asking for the drawing and for no drawing is a mistake worth
        // naming rather than an image silently not written.
        if (debug_image_path != nullptr) {
            throw std::invalid_argument(
                "a debug image needs the drawing, which topology_only skips");
        }
        outcome.segments = records_as_segments(lines, line_count);
        outcome.input_count = outcome.segments.size();
        if (options.want_sources) {
            outcome.sources.resize(outcome.segments.size());
            std::iota(outcome.sources.begin(), outcome.sources.end(), 0);
        }
    } else {
        const IntBox box = check_lines(lines, line_count);
        const std::vector<IntSegment> int_segments = truncate_lines(lines, line_count);
        outcome.input_count = int_segments.size();
        progress.stage(0.0, progress_share::render_end, int_segments.size());
        const Raster raster = render(int_segments, box,
                                     options.checked_debug_image ? nullptr : debug_image_path,
                                     progress, options.parallel);
        if (options.checked_debug_image && debug_image_path != nullptr) {
            write_image_checked(debug_image_path, raster.canvas);
        }
        progress.stage(progress_share::render_end, progress_share::trim_end, int_segments.size());
        outcome.segments = trim_visible(int_segments, raster, progress,
                                        options.want_sources ? &outcome.sources : nullptr,
                                        options.parallel);
    }
    outcome.trimmed_count = outcome.segments.size();

    const double squared_threshold = distance_threshold * distance_threshold;
    std::vector<std::uint32_t> split_targets;
    outcome.stats = run_passes(outcome.segments, squared_threshold, max_passes,
                              options.want_sources ? &split_targets : nullptr, &progress, nullptr,
                              options.parallel);
    // A piece is appended after the segment it was cut from, so that
    // segment's source is always known when the piece's turn comes.
    for (const std::uint32_t target : split_targets) {
        outcome.sources.push_back(outcome.sources[target]);
    }
    outcome.count_before_drop = outcome.segments.size();

    if (options.drop_points) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < outcome.segments.size(); ++i) {
            const Segment &s = outcome.segments[i];
            if (s.first.x == s.second.x && s.first.y == s.second.y) {
                continue;
            }
            outcome.segments[kept] = s;
            if (options.want_sources) {
                outcome.sources[kept] = outcome.sources[i];
            }
            ++kept;
        }
        outcome.segments.resize(kept);
        if (options.want_sources) {
            outcome.sources.resize(kept);
        }
    }
    return outcome;
}

void copy_to_records(const std::vector<Segment> &segments, Line2d *records) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment &s = segments[i];
        records[i] = {s.first.x, s.first.y, s.second.x, s.second.y};
    }
}

std::int32_t result_count(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("the repaired list has " + std::to_string(size) +
                                " segments, more than a 32-bit count can hold");
    }
    return static_cast<std::int32_t>(size);
}

Line2d *run_pipeline(const Line2d *lines, std::int32_t line_count,
                     double distance_threshold, std::int32_t *out_count,
                     const char *debug_image_path, int max_passes,
                     PipelineStats *stats) {
    if (out_count == nullptr) {
        throw std::invalid_argument("out_count is null");
    }
    const RepairOutcome outcome = repair_to_segments(lines, line_count, distance_threshold,
                                                     debug_image_path, max_passes, RepairOptions());
    if (stats != nullptr) {
        *stats = outcome.stats;
    }
    const std::vector<Segment> &segments = outcome.segments;
    const std::int32_t n = result_count(segments.size());
    *out_count = n;
    // One of the two allocations the C interface hands out; free_lines
    // releases it with the matching delete[].
    auto *result = new Line2d[static_cast<std::size_t>(n)];
    copy_to_records(segments, result);
    return result;
}

}  // namespace linerepair

Line2d *RepairProcessor::process_lines(const Line2d *lines, std::int32_t line_count,
                                       double distance_threshold, std::int32_t *out_count,
                                       const char *debug_image_path) const {
    return linerepair::run_pipeline(lines, line_count, distance_threshold, out_count,
                                    debug_image_path, LINEREPAIR_MAX_PASSES);
}

extern "C" {

RepairProcessor *create_repair_processor(void) {
    return new RepairProcessor();
}

void destroy_repair_processor(RepairProcessor *processor) {
    delete processor;
}

Line2d *process_lines(RepairProcessor *processor, const Line2d *lines, int32_t line_count,
                      double distance_threshold, int32_t *out_count,
                      const char *debug_image_path) {
    // The handle is never dereferenced: the processor has no state, and a
    // null handle must work the same.
    (void)processor;
    return RepairProcessor().process_lines(lines, line_count, distance_threshold, out_count,
                                           debug_image_path);
}

void free_lines(Line2d *lines) {
    delete[] lines;
}

}  // extern "C"
