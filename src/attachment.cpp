// Attachment: one loop over the dangling ends a key source hands it in key
// order (every key, or the region of change), and the scans' owner search
// for each, in the owner cells, and target search, in a few cells of the
// segment index or, where those prove crowded, in the box tree.
#include "attachment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace linerepair {
namespace {

// The scan accepts a target when e < sqrt(best e)^2, within a relative
// 2^-51 of best e: once the smallest e is replayed, a candidate at four
// times it can only delay, never change, the choice.
constexpr double tie_window_factor = 4.0;
// Near zero four times e is no window (sqrt(e)^2 may underflow to 0).
constexpr double tiny_squared_distance = 1e-280;
// A target scan whose point's cell lists more base entries than this is
// crowded: it reads within a budget of at least this many, which grows
// fourfold from one attempt to the next.
constexpr std::uint64_t first_budget = 256;
constexpr std::uint64_t budget_growth = 4;
// The way not preferred first gets this share of the preferred one's cost.
constexpr std::uint64_t other_way_share = 8;
// Twice owner_tolerance squared: only ends below it need the square root.
constexpr double owner_squared_prefilter = 2e-12;
// Widens the prefilter's reach, before and after squaring, so that the box
// gap's rounding never rejects a segment the projection would accept.
constexpr double prefilter_margin = 1e-9;
// Reading up to this many entries of an index cell costs about what a look
// in the owner cells does (two by two cells, a few slots in each).
constexpr std::uint64_t crowded_cell = 16;
// Filing a slot in the owner cells costs about as much as reading this many
// entries of the index (two lookups of its cell against two owner tests).
constexpr std::uint64_t index_entries_per_filed_slot = 2;

// distance(p, q) < owner_tolerance, the square root taken only near it.
bool near_end(const Point2d &p, const Point2d &q) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    const double squared = dx * dx + dy * dy;
    return squared < owner_squared_prefilter && std::sqrt(squared) < owner_tolerance;
}

// Every dangling end of the keys as the stage found them: the dangling list
// is fixed before the first attachment.
class AllEnds {
public:
    explicit AllEnds(SegmentList &list) : list_(list), keys_(list.keys()) {
        keys_.refresh(list.segments(), list.progress(), list.parallelism());
    }
    bool next(Point2d &p, std::uint32_t &slot) {
        for (; k_ < keys_.points().size(); ++k_) {
            list_.progress().tick();
            if (keys_.degrees()[k_] == 1) {
                p = keys_.points()[k_];
                slot = keys_.first_slot(k_++);
                return true;
            }
        }
        return false;
    }
    std::size_t count() const { return keys_.points().size(); }

private:
    SegmentList &list_;
    EndpointKeys &keys_;
    std::size_t k_ = 0;
};

}  // namespace

// The target of `owner` for p that the index-order scan picks: cells are
// read ring by ring around p until no unread segment can come within the
// tie window of the smallest e (or the threshold), then the candidates are
// replayed in index order. near_miss tells whether a segment just beyond
// the threshold was seen: a cut far away can move it across by a rounding,
// so a search that found nothing is settled only without one.
//
// Where p's cell is crowded, the cells and the box tree race (see race()):
// a scan reads at most its budget (index entries and family pieces, or
// tree nodes and segments) and gives up. Either way finishes with every
// candidate up to the lowest index at e = 0, which decides the choice. The
// tree's near misses take in every segment within the prefilter, the
// cells' those of the rings read: where the tree says settled, so would
// the cells.
Attachment::Candidate Attachment::find_target(const Point2d &p, std::uint32_t owner, const SegmentIndex &index,
                                              bool &near_miss) {
    const bool boxes_only = list_.search() == Search::boxes;
    const double reach = search_reach(list_.squared_threshold(), index.magnitude(), 0.0) * (1.0 + prefilter_margin);
    Scan scan{p, reach, reach * reach * (1.0 + prefilter_margin), 0.0, no_item, false};
    const std::vector<Segment> &segments = list_.segments();
    const double squared_threshold = list_.squared_threshold();
    const auto examine = [&](std::uint32_t j) {
        if (!seen_.take(j) || j == owner) {
            return;
        }
        // A segment whose box lies beyond the reach cannot come within it.
        const Segment &s = segments[j];
        const double gap = squared_gap(std::min(s.first.x, s.second.x), std::max(s.first.x, s.second.x),
                                       std::min(s.first.y, s.second.y), std::max(s.first.y, s.second.y), p);
        Projection at;
        if (gap > scan.prefilter_squared || !project_onto_target(p, s, at)) {
            return;
        }
        if (at.squared_distance <= squared_threshold) {
            candidates_.push_back({j, at});
            scan.smallest = std::min(scan.smallest, at.squared_distance);
            if (at.squared_distance == 0.0) {
                scan.zero_limit = std::min(scan.zero_limit, j);
            }
        } else if (at.squared_distance <= scan.prefilter_squared) {
            scan.near_miss = true;
        }
    };
    const auto start = [&]() {
        seen_.start(segments.size());
        candidates_.clear();
        scan.smallest = std::numeric_limits<double>::infinity();
        scan.zero_limit = no_item;
        scan.near_miss = false;
    };
    // Where p's own cell is not crowded, the cells are read without
    // counting: the common case pays nothing for the give-ups.
    if (boxes_only) {
        start();
        UnlimitedReads unlimited;
        list_.boxes().visit_near(p, scan.prefilter_squared, scan.zero_limit, unlimited, examine);
    } else if (index.base_entries(index.grid().cell_of(p)) <= first_budget) {
        start();
        UnlimitedReads unlimited;
        scan_cells(scan, index, unlimited, examine);
    } else {
        race(scan, index, start, examine);
    }
    near_miss = near_miss || scan.near_miss;

    std::sort(candidates_.begin(), candidates_.end(),
              [](const Candidate &x, const Candidate &y) { return x.index < y.index; });
    Candidate found{no_item, {0.0, {0.0, 0.0}, 0.0}};
    double best_distance = std::numeric_limits<double>::max();
    for (const Candidate &c : candidates_) {
        // The square of the kept root, not e itself, settles ties: a later
        // target at the same e wins only when sqrt(e)^2 > e.
        if (c.at.squared_distance < best_distance * best_distance) {
            best_distance = std::sqrt(c.at.squared_distance);
            found = c;
        }
    }
    return found;
}

// The way that finished the last crowded search is preferred. The other
// way first gets an eighth of what the preferred one lately cost to
// finish, so that a way which has become far cheaper takes over while a
// worse one costs little; then the preferred way gets four times its
// typical cost; then both take turns, the budget growing fourfold per
// round, so that a search costs a few times the cheaper way.
template <typename Start, typename Visit>
void Attachment::race(Scan &scan, const SegmentIndex &index, const Start &start, const Visit &visit) {
    const auto attempt = [&](Way way, std::uint64_t budget) {
        const BoxTree *boxes = way == Way::boxes ? box_tree() : nullptr;
        if (budget == 0 || (way == Way::boxes && boxes == nullptr)) {
            return false;
        }
        start();
        ReadBudget left(budget);
        const bool done = boxes != nullptr
                              ? boxes->visit_near(scan.p, scan.prefilter_squared, scan.zero_limit, left, visit)
                              : scan_cells(scan, index, left, visit);
        const std::uint64_t spent = budget - left.left();
        if (way == Way::cells) {
            crowded_reads_of_targets_ += spent;
        }
        if (done) {
            std::uint64_t &typical = typical_cost_[static_cast<int>(way)];
            typical = (3 * typical + spent) / 4;
            preferred_ = way;
        }
        return done;
    };
    const Way preferred = preferred_;
    const Way other = preferred == Way::cells ? Way::boxes : Way::cells;
    const std::uint64_t typical = typical_cost_[static_cast<int>(preferred)];
    if (attempt(other, typical / other_way_share)) {
        return;
    }
    std::uint64_t budget = std::max(first_budget, budget_growth * typical);
    for (;; budget *= budget_growth) {
        if (attempt(preferred, budget) || attempt(other, budget)) {
            return;
        }
    }
}

// False when the scan gave up, its budget spent.
template <typename Budget, typename Visit>
bool Attachment::scan_cells(Scan &scan, const SegmentIndex &index, Budget &budget, const Visit &visit) {
    const Grid &grid = index.grid();
    const Point2d p = scan.p;
    const std::int64_t pcx = grid.column(p.x);
    const std::int64_t pcy = grid.row(p.y);
    const std::int64_t last_ring = std::max({pcx, grid.columns - 1 - pcx, pcy, grid.rows - 1 - pcy});
    // A target within reach is registered where its nearest point to p lies:
    // cells beyond the reach and band only repeat segments or offer far ones.
    const CellBox box = reach_box(grid, p, scan.reach + index.band());
    for (std::int64_t ring = 0; ring <= last_ring; ++ring) {
        for (std::int64_t cy = std::max(pcy - ring, box.y_lo); cy <= std::min(pcy + ring, box.y_hi); ++cy) {
            // Inside the ring's top and bottom rows, only its two side cells.
            const std::int64_t step = cy == pcy - ring || cy == pcy + ring ? 1 : 2 * ring;
            for (std::int64_t cx = pcx - ring; cx <= pcx + ring; cx += step) {
                if (cx >= box.x_lo && cx <= box.x_hi) {
                    index.for_each_in_cell(grid.cell(cx, cy), scan.zero_limit, budget, visit);
                    if (budget == 0) {
                        return false;
                    }
                }
            }
        }
        const double bound = index.squared_lower_bound(p, pcx, pcy, ring);
        if (bound > list_.squared_threshold() ||
            (!candidates_.empty() && bound >= std::max(tie_window_factor * scan.smallest, tiny_squared_distance))) {
            break;
        }
    }
    return true;
}

// Built once the cell scans of crowded searches have read about as many
// entries as the list holds, about what building the tree costs.
const BoxTree *Attachment::box_tree() {
    if (!list_.built_boxes().ready() && crowded_reads_of_targets_ < list_.size()) {
        return nullptr;
    }
    return &list_.boxes();
}

// Where segments are short, p's cell of the index lists a few segments and
// is the cheaper way to the owners; where they are long, it lists a large
// share of the list. So the index serves the owner searches until its cells
// have listed, beyond the first crowded_cell entries of each search, about
// as many entries as filing every slot costs; from then on the owner cells
// serve them (built again, on the same terms, after the list dropped them
// for their stale entries). The reads beyond the cheap ones stay within
// twice what the cheaper way needs.
const OwnerCells *Attachment::owner_cells() {
    if (!list_.built_owner_cells().ready()) {
        if (crowded_reads_ < index_entries_per_filed_slot * 2 * list_.size()) {
            return nullptr;
        }
        crowded_reads_ = 0;
    }
    return &list_.owner_cells();
}

// Attaches p, which only `slot` held when the stage began, as the scans
// would; true when that moved an end or split a segment.
bool Attachment::attach_point(const Point2d &p, std::uint32_t slot) {
    if (list_.changes().dangling_unchanged(p, slot)) {
        return false;
    }
    const SegmentIndex &index = list_.index();
    const std::vector<Segment> &segments = list_.segments();
    ++list_.counts().searches;
    // Every owner (an end within owner_tolerance of p) lies in the few owner
    // cells around p, and the index's band lists it in p's cell; sorted,
    // they come in the scan's order.
    owners_.clear();
    if (const OwnerCells *cells = owner_cells()) {
        cells->for_each_near(p, [&](std::uint32_t end) {
            if (near_end(p, slot_point(segments, end))) {
                owners_.push_back(end / 2);
            }
        });
    } else {
        // Counted here, not read off the probe's counters: the choice of
        // the way to the owners must not hang on what tests observe.
        std::uint64_t read = 0;
        index.for_each_in_cell(index.grid().cell_of(p), no_item, [&](std::uint32_t i) {
            ++read;
            if (near_end(p, segments[i].first) || near_end(p, segments[i].second)) {
                owners_.push_back(i);
            }
        });
        crowded_reads_ += read > crowded_cell ? read - crowded_cell : 0;
        list_.counts().owner_entries += read;
    }
    std::sort(owners_.begin(), owners_.end());
    owners_.erase(std::unique(owners_.begin(), owners_.end()), owners_.end());

    bool effect = false;
    bool found_any = false;
    bool near_miss = false;
    for (const std::uint32_t i : owners_) {
        const Candidate found = find_target(p, i, index, near_miss);
        if (found.index == no_item) {
            continue;
        }
        found_any = true;
        const bool first_end = near_end(p, segments[i].first);
        const Point2d end = first_end ? segments[i].first : segments[i].second;
        const Point2d q = found.at.point;
        const bool split = split_low < found.at.parameter && found.at.parameter < split_high;
        if (split) {
            list_.split(found.index, q);
        }
        // A projection equal to the end but for the sign of a zero is no
        // move, yet the end takes its bits.
        if (!same_bits(end.x, q.x) || !same_bits(end.y, q.y)) {
            list_.move_ends(i, first_end ? &q : nullptr, first_end ? nullptr : &q);
        }
        // An attachment that moves nothing and splits nothing would be
        // repeated in every later pass; it is not a change.
        effect = end.x != q.x || end.y != q.y || split;
        break;
    }
    // A slot an earlier attachment moved was searched for a point it no
    // longer holds. A target that changed nothing is searched again: a cut
    // elsewhere on it can bring the parameter into the split window.
    const bool settled = !found_any && !near_miss && key_equal(slot_point(segments, slot), p);
    list_.changes().record_dangling(slot, settled);
    if (!settled) {
        unsettled_.push_back(slot);
    }
    return effect;
}

bool Attachment::run() {
    // A NaN or negative squared threshold accepts no target.
    if (list_.size() == 0 || !(list_.squared_threshold() >= 0.0)) {
        return false;
    }
    const StageGuard guard(list_.changes());
    last_unsettled_.swap(unsettled_);
    unsettled_.clear();
    if (region_.open(list_, ChangeLog::Watcher::attachment, last_unsettled_)) {
        RegionEnds ends(list_, region_);
        return attach(ends);
    }
    AllEnds ends(list_);
    return attach(ends);
}

template <typename Ends>
bool Attachment::attach(Ends &ends) {
    bool changed = false;
    Point2d p;
    std::uint32_t slot;
    while (ends.next(p, slot)) {
        changed = attach_point(p, slot) || changed;
    }
    list_.counts().walked_keys += ends.count();
    return changed;
}

}  // namespace linerepair
