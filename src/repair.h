// The pipeline of one process_lines call and the stateless processor class
// behind the C handle.
#ifndef LINEREPAIR_REPAIR_H
#define LINEREPAIR_REPAIR_H

#include <cstdint>
#include <vector>

#include "geometry.h"
#include "linerepair.h"

struct RepairProcessor {
public:
    Line2d *process_lines(const Line2d *lines, std::int32_t line_count,
                          double distance_threshold, std::int32_t *out_count,
                          const char *debug_image_path) const;
};

namespace linerepair {

// What the passes did, for tests and benchmarks.
struct PipelineStats {
    int passes = 0;
    // True when the last pass changed nothing; false when the bound
    // stopped the loop.
    bool converged = false;
};

// Runs repair passes over the list until one changes nothing or max_passes
// have run (below 1 still runs one). When split_targets is not null, every
// piece a split appends pushes the index of the segment it was cut from,
// in the order the pieces are appended.
PipelineStats run_passes(std::vector<Segment> &segments, double squared_threshold,
                         int max_passes, std::vector<std::uint32_t> *split_targets = nullptr);

// The whole repair, with the pass bound as a parameter so a test can drive
// it small. max_passes below 1 still runs one pass.
Line2d *run_pipeline(const Line2d *lines, std::int32_t line_count,
                     double distance_threshold, std::int32_t *out_count,
                     const char *debug_image_path, int max_passes,
                     PipelineStats *stats = nullptr);

}  // namespace linerepair

#endif
