// Synthetic messy floor plans for the benchmarks: a grid of rooms whose
// walls have door gaps, overshoots, near-miss T-junctions, duplicated and
// reversed strokes, jittered fractional ends, plus furniture and noise.
#ifndef LINEREPAIR_BENCH_FLOOR_PLAN_H
#define LINEREPAIR_BENCH_FLOOR_PLAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "linerepair.h"

namespace linerepair {
namespace bench {

// Exactly `count` segments; the drawing's side grows with sqrt(count), so
// the density of strokes stays the same at every size.
std::vector<Line2d> floor_plan(std::size_t count, std::uint64_t seed = 1);

}  // namespace bench
}  // namespace linerepair

#endif
