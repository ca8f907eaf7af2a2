// Where and when the segment list changed during the passes, so that a
// search whose result depends only on the segments within reach of a point
// is not repeated while nothing within that reach has changed.
#ifndef LINEREPAIR_CHANGE_LOG_H
#define LINEREPAIR_CHANGE_LOG_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "geometry.h"
#include "grid.h"

namespace linerepair {

// The reach of a recorded search: how far from its point a change can alter
// its result. Snapping's members lie within the threshold on each axis,
// attachment's targets within it (and an owner within owner_band); the
// slack covers the rounding of coordinates of the given magnitude.
double search_reach(double squared_threshold, double scale, double owner_band);

// The change grid's cells exceed the reach by this factor, so that the
// cells a recorded search reads lie within one cell of the point's own.
constexpr double cell_over_reach = 1.01;

// A settled search (a seed that gathered no cluster, a dangling end that
// attached nothing) is recorded by slot with the clock of its search; every
// change stamps the cells around the changed segment with a later clock.
// The clock is 64-bit: one stamp per write cannot wrap it.
class ChangeLog {
public:
    ChangeLog(const std::vector<Segment> &segments, double squared_threshold, double owner_band,
              WorkCounts &counts);

    // One position of a changed segment: stamped before and after a move,
    // so both the old and the new neighbourhood see it.
    void stamp(const Segment &s);
    // Room for the records of segments appended since.
    void grow(std::size_t segment_count) { slot_count_ = 2 * segment_count; }

    // An unsettled search clears its record: it is searched again.
    void record_seed(std::uint32_t slot, bool settled) { record(seeds_, slot, settled); }
    void record_dangling(std::uint32_t slot, bool settled) { record(dangling_, slot, settled); }
    // True when the settled search at p saw the keys within reach of p now.
    bool seed_unchanged(const Point2d &p, std::uint32_t slot) const { return unchanged(seeds_, p, slot); }
    bool dangling_unchanged(const Point2d &p, std::uint32_t slot) const {
        return unchanged(dangling_, p, slot);
    }

    // Each stage takes the cells stamped since its last take: stamped()
    // from `first` on, each at least once (one list serves both, and holds
    // a cell again only if it was stamped before the latest take); later
    // stamps append there. False when that list is incomplete: at the first
    // take, after drop_watches(), or when it grew too long and was given up.
    enum class Watcher { snapping = 0, attachment = 1 };
    bool take_stamped(Watcher watcher, std::size_t &first);
    const std::vector<std::uint32_t> &stamped() const { return stamped_; }
    // Makes every watcher's next list incomplete, so that both stages walk
    // every key once: after a stage cut short that took its list but
    // searched only part of it.
    void drop_watches() { watches_[0].complete = watches_[1].complete = false; }

    const Grid &grid() const { return grid_; }
    double reach() const { return reach_; }

    // A complete watcher's list, from stamped()[from], holds every cell
    // stamped at `since` or later: the consistency check reads it.
    struct Watch {
        std::size_t from = 0;
        std::uint64_t since = 0;  // the clock after its last take
        bool complete = false;
    };
    const Watch &watch(Watcher w) const { return watches_[static_cast<int>(w)]; }
    std::uint64_t cell_stamp(std::size_t c) const { return cell_changed_[c]; }

private:
    // Records grow as searches are recorded, not with the list: copies of
    // one segment search two keys, however many slots they have. A slot
    // beyond the records reads as never searched.
    void record(std::vector<std::uint64_t> &records, std::uint32_t slot, bool settled) {
        if (slot >= records.size()) {
            if (!settled) {
                return;
            }
            records.resize(std::min(std::max<std::size_t>(slot + 1, 2 * records.size()), slot_count_), 0);
        }
        records[slot] = settled ? clock_ + 1 : 0;
    }
    bool unchanged(const std::vector<std::uint64_t> &records, const Point2d &p, std::uint32_t slot) const;

    WorkCounts *counts_;
    Grid grid_;
    double reach_ = 0.0;
    double band_ = 0.0;
    std::uint64_t clock_ = 0;
    std::vector<std::uint64_t> cell_changed_;
    Watch watches_[2];
    std::uint64_t listing_since_ = 0;  // the clock after the latest take; 0 before the first
    std::vector<std::uint32_t> stamped_;
    std::size_t slot_count_ = 0;
    std::vector<std::uint64_t> seeds_;     // by the key's first slot
    std::vector<std::uint64_t> dangling_;  // by the end's slot
};

}  // namespace linerepair

#endif
