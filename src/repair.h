// The pipeline of one process_lines call and the stateless processor class
// behind the C handle.
#ifndef LINEREPAIR_REPAIR_H
#define LINEREPAIR_REPAIR_H

#include <cstdint>
#include <vector>

#include "geometry.h"
#include "linerepair.h"
#include "parallel.h"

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

class Progress;
struct Probe;

// Runs repair passes over the list until one changes nothing or max_passes
// have run (below 1 still runs one). When split_targets is not null, every
// piece a split appends pushes the index of the segment it was cut from,
// in the order the pieces are appended. A progress, when given, is told
// where each pass and each of its two stages begins; a probe, when given,
// forces the walk and counts the work.
PipelineStats run_passes(std::vector<Segment> &segments, double squared_threshold,
                         int max_passes, std::vector<std::uint32_t> *split_targets = nullptr,
                         Progress *progress = nullptr, Probe *probe = nullptr,
                         const Parallelism &parallel = Parallelism());

// What linerepair_repair asks of the pipeline beyond process_lines. The
// defaults are process_lines itself; none of the options changes a bit of
// the segments the passes produce.
struct RepairOptions {
    Progress *progress = nullptr;
    bool want_sources = false;
    bool drop_points = false;
    // Every failed write of the debug image throws instead of being
    // ignored: ImageNotWritten, or cv::Exception from the encoder.
    bool checked_debug_image = false;
    // The passes on the input records as given: no drawing, no trimming,
    // and coordinates beyond the drawing's 32-bit range (a vector drawing need
    // not fit a raster), within the magnitudes records_as_segments takes.
    bool topology_only = false;
    // How many threads the raster pass and the passes' endpoint sorts may
    // use, the caller's among them.
    Parallelism parallel;
};

// The repaired segments with the input index of each and the counts the
// status interface reports.
struct RepairOutcome {
    std::vector<Segment> segments;
    // The input index of every segment, when want_sources.
    std::vector<std::int32_t> sources;
    PipelineStats stats;
    std::size_t input_count = 0;
    std::size_t trimmed_count = 0;
    std::size_t count_before_drop = 0;
};

// Everything of the repair up to the output array.
RepairOutcome repair_to_segments(const Line2d *lines, std::int32_t line_count, double distance_threshold,
                                 const char *debug_image_path, int max_passes, const RepairOptions &options);

// The count of a final list; std::length_error when it does not fit int32.
std::int32_t result_count(std::size_t size);

// Record i of the output array from entry i of the list, bit for bit and in
// the segment's direction; records holds segments.size() entries.
void copy_to_records(const std::vector<Segment> &segments, Line2d *records);

// The whole repair, with the pass bound as a parameter so a test can drive
// it small. max_passes below 1 still runs one pass.
Line2d *run_pipeline(const Line2d *lines, std::int32_t line_count,
                     double distance_threshold, std::int32_t *out_count,
                     const char *debug_image_path, int max_passes,
                     PipelineStats *stats = nullptr);

}  // namespace linerepair

#endif
