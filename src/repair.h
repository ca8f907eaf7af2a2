// The pipeline of one process_lines call and the stateless processor class
// behind the C handle.
#ifndef LINEREPAIR_REPAIR_H
#define LINEREPAIR_REPAIR_H

#include <cstdint>

#include "linerepair.h"

class RepairProcessor {
public:
    Line2d *process_lines(const Line2d *lines, std::int32_t line_count,
                          double distance_threshold, std::int32_t *out_count,
                          const char *debug_image_path) const;
};

namespace linerepair {

// What the passes did, for tests and benchmarks.
struct PipelineStats {
    int passes = 0;
};

// The whole repair, with the pass bound as a parameter so a test can drive
// it small. max_passes below 1 still runs one pass.
Line2d *run_pipeline(const Line2d *lines, std::int32_t line_count,
                     double distance_threshold, std::int32_t *out_count,
                     const char *debug_image_path, int max_passes,
                     PipelineStats *stats = nullptr);

}  // namespace linerepair

#endif
