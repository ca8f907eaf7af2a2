// The one shared helper that calls into the pipeline below the C interface.
// Its own object file, so that binaries linking the shared library, whose
// internal symbols are hidden, never pull it in.
#include "repair.h"
#include "test_support.h"

namespace test_support {

std::vector<Line2d> repair_with_limit(const std::vector<Line2d> &lines, double threshold,
                                      int max_passes, int *passes) {
    std::int32_t count = -1;
    linerepair::PipelineStats stats;
    Line2d *result = linerepair::run_pipeline(lines.data(), static_cast<std::int32_t>(lines.size()),
                                              threshold, &count, nullptr, max_passes, &stats);
    std::vector<Line2d> out(result, result + count);
    free_lines(result);
    if (passes != nullptr) {
        *passes = stats.passes;
    }
    return out;
}

}  // namespace test_support
