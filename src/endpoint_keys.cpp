// Sorting of the endpoint refs: a comparison sort for short lists, strips
// of x for spread ones, an LSD radix sort for lists of one x; and the merge
// of re-sorted rewritten slots into the kept order.
#include "endpoint_keys.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "progress.h"
#include "grid.h"

namespace linerepair {
namespace {

// Unsigned integers that order like the doubles; -0.0 maps with +0.0.
std::uint64_t order_bits(double v) {
    v += 0.0;
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

// Below this many refs a plain comparison sort is as quick as dealing them
// into strips.
constexpr std::size_t sort_minimum = 64;
constexpr int radix_bits = 16;
constexpr std::size_t radix_buckets = std::size_t{1} << radix_bits;
constexpr std::size_t refs_per_strip = 2;
constexpr std::size_t few_points = 8;

// A stable least-significant-digit radix sort over the order bits of y and
// then x, which skips digits that every ref shares. Its eight passes over
// full-precision coordinates make it the slower path; it serves the lists
// that the strips below cannot spread.
void radix_sort_refs(std::vector<EndpointKeys::EndpointRef> &refs,
                     std::vector<EndpointKeys::EndpointRef> &scratch,
                     std::vector<std::uint32_t> &counts) {
    const auto digit = [](const EndpointKeys::EndpointRef &r, int d) {
        const std::uint64_t bits = d < 4 ? order_bits(r.point.y) : order_bits(r.point.x);
        return static_cast<std::size_t>((bits >> (radix_bits * (d % 4))) & (radix_buckets - 1));
    };
    counts.resize(radix_buckets);
    for (int d = 0; d < 8; ++d) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const auto &r : refs) {
            ++counts[digit(r, d)];
        }
        if (counts[digit(refs[0], d)] == refs.size()) {
            continue;
        }
        std::uint32_t total = 0;
        for (std::uint32_t &c : counts) {
            const std::uint32_t here = c;
            c = total;
            total += here;
        }
        for (const auto &r : refs) {
            scratch[counts[digit(r, d)]++] = r;
        }
        refs.swap(scratch);
    }
}

// At most few_points distinct points, ranked by first appearance: the keys
// of copies of a few segments, found without sorting.
class FewPoints {
public:
    // The rank of p, tried at `hint` first (copies repeat the last rank);
    // few_points when p would be one point too many.
    std::uint32_t rank(const Point2d &p, std::uint32_t hint) {
        if (count_ > 0 && key_equal(points_[hint], p)) {
            return hint;
        }
        std::uint32_t k = 0;
        while (k < count_ && !key_equal(points_[k], p)) {
            ++k;
        }
        if (k == count_) {
            if (count_ == few_points) {
                return few_points;
            }
            points_[count_++] = p;
        }
        return k;
    }
    std::uint32_t count() const { return count_; }
    const Point2d &point(std::uint32_t k) const { return points_[k]; }
    // The ranks in key order, by an insertion sort of at most eight entries.
    void key_order(std::uint32_t (&order)[few_points]) const {
        for (std::uint32_t k = 0; k < count_; ++k) {
            order[k] = k;
        }
        for (std::uint32_t k = 1; k < count_; ++k) {
            for (std::uint32_t j = k; j > 0 && key_less(points_[order[j]], points_[order[j - 1]]); --j) {
                std::swap(order[j], order[j - 1]);
            }
        }
    }

private:
    Point2d points_[few_points];
    std::uint32_t count_ = 0;
};

// Copies of a few segments: when the refs hold at most few_points distinct
// points, they are dealt by point in one stable pass (slot order survives
// within each point) and true is returned. Any other list gives up after
// its first few distinct points.
bool sort_few_points(std::vector<EndpointKeys::EndpointRef> &refs) {
    FewPoints few;
    std::size_t counts[few_points] = {};
    std::uint32_t last = 0;
    for (const auto &r : refs) {
        last = few.rank(r.point, last);
        if (last == few_points) {
            return false;
        }
        ++counts[last];
    }
    std::uint32_t order[few_points];
    few.key_order(order);
    std::size_t start[few_points];
    std::size_t total = 0;
    for (std::uint32_t k = 0; k < few.count(); ++k) {
        start[order[k]] = total;
        total += counts[order[k]];
    }
    std::vector<EndpointKeys::EndpointRef> sorted(refs.size());
    for (const auto &r : refs) {
        last = few.rank(r.point, last);
        sorted[start[last]++] = r;
    }
    refs.swap(sorted);
    return true;
}

// Sorts refs that arrive in slot order (the radix path relies on it, being
// stable) by key, then by slot. The refs are first dealt into narrow
// strips of x, in one counting pass; the strip of x is a monotone function
// of x (a rounded subtraction, a product with a positive factor and a
// truncation never reverse an order, and +0.0 and -0.0 land together), so
// sorting each strip on its own completes the order.
void sort_refs(std::vector<EndpointKeys::EndpointRef> &refs,
               std::vector<std::uint32_t> &counts, Progress &progress) {
    if (refs.size() < sort_minimum) {
        std::sort(refs.begin(), refs.end(), RefLess());
        return;
    }
    if (sort_few_points(refs)) {
        return;
    }
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    for (const auto &r : refs) {
        lo = std::min(lo, r.point.x);
        hi = std::max(hi, r.point.x);
    }
    const std::size_t strips = refs.size() / refs_per_strip;
    const double scale = static_cast<double>(strips) / (hi - lo);
    // One x for all, or a spread too narrow or too wide for a finite scale.
    const bool one_strip = !(hi > lo) || !std::isfinite(scale) || !(scale > 0.0);
    if (one_strip && std::is_sorted(refs.begin(), refs.end(), RefLess())) {
        return;
    }
    // Held only while sorting: it is as large as the refs themselves.
    std::vector<EndpointKeys::EndpointRef> scratch(refs.size());
    if (one_strip) {
        radix_sort_refs(refs, scratch, counts);
        return;
    }
    const auto strip = [lo, scale, strips](double x) {
        const double q = (x - lo) * scale;
        return q < static_cast<double>(strips) ? static_cast<std::size_t>(q) : strips - 1;
    };
    counts.assign(strips + 1, 0);
    for (const auto &r : refs) {
        ++counts[strip(r.point.x) + 1];
    }
    for (std::size_t c = 1; c <= strips; ++c) {
        counts[c] += counts[c - 1];
    }
    for (const auto &r : refs) {
        scratch[counts[strip(r.point.x)]++] = r;
    }
    refs.swap(scratch);
    // counts[c] now ends strip c, which is where strip c + 1 begins.
    std::size_t begin = 0;
    for (std::size_t c = 0; c < strips; ++c) {
        const std::size_t end = counts[c];
        // Dealing is stable, so a strip of copies of one point is already
        // in slot order; checking costs one comparison per ref.
        const auto from = refs.begin() + static_cast<std::ptrdiff_t>(begin);
        const auto to = refs.begin() + static_cast<std::ptrdiff_t>(end);
        if (end - begin > 1 && !std::is_sorted(from, to, RefLess())) {
            std::sort(from, to, RefLess());
        }
        progress.pulse();
        begin = end;
    }
    // The strips' table is as large as the refs are many; later passes
    // sort far fewer.
    std::vector<std::uint32_t>().swap(counts);
}

}  // namespace

bool EndpointKeys::derive_few(const std::vector<Segment> &segments) {
    const std::size_t slots = 2 * segments.size();
    // Short lists sort as quickly.
    if (slots < sort_minimum) {
        return false;
    }
    FewPoints few;
    std::uint32_t first[few_points];
    std::int32_t counts[few_points] = {};
    // The rank last seen at first ends and at second ends: copies drawn
    // either way round repeat them.
    std::uint32_t last[2] = {0, 0};
    slot_key_.resize(slots);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
        const Point2d p = slot_point(segments, slot);
        std::uint32_t &rank = last[slot % 2];
        if (few.count() == 0 || !key_equal(few.point(rank), p)) {
            const std::uint32_t known = few.count();
            rank = few.rank(p, rank);
            if (rank == few_points) {
                return false;
            }
            // Slot order: the first slot of a point is its lowest, and its
            // value the one the ordered set keeps.
            if (few.count() != known) {
                first[rank] = slot;
            }
        }
        ++counts[rank];
        slot_key_[slot] = rank;
    }
    const std::uint32_t distinct = few.count();
    std::uint32_t order[few_points];
    few.key_order(order);
    std::uint32_t key_of_rank[few_points];
    points_.resize(distinct);
    degrees_.resize(distinct);
    first_slots_.resize(distinct);
    for (std::uint32_t k = 0; k < distinct; ++k) {
        points_[k] = few.point(order[k]);
        degrees_[k] = counts[order[k]];
        first_slots_[k] = first[order[k]];
        key_of_rank[order[k]] = k;
    }
    bool ranks_are_keys = true;
    for (std::uint32_t k = 0; k < distinct; ++k) {
        ranks_are_keys = ranks_are_keys && key_of_rank[k] == k;
    }
    if (!ranks_are_keys) {
        for (std::uint32_t &key : slot_key_) {
            key = key_of_rank[key];
        }
    }
    few_ = true;
    std::vector<EndpointRef>().swap(refs_);
    return true;
}

void EndpointKeys::now_current(std::size_t segment_count) {
    rewritten_.clear();
    refs_valid_ = true;
    tracked_segments_ = segment_count;
    ++version_;
}

bool EndpointKeys::refresh(const std::vector<Segment> &segments, Progress &progress) {
    check_index_range(segments.size());
    // Nothing rewritten since the keys were derived: they are current.
    if (current(segments.size())) {
        return false;
    }
    auto &refs = refs_;
    const std::size_t slots = 2 * segments.size();
    // Until they are derived again the refs describe no list: a sort cut
    // short (the progress callback cancels by throwing) must leave them to
    // be sorted whole, not taken for current or merged into.
    const bool whole = !refs_valid_ || tracked_segments_ != segments.size() || few_ || resort_;
    refs_valid_ = false;
    // Few points are derived again whole: one sweep of the list costs less
    // than keeping refs to merge into.
    if (whole) {
        resort_ = false;
        if (derive_few(segments)) {
            now_current(segments.size());
            return true;
        }
        few_ = false;
        refs.resize(slots);
        for (std::uint32_t slot = 0; slot < slots; ++slot) {
            refs[slot] = {slot_point(segments, slot), slot};
        }
        sort_refs(refs, sort_counts_, progress);
    } else if (!rewritten_.empty()) {
        // Marking and then scanning the marks yields the rewritten slots
        // once each and in slot order, in one sequential sweep instead of
        // a sort of the record.
        rewritten_mark_.assign(slots, 0);
        for (const std::uint32_t slot : rewritten_) {
            rewritten_mark_[slot] = 1;
        }
        fresh_refs_.clear();
        for (std::uint32_t slot = 0; slot < slots; ++slot) {
            if (rewritten_mark_[slot] != 0) {
                fresh_refs_.push_back({slot_point(segments, slot), slot});
            }
        }
        sort_refs(fresh_refs_, sort_counts_, progress);
        std::size_t kept = 0;
        for (std::size_t r = 0; r < refs.size(); ++r) {
            if (rewritten_mark_[refs[r].slot] == 0) {
                refs[kept++] = refs[r];
            }
        }
        // Merge from the back, so the fresh refs need no second full array.
        refs.resize(kept + fresh_refs_.size());
        std::size_t i = kept;
        std::size_t j = fresh_refs_.size();
        for (std::size_t k = refs.size(); j > 0;) {
            if (i > 0 && RefLess()(fresh_refs_[j - 1], refs[i - 1])) {
                refs[--k] = refs[--i];
            } else {
                refs[--k] = fresh_refs_[--j];
            }
        }
        // The first passes rewrite most slots; keeping that much spare
        // memory for the quiet later passes is not worth it.
        std::vector<EndpointRef>().swap(fresh_refs_);
    }
    now_current(segments.size());
    points_.clear();
    degrees_.clear();
    first_slots_.clear();
    slot_key_.resize(refs.size());
    for (std::size_t r = 0; r < refs.size(); ++r) {
        if (r == 0 || !key_equal(refs[r].point, points_.back())) {
            points_.push_back(refs[r].point);
            degrees_.push_back(0);
            first_slots_.push_back(refs[r].slot);
        }
        ++degrees_.back();
        slot_key_[refs[r].slot] = static_cast<std::uint32_t>(points_.size() - 1);
    }
    return true;
}

}  // namespace linerepair
