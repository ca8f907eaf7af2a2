// The segment list of the repair passes and everything kept across passes
// that mirrors it: the sorted keys, the slots filed by cell, the change log
// and the segment index. The stages read through this owner and write only
// through its two writers, move_ends and split.
//
// Invariant, kept by the writers alone: after every write, the keys hold
// a record of every rewritten or appended slot, the filed cells a pending
// entry for it, the change log a stamp of the segment's old and new
// neighbourhood, and the index, the owner cells and the box tree (once
// built) the segment and the slot where they lie now.
// tests/support/topology_check.cpp verifies this after every stage.
#ifndef LINEREPAIR_SEGMENT_LIST_H
#define LINEREPAIR_SEGMENT_LIST_H

#include <cstdint>
#include <vector>

#include "box_tree.h"
#include "change_log.h"
#include "endpoint_cells.h"
#include "endpoint_keys.h"
#include "geometry.h"
#include "owner_cells.h"
#include "parallel.h"
#include "progress.h"
#include "segment_index.h"

namespace linerepair {

// Attachment's fixed tolerances: an end within owner_tolerance of a
// dangling point owns it; targets have a squared length of at least
// min_target_squared_length; parameters strictly inside the split window
// split the target. Segments register owner_band around themselves, so
// that one with an end within owner_tolerance of a point lists in its cell.
constexpr double owner_tolerance = 1e-6;
constexpr double min_target_squared_length = 1e-6;
constexpr double split_low = 1e-6;
constexpr double split_high = 0.999999;
constexpr double owner_band = 4.0 * owner_tolerance;

// How a stage chooses its keys: around the cells stamped since it last ran
// where that is cheaper (automatic), or always one way. The results are the
// same; tests force either way.
enum class Walk { automatic, changed_only, every_key };

// How attachment's target scans read: through the index's cells, handing
// over to the box tree where cells prove crowded (automatic), or always
// through the tree. The results are the same; tests force the tree.
enum class Search { automatic, boxes };

// What tests may ask of the passes: a forced walk, and the work the
// structures did, counted so that linear work can be told from quadratic
// without timing anything.
struct Probe {
    Walk walk = Walk::automatic;
    Search search = Search::automatic;
    WorkCounts counts;
};

class SegmentList {
public:
    // Every point must be finite (the pipeline converts 32-bit integers):
    // NaN has no place in the key order, and no grid is sized for an
    // infinity. probe and split_targets may be null; each piece appended
    // pushes onto split_targets the segment it was cut from. `parallel`
    // says how many threads may share the endpoint sort.
    SegmentList(std::vector<Segment> segments, double squared_threshold, Progress &progress,
                Probe *probe = nullptr, std::vector<std::uint32_t> *split_targets = nullptr,
                const Parallelism &parallel = Parallelism());
    SegmentList(const SegmentList &) = delete;
    SegmentList &operator=(const SegmentList &) = delete;

    const std::vector<Segment> &segments() const { return segments_; }
    std::vector<Segment> release() { return std::move(segments_); }
    std::size_t size() const { return segments_.size(); }
    double squared_threshold() const { return squared_threshold_; }

    // Moves the ends of segment i that have a new point (null for none).
    void move_ends(std::uint32_t i, const Point2d *first, const Point2d *second);
    // Cuts `target` at `at`, which becomes the target's second point, and
    // appends the piece from `at` to the old second point; returns its index.
    std::uint32_t split(std::uint32_t target, const Point2d &at);

    // The structures, for reading, brought up to date on request.
    EndpointKeys &keys() { return keys_; }
    EndpointCells &cells() { return cells_; }
    ChangeLog &changes() { return changes_; }
    const EndpointKeys &keys() const { return keys_; }
    const EndpointCells &cells() const { return cells_; }
    const ChangeLog &changes() const { return changes_; }
    // Built at the first request: a list without dangling ends, or whose
    // ends are all settled, needs no index.
    const SegmentIndex &index();
    const SegmentIndex &built_index() const { return index_; }
    // Built at the first request too (attachment asks once the index's
    // cells prove crowded), and again after stale entries made the writers
    // drop them.
    const OwnerCells &owner_cells();
    const OwnerCells &built_owner_cells() const { return owner_cells_; }
    // Built at the first request, once the target scans prove crowded.
    const BoxTree &boxes();
    const BoxTree &built_boxes() const { return boxes_; }

    Progress &progress() { return *progress_; }
    const Parallelism &parallelism() const { return parallel_; }
    Walk walk() const { return probe_->walk; }
    Search search() const { return probe_->search; }
    WorkCounts &counts() { return probe_->counts; }

private:
    // The slot's point was rewritten or appended: the keys, the filed
    // cells and the owner cells learn it here.
    void rewritten(std::uint32_t slot);

    std::vector<Segment> segments_;
    double squared_threshold_;
    Progress *progress_;
    Parallelism parallel_;
    Probe own_probe_;
    Probe *probe_;
    std::vector<std::uint32_t> *split_targets_;
    EndpointKeys keys_;
    EndpointCells cells_;
    ChangeLog changes_;
    SegmentIndex index_;
    OwnerCells owner_cells_;
    BoxTree boxes_;
};

}  // namespace linerepair

#endif
