// The plain stage implementations the library started with: ordered-map
// colour lookup, quadratic clustering and index-order attachment scans.
// Kept as the oracle the fast stages are compared against bit for bit, by
// the differential tests and beside the fast stages in the benchmark.
//
// What the oracle does not re-derive, and so what a differential test
// cannot see a fault in: it calls the library's own input checks
// (check_lines), truncation and rendering (truncate_lines, render), walk
// ends and the walk back to segment coordinates (walk_ends,
// to_segment_point), the target projection (project_onto_target) and the
// attachment tolerances (owner_tolerance, split_low, split_high). Those
// have tests of their own with exact expected values.
#ifndef LINEREPAIR_TESTS_REFERENCE_STAGES_H
#define LINEREPAIR_TESTS_REFERENCE_STAGES_H

#include <cstdint>
#include <map>
#include <vector>

#include "geometry.h"
#include "linerepair.h"
#include "raster.h"

namespace linerepair {
namespace reference {

// Keys packed as c0 << 16 | c1 << 8 | c2 order exactly like the byte
// triples compared lexicographically, so this map iterates in the order a
// map keyed by the three bytes would.
using SegmentColorMap = std::map<ColorKey, IntSegment>;

// The colour map exactly as drawing fills it: a later index with the same
// low 24 bits replaces the earlier entry.
SegmentColorMap build_color_map(const std::vector<IntSegment> &segments);

// sources, when given, receives the list index of every segment kept.
std::vector<Segment> trim_visible(const std::vector<IntSegment> &segments,
                                  const Raster &raster,
                                  const SegmentColorMap &color_map,
                                  std::vector<std::int32_t> *sources = nullptr);

bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold);

// sources, when given, holds one entry per segment and grows with the
// list: an appended piece takes its target's entry.
bool attach_dangling_ends(std::vector<Segment> &segments,
                          double squared_threshold,
                          std::vector<std::int32_t> *sources = nullptr);

struct PipelineResult {
    std::vector<Line2d> lines;
    int passes = 0;
    // The input index of every line, when asked for.
    std::vector<std::int32_t> sources;
};

// The whole repair from the plain stages, with the library's own checks,
// truncation and rendering, and the same pass bound semantics.
PipelineResult run_pipeline(const Line2d *lines, std::int32_t line_count,
                            double distance_threshold, int max_passes,
                            const char *debug_image_path = nullptr,
                            bool track_sources = false);

// The passes alone on the records as given, as topology_only runs them;
// the records must be finite.
PipelineResult run_topology_only(const Line2d *lines, std::int32_t line_count,
                                 double distance_threshold, int max_passes,
                                 bool track_sources = false);

}  // namespace reference
}  // namespace linerepair

#endif
