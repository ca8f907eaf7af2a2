// The region of change: which keys a stage after the first pass must walk.
//
// Why walking only these keys gives the same bits as walking every key. A
// stage skips a seed or a dangling end whose last search was settled (a
// seed that gathered no cluster, an end that found no target nor a near
// miss) while no cell within the search's reach was stamped since; the
// change log decides that per key. The region holds every key for which
// that test can fail: the keys filed in or around a cell stamped since the
// stage last ran, the ends the last attachment left unsettled, and, within
// an attachment stage, the keys around the stamps of its own attachments
// that come later in key order (the full walk reaches them after the
// stamp). The full walk skips every key outside the region too, and the
// region is walked in the same key order, so both make the same searches
// in the same order. Snapping decides every cluster before it writes, so
// its region is fixed when it starts; attachment's keys are those of the
// list as the stage found it (the cells keep that state until the next
// update), as the full walk fixes its dangling list before it attaches.
//
// Two relations carry it: a recorded search reads only the change-log cells
// within one cell of its point (stamp_radius, from cell_over_reach: the
// static_assert below), and the log's reach covers snapping's members and
// attachment's targets and owners (search_reach serves the log, snapping's
// buckets and attachment's prefilter; tests/region_walk_test.cpp checks
// the relation). The prefilter may reach a hair further than the log: a
// segment seen there is a near miss, which leaves the end unsettled and so
// searched again whatever the stamps.
#ifndef LINEREPAIR_CHANGE_REGION_H
#define LINEREPAIR_CHANGE_REGION_H

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <queue>
#include <vector>

#include "segment_list.h"

namespace linerepair {

// A stamp concerns only points filed within this many cells of it.
constexpr std::int64_t stamp_radius = 1;
// A reach is at least 1e-12 of the coordinate magnitude, so its ends round
// by at most this share of a cell; cells a little larger than the reach
// then keep every cell a search reads within stamp_radius of its own.
constexpr double reach_rounding_in_cells = 2e-3;
static_assert(stamp_radius == 1 && cell_over_reach >= 1.0 + 2.0 * reach_rounding_in_cells,
              "a search within one reach of its point must read cells within stamp_radius");

// The cells of the region of one stage, marked so that each is taken once.
class ChangeRegion {
public:
    // Takes the cells stamped since this stage last ran and gathers, in
    // memory order, the cells around them and those of the given slots.
    // False when the stage must walk every key instead: the stamps are not
    // all listed, the walk is forced, or the region is large.
    bool open(SegmentList &list, ChangeLog::Watcher watcher, const std::vector<std::uint32_t> &slots);
    const std::vector<std::uint32_t> &cells() const { return cells_; }

    // Takes, and calls visit(cell) for, every cell within stamp_radius of
    // cell c that the stage had not taken yet.
    template <typename Visit>
    void for_each_new_cell_around(const Grid &grid, std::size_t c, Visit &&visit) {
        const auto cx = static_cast<std::int64_t>(c) / grid.rows;
        const auto cy = static_cast<std::int64_t>(c) % grid.rows;
        for (std::int64_t x = std::max<std::int64_t>(cx - stamp_radius, 0);
             x <= std::min(cx + stamp_radius, grid.columns - 1); ++x) {
            for (std::int64_t y = std::max<std::int64_t>(cy - stamp_radius, 0);
                 y <= std::min(cy + stamp_radius, grid.rows - 1); ++y) {
                if (taken_.take(grid.cell(x, y))) {
                    visit(grid.cell(x, y));
                }
            }
        }
    }

private:
    std::vector<std::uint32_t> cells_;
    RoundMarks taken_;  // the cells this stage took
};

// Snapping's keys in the region, in key order, with their members found in
// the cells within the log's reach.
class RegionSeeds {
public:
    RegionSeeds(SegmentList &list, const ChangeRegion &region);
    std::size_t seed_count() const { return seeds_.size(); }
    std::uint32_t seed(std::size_t i) const { return seeds_[i]; }
    Point2d point(std::uint32_t k) const { return cells_.key(k).point; }
    std::uint32_t first_slot(std::uint32_t k) const { return cells_.key(k).first_slot; }
    // The keys derived so far, which the indices of members stay below.
    std::size_t count() const { return cells_.key_count(); }
    // The keys within the threshold of p, in key order.
    void gather(const Point2d &p, double squared_threshold, std::vector<std::uint32_t> &members);
    // visit(segment, cluster of its first end, of its second) for every
    // segment with a key in a cluster, in list order.
    template <typename Visit>
    void for_each_mapped_segment(const std::vector<std::uint32_t> &key_cluster, Visit &&visit) {
        writes_.clear();
        for (std::uint32_t k = 0; k < key_cluster.size(); ++k) {
            if (key_cluster[k] != no_item) {
                const EndpointCells::Key &key = cells_.key(k);
                for (std::uint32_t i = key.slot_begin; i < key.slot_begin + key.degree; ++i) {
                    writes_.emplace_back(cells_.slot(i), key_cluster[k]);
                }
            }
        }
        std::sort(writes_.begin(), writes_.end());
        for (std::size_t w = 0; w < writes_.size();) {
            const std::uint32_t i = writes_[w].first / 2;
            std::uint32_t ends[2] = {no_item, no_item};
            for (; w < writes_.size() && writes_[w].first / 2 == i; ++w) {
                ends[writes_[w].first % 2] = writes_[w].second;
            }
            visit(i, ends[0], ends[1]);
        }
    }

private:
    EndpointCells &cells_;
    const double reach_;
    std::vector<std::uint32_t> seeds_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes_;  // slot, cluster
};

// Attachment's dangling ends in the region, in key order, growing with the
// stamps of the stage's own attachments (see the top of this file).
class RegionEnds {
public:
    RegionEnds(SegmentList &list, ChangeRegion &region);
    // The next end in key order: its point and the one slot that held it.
    bool next(Point2d &p, std::uint32_t &slot);
    std::size_t count() const { return list_.cells().key_count(); }

private:
    // Queues the dangling ends of cell c after the last end handed out.
    void enqueue(std::size_t c);
    struct After {  // the first key in key order on top of the heap
        const EndpointCells *cells;
        bool operator()(std::uint32_t x, std::uint32_t y) const { return cells->before(y, x); }
    };

    SegmentList &list_;
    ChangeRegion &region_;
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, After> heap_;
    std::size_t followed_;  // the stamps followed so far
    Point2d last_{-std::numeric_limits<double>::infinity(), 0.0};
};

// A stage that unwinds (the progress callback cancels by throwing) has
// taken the cells stamped since it last ran without searching all of
// them; the next stages must not trust what is left of the lists.
class StageGuard {
public:
    explicit StageGuard(ChangeLog &changes) : log_(changes), exceptions_(std::uncaught_exceptions()) {}
    ~StageGuard() {
        if (std::uncaught_exceptions() > exceptions_) {
            log_.drop_watches();
        }
    }
    StageGuard(const StageGuard &) = delete;
    StageGuard &operator=(const StageGuard &) = delete;

private:
    ChangeLog &log_;
    int exceptions_;
};

}  // namespace linerepair

#endif
