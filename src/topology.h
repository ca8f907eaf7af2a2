// Endpoint topology repair: the segment list of the passes and its two
// stages, as the pass loop runs them. The sorted keys and spatial grids
// behind them stand in for the ordered-set and index-order scans; the
// results are the same to the last bit.
#ifndef LINEREPAIR_TOPOLOGY_H
#define LINEREPAIR_TOPOLOGY_H

#include <cstdint>
#include <utility>
#include <vector>

#include "attachment.h"
#include "segment_list.h"
#include "snapping.h"

namespace linerepair {

struct Topology {
    Topology(std::vector<Segment> segments, double squared_threshold, Progress *progress = nullptr,
             Probe *probe = nullptr, std::vector<std::uint32_t> *split_targets = nullptr)
        : list(std::move(segments), squared_threshold, progress, probe, split_targets),
          snapping(list),
          attachment(list) {}

    bool snap() { return snapping.run(); }
    bool attach() { return attachment.run(); }

    SegmentList list;
    Snapping snapping;
    Attachment attachment;
};

}  // namespace linerepair

#endif
