// Sorting of the endpoint refs, the few-points shortcut, and the merge of
// re-sorted rewritten slots into the kept order.
#include "endpoint_keys.h"

#include <algorithm>

#include "progress.h"
#include "grid.h"

namespace linerepair {
namespace {

// Below this many refs a comparison sort is as quick as dealing strips.
constexpr std::size_t sort_minimum = 64;
constexpr std::size_t refs_per_strip = 2;
constexpr std::size_t few_points = 8;

// Builds the refs of the slots that each_slot(visit) yields, in ascending
// slot order, sorted by key and then by slot, straight into out: they are
// dealt into narrow strips of x (or of y, where they share one x) in one
// stable counting pass; the strip is a monotone function of the coordinate
// (a rounded subtraction, a product with a positive factor and a truncation
// never reverse an order, and +0.0 and -0.0 land together), so sorting each
// strip on its own completes the order. A spread too narrow for a finite
// scale makes every product infinite or NaN: all go to the last strip.
// Dealing from the list itself needs no second array of refs.
template <typename EachSlot>
void sorted_refs(std::size_t count, EachSlot &&each_slot, std::vector<EndpointKeys::EndpointRef> &out,
                 Progress &progress) {
    out.clear();
    if (count < sort_minimum) {
        each_slot([&out](std::uint32_t slot, const Point2d &p) { out.push_back({p, slot}); });
        std::sort(out.begin(), out.end(), RefLess());
        return;
    }
    Extent extent;
    each_slot([&extent](std::uint32_t, const Point2d &p) { extent.add(p); });
    // One x: copies of one point, or a vertical line; within one x the key
    // order is the order of y.
    const bool by_x = extent.max_x > extent.min_x;
    const double lo = by_x ? extent.min_x : extent.min_y;
    const double hi = by_x ? extent.max_x : extent.max_y;
    const std::size_t strips = count / refs_per_strip;
    const double scale = static_cast<double>(strips) / (hi - lo);
    const auto strip = [lo, scale, strips, by_x](const Point2d &p) {
        const double q = ((by_x ? p.x : p.y) - lo) * scale;
        return q < static_cast<double>(strips) ? static_cast<std::size_t>(q) : strips - 1;
    };
    std::vector<std::uint32_t> counts(strips + 1, 0);
    each_slot([&](std::uint32_t, const Point2d &p) { ++counts[strip(p) + 1]; });
    for (std::size_t c = 1; c <= strips; ++c) {
        counts[c] += counts[c - 1];
    }
    out.resize(count);
    each_slot([&](std::uint32_t slot, const Point2d &p) { out[counts[strip(p)]++] = {p, slot}; });
    // counts[c] now ends strip c, which is where strip c + 1 begins.
    for (std::size_t c = 0, begin = 0; c < strips; begin = counts[c++]) {
        // Dealing is stable: a strip of copies of one point is in order.
        const auto from = out.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto to = out.begin() + static_cast<std::ptrdiff_t>(counts[c]);
        if (to - from > 1 && !std::is_sorted(from, to, RefLess())) {
            std::sort(from, to, RefLess());
        }
        progress.pulse();
    }
}

}  // namespace

bool EndpointKeys::derive_few(const std::vector<Segment> &segments) {
    const std::size_t slots = 2 * segments.size();
    if (slots < sort_minimum) {
        return false;
    }
    Point2d seen[few_points];
    std::uint32_t first[few_points];
    std::int32_t counts[few_points] = {};
    std::uint32_t distinct = 0;
    // The rank last seen at first ends and at second ends: copies drawn
    // either way round repeat them.
    std::uint32_t last[2] = {0, 0};
    slot_key_.resize(slots);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        const Point2d p = slot_point(segments, slot);
        std::uint32_t &rank = last[slot % 2];
        if (distinct == 0 || !key_equal(seen[rank], p)) {
            rank = 0;
            while (rank < distinct && !key_equal(seen[rank], p)) {
                ++rank;
            }
            if (rank == few_points) {
                return false;
            }
            // In slot order the first slot of a point is its lowest, and
            // its value the one the ordered set keeps.
            if (rank == distinct) {
                seen[distinct] = p;
                first[distinct++] = slot;
            }
        }
        ++counts[rank];
        slot_key_[slot] = rank;
    }
    // At most eight ranks: an insertion sort, which also keeps std::sort's
    // unrolled bounds out of sight of the compiler's array-bounds warning.
    std::uint32_t order[few_points];
    for (std::uint32_t k = 0; k < distinct; ++k) {
        order[k] = k;
        for (std::uint32_t j = k; j > 0 && key_less(seen[order[j]], seen[order[j - 1]]); --j) {
            std::swap(order[j], order[j - 1]);
        }
    }
    std::uint32_t key_of_rank[few_points];
    points_.resize(distinct);
    degrees_.resize(distinct);
    first_slots_.resize(distinct);
    for (std::uint32_t k = 0; k < distinct; ++k) {
        points_[k] = seen[order[k]];
        degrees_[k] = counts[order[k]];
        first_slots_[k] = first[order[k]];
        key_of_rank[order[k]] = k;
    }
    if (!std::is_sorted(order, order + distinct)) {
        for (std::uint32_t &key : slot_key_) {
            key = key_of_rank[key];
        }
    }
    return true;
}

bool EndpointKeys::refresh(const std::vector<Segment> &segments, Progress &progress) {
    check_index_range(segments.size());
    const std::size_t slots = 2 * segments.size();
    if (tracks(segments.size()) && !has_rewritten() && slot_key_.size() == slots) {
        return false;
    }
    // Few points are derived again whole: one sweep of the list costs less
    // than keeping refs to merge into.
    const bool whole = !tracks(segments.size()) || few_ || resort_;
    // Until they are derived again the refs describe no list: a sort cut
    // short (the progress callback cancels by throwing) must leave them to
    // be sorted whole, not taken for current or merged into.
    refs_valid_ = false;
    resort_ = false;
    few_ = whole && derive_few(segments);
    if (few_) {
        std::vector<EndpointRef>().swap(refs_);
    } else if (whole) {
        const auto every_slot = [&segments, slots](auto &&visit) {
            for (std::uint32_t slot = 0; slot < slots; ++slot) {
                visit(slot, slot_point(segments, slot));
            }
        };
        sorted_refs(slots, every_slot, refs_, progress);
    } else if (!rewritten_.empty()) {
        const std::size_t marked = mark_rewritten(slots);
        const auto rewritten_slots = [this, &segments, slots](auto &&visit) {
            for (std::uint32_t slot = 0; slot < slots; ++slot) {
                if (rewritten_mark_[slot] != 0) {
                    visit(slot, slot_point(segments, slot));
                }
            }
        };
        std::vector<EndpointRef> fresh;
        sorted_refs(marked, rewritten_slots, fresh, progress);
        const auto stale = [this](const EndpointRef &r) { return rewritten_mark_[r.slot] != 0; };
        auto i = static_cast<std::size_t>(std::remove_if(refs_.begin(), refs_.end(), stale) - refs_.begin());
        // Merged from the back, so the fresh refs need no second full array.
        std::size_t j = fresh.size();
        refs_.resize(i + j);
        for (std::size_t k = refs_.size(); j > 0;) {
            refs_[--k] = i > 0 && RefLess()(fresh[j - 1], refs_[i - 1]) ? refs_[--i] : fresh[--j];
        }
    }
    rewritten_.clear();
    refs_valid_ = true;
    tracked_segments_ = segments.size();
    ++version_;
    if (few_) {
        return true;
    }
    // Room for as many keys as refs: what is never written is never mapped,
    // and growing by push_back would copy the keys again as they come.
    points_.clear();
    degrees_.clear();
    first_slots_.clear();
    points_.reserve(refs_.size());
    degrees_.reserve(refs_.size());
    first_slots_.reserve(refs_.size());
    slot_key_.resize(refs_.size());
    for (std::size_t r = 0; r < refs_.size(); ++r) {
        if (r == 0 || !key_equal(refs_[r].point, points_.back())) {
            points_.push_back(refs_[r].point);
            degrees_.push_back(0);
            first_slots_.push_back(refs_[r].slot);
        }
        ++degrees_.back();
        slot_key_[refs_[r].slot] = static_cast<std::uint32_t>(points_.size() - 1);
    }
    return true;
}

}  // namespace linerepair
