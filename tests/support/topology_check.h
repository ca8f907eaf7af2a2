// White-box helpers for the topology passes: a stage run once on a list of
// its own, and the consistency check of the structures the list keeps, so
// that a fault names the structure that broke rather than the output bit
// that differs. Needs the static archive.
#ifndef LINEREPAIR_TOPOLOGY_CHECK_H
#define LINEREPAIR_TOPOLOGY_CHECK_H

#include <string>
#include <utility>
#include <vector>

#include "attachment.h"
#include "geometry.h"
#include "segment_list.h"
#include "snapping.h"

namespace test_support {

// The list and its two stages, as the pass loop holds them; without a
// progress of the caller's, a do-nothing one.
struct Topology {
    Topology(std::vector<linerepair::Segment> segments, double squared_threshold,
             linerepair::Progress *progress = nullptr, linerepair::Probe *probe = nullptr)
        : list(std::move(segments), squared_threshold, progress != nullptr ? *progress : quiet, probe),
          snapping(list),
          attachment(list) {}
    bool snap() { return snapping.run(); }
    bool attach() { return attachment.run(); }

    linerepair::Progress quiet;
    linerepair::SegmentList list;
    linerepair::Snapping snapping;
    linerepair::Attachment attachment;
};

// One stage on the list as a first pass would see it; the list is updated.
bool snap_once(std::vector<linerepair::Segment> &segments, double squared_threshold);
bool attach_once(std::vector<linerepair::Segment> &segments, double squared_threshold);

// Empty when every structure the list keeps agrees with it:
// - the keys, where they describe the list, are sorted and cover every slot
//   not recorded as rewritten;
// - the filed cells hold each slot exactly once, at its current cell and
//   point, but for the slots still to be filed again;
// - the owner cells, once built, file each slot at its current cell, and
//   nothing past the list;
// - the segment index lists each segment (a piece through its family's
//   root) in every cell its band touches;
// - each stage's list of stamped cells holds every cell stamped since the
//   stage last took it, while that list is complete.
// Otherwise the first broken relation, named.
std::string check_topology(const linerepair::SegmentList &list);

}  // namespace test_support

#endif
