// The endpoint slots of the list filed by the cell they lie in, kept up to
// date slot by slot, so that a pass after the first can find the distinct
// endpoints in and around the cells that changed without walking, or
// sorting again, the keys of the whole list.
#ifndef LINEREPAIR_ENDPOINT_CELLS_H
#define LINEREPAIR_ENDPOINT_CELLS_H

#include <cstdint>
#include <vector>

#include "cell_file.h"
#include "endpoint_keys.h"
#include "geometry.h"
#include "grid.h"

namespace linerepair {

class EndpointCells {
public:
    // A distinct endpoint of one cell: equal points share a cell, so these
    // are the keys of the whole list that lie there.
    struct Key {
        Point2d point;             // the value of its lowest slot
        std::uint32_t first_slot;  // its lowest slot
        std::uint32_t slot_begin;  // its slots, ascending, from here in slot()
        std::uint32_t degree;      // how many slots hold it
    };
    struct Range {
        std::uint32_t begin;
        std::uint32_t end;
    };

    // False before the first update() and after more slots were recorded
    // than filing one by one repays: update() then files every slot.
    bool ready() const { return ready_; }
    // The slot was rewritten or appended; it is filed again at update().
    void record(std::uint32_t slot);
    // Files the recorded slots where they lie now.
    void update(const std::vector<Segment> &segments, const Grid &grid, EndpointKeys &keys);
    // For the consistency check: calls visit(slot, point) for every live
    // entry of cell c, filed and extra alike; a recorded slot may be filed
    // where it lay before.
    template <typename Visit>
    void for_each_filed(std::size_t c, Visit &&visit) const {
        file_.for_each(c, [&visit](const Entry &e) {
            if (e.slot != no_item) {
                visit(e.slot, e.point);
            }
        });
    }
    const std::vector<std::uint32_t> &pending() const { return pending_; }

    const Grid &grid() const { return grid_; }

    // The keys of cell c as the last update() filed them, derived at the
    // first request after begin_stage() and kept until the next one, so a
    // stage reads the list as it found it. Indices into keys stay valid
    // until the next begin_stage(); the keys grow with each new cell.
    void begin_stage();
    Range keys_of(std::size_t c);
    const Key &key(std::uint32_t k) const { return keys_[k]; }
    std::uint32_t key_count() const { return static_cast<std::uint32_t>(keys_.size()); }
    std::uint32_t slot(std::uint32_t i) const { return key_slots_[i]; }
    // Keys in key order; those of different cells are different points.
    bool before(std::uint32_t a, std::uint32_t c) const { return key_less(keys_[a].point, keys_[c].point); }
    auto key_order() const {
        return [this](std::uint32_t a, std::uint32_t c) { return before(a, c); };
    }

private:
    // A filed slot with its point as filed, so that deriving a cell's keys
    // reads the cell alone; a slot filed again leaves no_item behind.
    using Entry = EndpointKeys::EndpointRef;
    // Counts, then fills, the cells, reading the slots in the order of the
    // keys, which track the list, so that the cells fill nearly in order.
    void build(const std::vector<Segment> &segments, EndpointKeys &keys);

    Grid grid_;
    bool ready_ = false;
    CellFile<Entry> file_;
    // Per slot, the position of its entry in file_.
    std::vector<std::uint32_t> latest_;
    std::vector<std::uint32_t> pending_;

    RoundMarks derived_;  // the cells whose keys this stage derived
    std::vector<Range> cell_keys_;
    std::vector<Key> keys_;
    std::vector<std::uint32_t> key_slots_;
    std::vector<EndpointKeys::EndpointRef> refs_;
};

}  // namespace linerepair

#endif
