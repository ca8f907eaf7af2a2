// The C entry points, RepairProcessor and the pipeline: raster pass once,
// then topology passes until one changes nothing, then the result array.
#include "repair.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "raster.h"
#include "topology.h"

namespace linerepair {

PipelineStats run_passes(std::vector<Segment> &segments, double squared_threshold,
                         int max_passes, std::vector<std::uint32_t> *split_targets) {
    PipelineStats stats;
    bool changed = true;
    TopologyBuffers buffers;
    while (changed && stats.passes < std::max(max_passes, 1)) {
        changed = snap_endpoints(segments, squared_threshold, buffers);
        // Attachment runs in every pass, whether or not snapping changed.
        if (attach_dangling_ends(segments, squared_threshold, buffers, split_targets)) {
            changed = true;
        }
        ++stats.passes;
    }
    stats.converged = !changed;
    return stats;
}

Line2d *run_pipeline(const Line2d *lines, std::int32_t line_count,
                     double distance_threshold, std::int32_t *out_count,
                     const char *debug_image_path, int max_passes,
                     PipelineStats *stats) {
    if (out_count == nullptr) {
        throw std::invalid_argument("out_count is null");
    }
    const IntBox box = check_lines(lines, line_count);
    std::vector<Segment> segments;
    {
        const std::vector<IntSegment> int_segments = truncate_lines(lines, line_count);
        const Raster raster = render(int_segments, box, debug_image_path);
        segments = trim_visible(int_segments, raster);
    }

    const double squared_threshold = distance_threshold * distance_threshold;
    const PipelineStats done = run_passes(segments, squared_threshold, max_passes);
    if (stats != nullptr) {
        *stats = done;
    }

    if (segments.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::length_error("the repaired list has " + std::to_string(segments.size()) +
                                " segments, more than a 32-bit count can hold");
    }
    const auto n = static_cast<std::int32_t>(segments.size());
    *out_count = n;
    // One of the two allocations the C interface hands out; free_lines
    // releases it with the matching delete[].
    auto *result = new Line2d[static_cast<std::size_t>(n)];
    for (std::int32_t i = 0; i < n; ++i) {
        const Segment &s = segments[static_cast<std::size_t>(i)];
        result[i] = {s.first.x, s.first.y, s.second.x, s.second.y};
    }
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
