// Where and when the segment list changed during the passes, so that a
// search whose result depends only on the segments within reach of a point
// is not repeated while nothing within that reach has changed.
#ifndef LINEREPAIR_CHANGE_LOG_H
#define LINEREPAIR_CHANGE_LOG_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include "geometry.h"
#include "segment_grid.h"

namespace linerepair {

// A seed that gathered no cluster and a dangling end that attached nothing
// are recorded by slot with the clock of their search; every change stamps
// the cells around the changed segment with a later clock.
class ChangeLog {
public:
    // Sets up the grid on first use, for a new threshold, or when the list
    // was changed behind the keys' back (list_tracked false); a reset
    // forgets every earlier search. Returns true when it reset, and then
    // everything else kept across passes is stale too.
    bool prepare(const std::vector<Segment> &segments, double squared_threshold,
                 double owner_band, bool list_tracked);

    // Records one position of a changed segment: stamped before and after
    // a move, so both the old and the new neighbourhood see it.
    void stamp(const Segment &s, WorkCounts &work);

    // Room for the records of segments appended since prepare().
    void grow(std::size_t segment_count);

    // True when the recorded search of the seed at p saw exactly the keys
    // within reach of p now.
    bool seed_unchanged(const Point2d &p, std::uint32_t slot) const {
        return slot < seed_checked_.size() && unchanged_since(p, seed_checked_[slot]);
    }
    bool dangling_unchanged(const Point2d &p, std::uint32_t slot) const {
        return slot < dangling_checked_.size() && unchanged_since(p, dangling_checked_[slot]);
    }
    // The two stages, each of which can ask which cells were stamped since
    // it last began.
    enum class Watcher { snapping = 0, attachment = 1 };
    // Hands over the cells stamped since the last call for this watcher
    // (each at least once) and starts a new list. False when that list is
    // incomplete: the log was reset or its clock wrapped since, or so many
    // cells changed that listing them was given up.
    bool take_stamped(Watcher watcher, std::vector<std::uint32_t> &cells);
    // Makes every watcher's next list incomplete, so that both stages walk
    // every key once: after a reset, a wrap of the clock, or a stage cut
    // short that took its list but searched only part of it.
    void drop_watches();
    // While on, every cell stamped is also appended to live_stamps(), in
    // stamp order and with repeats, so that a stage can follow its own
    // changes as it makes them.
    void follow_stamps(bool on) {
        following_ = on;
        live_.clear();
    }
    const std::vector<std::uint32_t> &live_stamps() const { return live_; }
    // Counts the times the clock wrapped, each of which forgot every record.
    std::uint32_t wraps() const { return wraps_; }

    // Cells so much larger than the reach of a recorded search that the
    // cells it reads lie within one cell of the point's own.
    const Grid &grid() const { return grid_; }
    double reach() const { return reach_; }

    // A settled search is skipped until something within reach changes;
    // an unsettled one is searched again in the next stage.
    void record_seed(std::uint32_t slot, bool settled) {
        record(seed_checked_, slot, settled);
    }
    void record_dangling(std::uint32_t slot, bool settled) {
        record(dangling_checked_, slot, settled);
    }

private:
    bool unchanged_since(const Point2d &p, std::uint32_t checked) const;
    // Records grow as searches are recorded, not with the list: copies of
    // one segment search two keys, however many slots they have. A slot
    // beyond the records reads as never searched.
    void record(std::vector<std::uint32_t> &records, std::uint32_t slot, bool settled) {
        if (slot >= records.size()) {
            if (!settled) {
                return;
            }
            records.resize(std::min(std::max<std::size_t>(slot + 1, 2 * records.size()), slot_count_), 0);
        }
        records[slot] = settled ? clock_ + 1 : 0;
    }
    // Square blocks of this many cells a side keep the latest stamp of any
    // of their cells, so that most checks read a block or two, not cells.
    static constexpr std::int64_t block_side = 8;
    std::size_t block(std::int64_t cx, std::int64_t cy) const {
        return static_cast<std::size_t>(cx / block_side * block_rows_ + cy / block_side);
    }

    struct Watch {
        std::vector<std::uint32_t> cells;
        std::vector<std::uint32_t> listed;  // per cell, the clock when last listed
        std::uint32_t since = 0;            // the clock after the last take
        bool complete = false;
    };
    void mark(std::size_t c, std::uint32_t now, WorkCounts &work) {
        cell_changed_[c] = now;
        const auto cx = static_cast<std::int64_t>(c) / grid_.rows;
        const auto cy = static_cast<std::int64_t>(c) % grid_.rows;
        block_changed_[block(cx, cy)] = now;
        ++work.stamped_cells;
    }

    Grid grid_;
    bool ready_ = false;
    Watch watches_[2];
    bool following_ = false;
    std::uint32_t wraps_ = 0;
    std::vector<std::uint32_t> live_;
    double squared_threshold_ = 0.0;
    double reach_ = 0.0;
    double band_ = 0.0;
    std::uint32_t clock_ = 0;
    std::vector<std::uint32_t> cell_changed_;
    std::int64_t block_rows_ = 1;
    std::vector<std::uint32_t> block_changed_;  // the latest stamp per block of cells
    std::size_t slot_count_ = 0;
    std::vector<std::uint32_t> seed_checked_;      // by the key's first slot
    std::vector<std::uint32_t> dangling_checked_;  // by the end's slot
};

}  // namespace linerepair

#endif
