// The consistency check of the topology passes' structures, and stages run
// once for the tests that look at a single stage.
#include "topology_check.h"

#include <algorithm>
#include <limits>
#include <utility>


namespace test_support {

using linerepair::BoxTree;
using linerepair::ChangeLog;
using linerepair::EndpointCells;
using linerepair::EndpointKeys;
using linerepair::OwnerCells;
using linerepair::Point2d;
using linerepair::Segment;
using linerepair::SegmentIndex;
using linerepair::SegmentList;

// The list is moved into a Topology built for this call, so the stage starts with no record of
// earlier changes. The caller's vector is filled again only by release(), after which t.list must
// not be used.
bool snap_once(std::vector<Segment> &segments, double squared_threshold) {
    Topology t(std::move(segments), squared_threshold);
    const bool changed = t.snap();
    segments = t.list.release();
    return changed;
}

bool attach_once(std::vector<Segment> &segments, double squared_threshold) {
    Topology t(std::move(segments), squared_threshold);
    // Snapping is not run first, so attachment sees the endpoints just as the caller gave them.
    const bool changed = t.attach();
    segments = t.list.release();
    return changed;
}

namespace {

std::string slot_name(std::uint32_t slot) {
    // Each segment owns two consecutive slots, one per end: slots 6 and 7 both belong to segment
    // 3.
    return "slot " + std::to_string(slot) + " (segment " + std::to_string(slot / 2) + ")";
}

bool same_point(const Point2d &a, const Point2d &b) {
    return linerepair::same_bits(a.x, b.x) && linerepair::same_bits(a.y, b.y);
}

std::string check_keys(const std::vector<Segment> &segments, const EndpointKeys &keys) {
    // Keys that do not describe this list promise nothing, so there is nothing to compare and the
    // empty string counts as a pass.
    if (!keys.tracks(segments.size()) || keys.gave_up()) {
        return {};
    }
    const std::vector<Point2d> &points = keys.points();
    for (std::size_t k = 1; k < points.size(); ++k) {
        // The order must be strict, so two equal neighbours fail as well: a point has one key,
        // however many slots share it.
        if (!linerepair::key_less(points[k - 1], points[k])) {
            return "keys: key " + std::to_string(k) + " is not above the key before it";
        }
    }
    // A recorded slot may have left its key, so it is exempt from the checks below; all others
    // must still match.
    std::vector<std::uint8_t> rewritten(2 * segments.size(), 0);
    for (const std::uint32_t slot : keys.rewritten()) {
        rewritten[slot] = 1;
    }
    for (std::uint32_t slot = 0; slot < 2 * segments.size(); ++slot) {
        if (rewritten[slot] != 0) {
            continue;
        }
        const std::uint32_t k = keys.key_of_slot(slot);
        // The range test comes first, because points[k] may be read only for a valid key.
        if (k >= points.size() || !linerepair::key_equal(points[k], linerepair::slot_point(segments, slot))) {
            return "keys: " + slot_name(slot) + " is neither recorded nor at its key";
        }
        // The first slot is a lower bound on the slots still at the key. With slots 3 and 8 there,
        // a first slot of 8 fails at slot 3, while a smaller one passes.
        if (keys.first_slot(k) > slot) {
            return "keys: " + slot_name(slot) + " is below the first slot of its key";
        }
    }
    return {};
}

std::string check_cells(const std::vector<Segment> &segments, const EndpointCells &cells) {
    if (!cells.ready()) {
        return {};
    }
    const std::size_t slots = 2 * segments.size();
    std::vector<std::uint8_t> pending(slots, 0);
    for (const std::uint32_t slot : cells.pending()) {
        pending[slot] = 1;
    }
    std::vector<std::uint32_t> filed(slots, 0);
    const linerepair::Grid &grid = cells.grid();
    std::string fault;
    for (std::size_t c = 0; c < grid.cell_count() && fault.empty(); ++c) {
        cells.for_each_filed(c, [&](std::uint32_t slot, const Point2d &p) {
            // This test guards the indexing of filed and pending below. The return leaves only the
            // callback: the rest of the cell is still visited, and the outer loop stops before the
            // next cell.
            if (slot >= slots) {
                fault = "cells: cell " + std::to_string(c) + " holds " + slot_name(slot) + ", past the list";
                return;
            }
            ++filed[slot];
            // A settled entry must pass two tests: its stored point maps to this cell, and that
            // point is still the slot's current one. A pending slot may keep an outdated entry
            // until it is filed again.
            if (pending[slot] == 0 && (grid.cell_of(p) != c || !same_point(p, linerepair::slot_point(segments, slot)))) {
                fault = "cells: " + slot_name(slot) + " is filed in cell " + std::to_string(c) +
                        " at a point it no longer holds";
            }
        });
    }
    for (std::uint32_t slot = 0; slot < slots && fault.empty(); ++slot) {
        // A settled slot must be filed exactly once. A pending one may be filed once or not at
        // all, but twice is a fault even then.
        if (filed[slot] > 1 || (filed[slot] == 0 && pending[slot] == 0)) {
            fault = "cells: " + slot_name(slot) + " is filed " + std::to_string(filed[slot]) + " times";
        }
    }
    return fault;
}

std::string check_owner_cells(const std::vector<Segment> &segments, const OwnerCells &owner_cells) {
    if (!owner_cells.ready()) {
        return {};
    }
    const std::size_t slots = 2 * segments.size();
    const linerepair::Grid &grid = owner_cells.grid();
    // Every (cell, slot) filed, stale entries and repeats included.
    std::vector<std::pair<std::size_t, std::uint32_t>> filed;
    for (std::size_t c = 0; c < grid.cell_count(); ++c) {
        owner_cells.for_each_filed(c, [&](std::uint32_t slot) { filed.emplace_back(c, slot); });
    }
    // Pairs sort by cell and then by slot, the order the binary search below relies on.
    std::sort(filed.begin(), filed.end());
    for (const auto &entry : filed) {
        if (entry.second >= slots) {
            return "owner cells: cell " + std::to_string(entry.first) + " holds " + slot_name(entry.second) +
                   ", past the list";
        }
    }
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        const std::size_t c = grid.cell_of(linerepair::slot_point(segments, slot));
        // Only presence in the current cell is required. A slot that moved from cell 4 to cell 7
        // may still be listed in 4, unlike in the endpoint cells, where each slot has a single
        // entry.
        if (!std::binary_search(filed.begin(), filed.end(), std::make_pair(c, slot))) {
            return "owner cells: " + slot_name(slot) + " is not filed in cell " + std::to_string(c) +
                   ", where it lies";
        }
    }
    return {};
}

// True when some point of s lies within `band` of cell c; the border cells
// reach out to infinity, as the clamped lookups make them.
bool band_meets_cell(const linerepair::Grid &grid, const Segment &s, double band, std::size_t c) {
    const double inf = std::numeric_limits<double>::infinity();
    // Cells are numbered down each column in turn: with 4 rows, cell 9 is column 2, row 1.
    const auto cx = static_cast<std::int64_t>(c) / grid.rows;
    const auto cy = static_cast<std::int64_t>(c) % grid.rows;
    // The cell is widened by the band on each side, so nearness is measured per axis and not as a
    // round distance. With x0 = 0, size 10 and band 3, an inner column 2 spans 17 to 33.
    const double x_lo = cx == 0 ? -inf : grid.x0 + static_cast<double>(cx) * grid.size - band;
    const double x_hi = cx == grid.columns - 1 ? inf : grid.x0 + static_cast<double>(cx + 1) * grid.size + band;
    const double y_lo = cy == 0 ? -inf : grid.y0 + static_cast<double>(cy) * grid.size - band;
    const double y_hi = cy == grid.rows - 1 ? inf : grid.y0 + static_cast<double>(cy + 1) * grid.size + band;
    double from = 0.0;
    double to = 1.0;
    // Narrows [from, to], the share of the segment inside the box, one axis at a time. For x
    // running from 0 to 40 and bounds 17 and 33 it becomes [0.425, 0.825]. Taking the min and max
    // of t1 and t2 makes the segment's direction irrelevant.
    const auto clip = [&](double origin, double delta, double lo, double hi) {
        if (delta != 0.0) {
            const double t1 = (lo - origin) / delta;
            const double t2 = (hi - origin) / delta;
            from = std::max(from, std::min(t1, t2));
            to = std::min(to, std::max(t1, t2));
        } else if (origin < lo || origin > hi) {
            // With no movement along this axis a division could give 0/0, so the position is
            // tested directly. An infinite from can never be brought back under to, which is at
            // most 1.
            from = inf;
        }
    };
    clip(s.first.x, s.second.x - s.first.x, x_lo, x_hi);
    clip(s.first.y, s.second.y - s.first.y, y_lo, y_hi);
    // Equality counts as a meeting, so a segment that only touches the widened box, or a single
    // point inside it, is accepted.
    return from <= to;
}

std::string check_index(const std::vector<Segment> &segments, const SegmentIndex &index) {
    if (!index.ready()) {
        return {};
    }
    const linerepair::Grid &grid = index.grid();
    // Every (cell, segment) the index yields, sorted for lookup.
    std::vector<std::pair<std::size_t, std::uint32_t>> listed;
    for (std::size_t c = 0; c < grid.cell_count(); ++c) {
        index.for_each_in_cell(c, linerepair::no_item, [&](std::uint32_t i) { listed.emplace_back(c, i); });
    }
    std::sort(listed.begin(), listed.end());
    for (std::uint32_t i = 0; i < segments.size(); ++i) {
        // A segment registered on its own lists in every cell the band
        // walk gives; a family's members, which lie on the line their root
        // registered, in every cell the band less the family's tolerance
        // truly meets (the walk takes whole boxes for short segments).
        const bool family = index.in_family(i);
        // The further billionth of a cell's size keeps a contact that rests on rounding alone from
        // being demanded of a family member.
        const double band = index.band() - index.family_tolerance() - grid.size * 1e-9;
        std::string fault;
        linerepair::for_each_band_cell(grid, index.band(), segments[i], [&](std::size_t c) {
            // The walk cannot be stopped from here, so once a fault is set the remaining cells are
            // skipped and the first one is kept.
            if (fault.empty() && (!family || band_meets_cell(grid, segments[i], band, c)) &&
                !std::binary_search(listed.begin(), listed.end(), std::make_pair(c, i))) {
                fault = "index: segment " + std::to_string(i) + " is not listed in cell " + std::to_string(c) +
                        ", which its band touches";
            }
        });
        if (!fault.empty()) {
            return fault;
        }
    }
    return {};
}

// Every segment's box lies inside its block's box and every box above it,
// and the tree covers the whole list.
std::string check_boxes(const std::vector<Segment> &segments, const BoxTree &boxes) {
    if (!boxes.ready()) {
        return {};
    }
    // Coverage is settled first, because the loop below asks for the boxes over every index in the
    // list.
    if (boxes.covered() != segments.size()) {
        return "box tree: covers " + std::to_string(boxes.covered()) + " segments of " +
               std::to_string(segments.size());
    }
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const Segment &s = segments[i];
        std::string fault;
        boxes.for_each_box_over(i, [&](const linerepair::Extent &box) {
            for (const Point2d &p : {s.first, s.second}) {
                // Testing both ends is enough, since a box that holds them holds all of the
                // segment between them. Ends on the edge count as inside, and a NaN coordinate
                // fails.
                if (fault.empty() && !(box.min_x <= p.x && p.x <= box.max_x && box.min_y <= p.y && p.y <= box.max_y)) {
                    fault = "box tree: segment " + std::to_string(i) + " lies outside a box above it";
                }
            }
        });
        if (!fault.empty()) {
            return fault;
        }
    }
    return {};
}

std::string check_watches(const ChangeLog &changes) {
    const std::size_t cell_count = changes.grid().cell_count();
    for (const auto watcher : {ChangeLog::Watcher::snapping, ChangeLog::Watcher::attachment}) {
        const ChangeLog::Watch &watch = changes.watch(watcher);
        // A watch that is not complete does not claim to list every stamped cell, so a missing one
        // proves nothing.
        if (!watch.complete) {
            continue;
        }
        std::vector<std::uint8_t> listed(cell_count, 0);
        const std::vector<std::uint32_t> &stamped = changes.stamped();
        // Both watchers share one stamped list and differ in where they start reading. With cells
        // 4, 9, 6 stamped and from = 1, only 9 and 6 count as listed for this watcher.
        for (std::size_t i = watch.from; i < stamped.size(); ++i) {
            listed[stamped[i]] = 1;
        }
        for (std::size_t c = 0; c < cell_count; ++c) {
            // The check runs one way: a cell stamped at or after since must be listed, but a
            // listed cell with an older stamp is accepted.
            if (listed[c] == 0 && changes.cell_stamp(c) >= watch.since) {
                return std::string("change log: the ") +
                       (watcher == ChangeLog::Watcher::snapping ? "snapping" : "attachment") +
                       " list misses cell " + std::to_string(c) + ", stamped since it was taken";
            }
        }
    }
    return {};
}

}  // namespace

std::string check_topology(const SegmentList &list) {
    const std::vector<Segment> &segments = list.segments();
    // All six checks run before the loop starts, and their order decides which fault is reported
    // when several structures disagree with the list.
    for (const std::string &fault : {check_keys(segments, list.keys()), check_cells(segments, list.cells()),
                                     check_owner_cells(segments, list.built_owner_cells()),
                                     check_index(segments, list.built_index()),
                                     check_boxes(segments, list.built_boxes()), check_watches(list.changes())}) {
        if (!fault.empty()) {
            return fault;
        }
    }
    return {};
}

}  // namespace test_support
