// Endpoint topology repair: the two stages of every repair pass, which work
// in place on the double-precision segment list.
#ifndef LINEREPAIR_TOPOLOGY_H
#define LINEREPAIR_TOPOLOGY_H

#include <vector>

#include "geometry.h"

namespace linerepair {

// Merges the endpoints within the threshold of a seed into their centroid.
// Returns true when at least one cluster of two or more points was snapped.
bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold);

// Moves every dangling end onto the nearest other segment within the
// threshold and splits that segment where the end lands inside it. Returns
// true when an attachment moved an end or split a segment.
bool attach_dangling_ends(std::vector<Segment> &segments,
                          double squared_threshold);

}  // namespace linerepair

#endif
