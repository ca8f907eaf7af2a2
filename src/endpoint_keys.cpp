// Sorting of the endpoint refs, the few-points shortcut, and the merge of
// re-sorted rewritten slots into the kept order.
#include "endpoint_keys.h"

#include <algorithm>

#include "grid.h"
#include "parallel.h"
#include "progress.h"

namespace linerepair {
namespace {

// Below this many refs a comparison sort is as quick as dealing strips.
constexpr std::size_t sort_minimum = 64;
constexpr std::size_t refs_per_strip = 2;
constexpr std::size_t few_points = 8;
// Shared work goes in several stretches per thread, so that one crowded
// stretch does not hold up the rest.
constexpr std::size_t pieces_per_thread = 4;

// Where the t-th of `pieces` nearly equal stretches of [0, total) begins.
std::size_t piece_begin(std::size_t total, std::size_t pieces, std::size_t t) {
    return total / pieces * t + std::min(t, total % pieces);
}

// The strip of a point among `strips` over [lo, hi] of x (or of y, where
// every point shares one x, as copies of one point or a vertical line do:
// within one x the key order is the order of y): a monotone function of
// the coordinate (a rounded subtraction, a product with a positive factor
// and a truncation never reverse an order, and +0.0 and -0.0 land
// together). A spread too narrow for a finite scale makes every product
// infinite or NaN: all go to the last strip.
struct StripOf {
    StripOf(const Extent &extent, std::size_t count)
        : by_x(extent.max_x > extent.min_x),
          lo(by_x ? extent.min_x : extent.min_y),
          strips(count),
          scale(static_cast<double>(count) / ((by_x ? extent.max_x : extent.max_y) - lo)) {}
    std::size_t operator()(const Point2d &p) const {
        const double q = ((by_x ? p.x : p.y) - lo) * scale;
        return q < static_cast<double>(strips) ? static_cast<std::size_t>(q) : strips - 1;
    }
    bool by_x;
    double lo;
    std::size_t strips;
    double scale;
};

// Builds the refs of the slots that slots_in(0, slot_end, visit) yields,
// in ascending slot order, sorted by key and then by slot, straight into
// out: they are dealt into narrow strips in one stable counting pass, so
// sorting each strip on its own completes the order. Dealing from the list
// itself needs no second array of refs.
template <typename SlotsIn>
void sorted_refs(std::size_t count, std::size_t slot_end, SlotsIn &&slots_in,
                 std::vector<EndpointKeys::EndpointRef> &out, Progress &progress) {
    out.clear();
    const auto each_slot = [&](auto &&visit) { slots_in(std::size_t{0}, slot_end, visit); };
    if (count < sort_minimum) {
        each_slot([&out](std::uint32_t slot, const Point2d &p) { out.push_back({p, slot}); });
        std::sort(out.begin(), out.end(), RefLess());
        return;
    }
    Extent extent;
    each_slot([&extent](std::uint32_t, const Point2d &p) { extent.add(p); });
    const std::size_t strips = count / refs_per_strip;
    const StripOf strip(extent, strips);
    std::vector<std::uint32_t> counts(strips + 1, 0);
    each_slot([&counts, strip](std::uint32_t, const Point2d &p) { ++counts[strip(p) + 1]; });
    for (std::size_t c = 1; c <= strips; ++c) {
        counts[c] += counts[c - 1];
    }
    out.resize(count);
    each_slot([&out, &counts, strip](std::uint32_t slot, const Point2d &p) {
        out[counts[strip(p)]++] = {p, slot};
    });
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

// The same refs, the work shared among threads: the slots in stretches,
// each dealt into its own places in every strip after those of the
// stretches before it, so that each strip still holds its refs in slot
// order; then the strips sorted in shares.
template <typename SlotsIn>
void sorted_refs_shared(std::size_t count, std::size_t slot_end, SlotsIn &&slots_in,
                        std::vector<EndpointKeys::EndpointRef> &out, Progress &progress, int threads) {
    const std::size_t pieces = pieces_per_thread * static_cast<std::size_t>(threads);
    const auto share = [pieces](std::size_t total, std::size_t t) { return piece_begin(total, pieces, t); };
    const auto each_piece = [&](auto &&body) {
        run_tasks(threads, pieces, progress, 1, 0, [&body](std::size_t t, TaskThread &thread) {
            body(t);
            thread.tick();
        });
    };
    const auto piece_slots = [&](std::size_t t, auto &&visit) {
        slots_in(share(slot_end, t), share(slot_end, t + 1), visit);
    };
    std::vector<Extent> extents(pieces);
    each_piece([&](std::size_t t) {
        piece_slots(t, [&extent = extents[t]](std::uint32_t, const Point2d &p) { extent.add(p); });
    });
    // Taken in piece order, the extremes are the values, zeros' signs
    // included, that one sweep finds.
    Extent extent;
    for (const Extent &e : extents) {
        extent.add(e);
    }
    // Wider strips keep the pieces' counts within one array as long as the
    // list's.
    const std::size_t strips = std::max<std::size_t>(1, count / (refs_per_strip * pieces));
    const StripOf strip(extent, strips);
    // Piece t's count of strip c at t * strips + c, then its first place.
    std::vector<std::uint32_t> counts(pieces * strips, 0);
    each_piece([&](std::size_t t) {
        std::uint32_t *own = counts.data() + t * strips;
        piece_slots(t, [&](std::uint32_t, const Point2d &p) { ++own[strip(p)]; });
    });
    std::uint32_t place = 0;
    for (std::size_t c = 0; c < strips; ++c) {
        for (std::size_t t = 0; t < pieces; ++t) {
            std::uint32_t &at = counts[t * strips + c];
            const std::uint32_t n = at;
            at = place;
            place += n;
        }
    }
    out.clear();
    out.resize(count);
    each_piece([&](std::size_t t) {
        std::uint32_t *own = counts.data() + t * strips;
        piece_slots(t, [&](std::uint32_t slot, const Point2d &p) { out[own[strip(p)]++] = {p, slot}; });
    });
    // The last piece's places now end the strips.
    const std::uint32_t *ends = counts.data() + (pieces - 1) * strips;
    each_piece([&](std::size_t t) {
        for (std::size_t c = share(strips, t); c < share(strips, t + 1); ++c) {
            const auto from = out.begin() + static_cast<std::ptrdiff_t>(c == 0 ? 0 : ends[c - 1]);
            const auto to = out.begin() + static_cast<std::ptrdiff_t>(ends[c]);
            if (to - from > 1 && !std::is_sorted(from, to, RefLess())) {
                std::sort(from, to, RefLess());
            }
        }
    });
}

// Either way, the same refs.
template <typename SlotsIn>
void sorted_refs(std::size_t count, std::size_t slot_end, SlotsIn &&slots_in,
                 std::vector<EndpointKeys::EndpointRef> &out, Progress &progress, int threads) {
    if (threads > 1 && count >= sort_minimum) {
        sorted_refs_shared(count, slot_end, slots_in, out, progress, threads);
    } else {
        sorted_refs(count, slot_end, slots_in, out, progress);
    }
}

// Room for a quarter more than `slots` once v must grow: the cuts of later
// passes append segments, and an array with room grows in place, neither
// copied nor faulted in again. Room never written takes no memory.
template <typename T>
void make_room(std::vector<T> &v, std::size_t slots) {
    if (v.capacity() < slots) {
        v.reserve(slots + slots / 4);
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

bool EndpointKeys::refresh(const std::vector<Segment> &segments, Progress &progress,
                           const Parallelism &parallel) {
    // Starting threads for a short sort costs more than they save.
    const auto threads_for = [&parallel](std::size_t refs) {
        return refs >= parallel.min_shared_sort ? parallel.threads : 1;
    };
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
    } else {
        make_room(refs_, slots);
        make_room(points_, slots);
        make_room(degrees_, slots);
        make_room(first_slots_, slots);
        make_room(slot_key_, slots);
        if (whole) {
            const auto every_slot = [&segments](std::size_t from, std::size_t to, auto &&visit) {
                for (auto slot = static_cast<std::uint32_t>(from); slot < to; ++slot) {
                    visit(slot, slot_point(segments, slot));
                }
            };
            sorted_refs(slots, slots, every_slot, refs_, progress, threads_for(slots));
        } else if (!rewritten_.empty()) {
            const std::size_t marked = mark_rewritten(slots);
            const auto rewritten_slots = [this, &segments](std::size_t from, std::size_t to, auto &&visit) {
                for (auto slot = static_cast<std::uint32_t>(from); slot < to; ++slot) {
                    if (rewritten_mark_[slot] != 0) {
                        visit(slot, slot_point(segments, slot));
                    }
                }
            };
            std::vector<EndpointRef> fresh;
            sorted_refs(marked, slots, rewritten_slots, fresh, progress, threads_for(marked));
            const auto stale = [this](const EndpointRef &r) { return rewritten_mark_[r.slot] != 0; };
            auto i = static_cast<std::size_t>(std::remove_if(refs_.begin(), refs_.end(), stale) - refs_.begin());
            // Merged from the back, so the fresh refs need no second full array.
            std::size_t j = fresh.size();
            refs_.resize(i + j);
            for (std::size_t k = refs_.size(); j > 0;) {
                refs_[--k] = i > 0 && RefLess()(fresh[j - 1], refs_[i - 1]) ? refs_[--i] : fresh[--j];
            }
        }
        derive_keys(progress, threads_for(refs_.size()));
    }
    // Only now do the refs and keys describe the list: the shared
    // derivation reports progress, and one cut short must leave them to be
    // sorted whole too.
    rewritten_.clear();
    refs_valid_ = true;
    tracked_segments_ = segments.size();
    ++version_;
    return true;
}

void EndpointKeys::derive_keys(Progress &progress, int threads) {
    if (threads > 1) {
        derive_shared(progress, threads);
    } else {
        derive_alone();
    }
}

void EndpointKeys::derive_alone() {
    // The arrays have room for as many keys as refs (make_room above), so
    // growing by push_back never copies the keys again as they come.
    points_.clear();
    degrees_.clear();
    first_slots_.clear();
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
}

void EndpointKeys::derive_shared(Progress &progress, int threads) {
    // Stretches of the refs that begin where a key begins, so that each
    // key is derived by one thread; the keys of a stretch are numbered from
    // the count of those before it.
    const std::size_t pieces = pieces_per_thread * static_cast<std::size_t>(threads);
    std::vector<std::size_t> begin(pieces + 1, refs_.size());
    for (std::size_t t = 0; t < pieces; ++t) {
        std::size_t r = std::max(piece_begin(refs_.size(), pieces, t), t == 0 ? 0 : begin[t - 1]);
        while (r > 0 && r < refs_.size() && key_equal(refs_[r].point, refs_[r - 1].point)) {
            ++r;
        }
        begin[t] = r;
    }
    std::vector<std::uint32_t> first_key(pieces + 1, 0);
    run_tasks(threads, pieces, progress, 1, 0, [&](std::size_t t, TaskThread &thread) {
        std::uint32_t keys = 0;
        for (std::size_t r = begin[t]; r < begin[t + 1]; ++r) {
            keys += r == begin[t] || !key_equal(refs_[r].point, refs_[r - 1].point) ? 1 : 0;
        }
        first_key[t + 1] = keys;
        thread.tick();
    });
    for (std::size_t t = 0; t < pieces; ++t) {
        first_key[t + 1] += first_key[t];
    }
    points_.resize(first_key[pieces]);
    degrees_.resize(first_key[pieces]);
    first_slots_.resize(first_key[pieces]);
    slot_key_.resize(refs_.size());
    run_tasks(threads, pieces, progress, 1, 0, [&](std::size_t t, TaskThread &thread) {
        std::uint32_t k = first_key[t];
        for (std::size_t r = begin[t]; r < begin[t + 1]; ++r) {
            if (r == begin[t] || !key_equal(refs_[r].point, refs_[r - 1].point)) {
                points_[k] = refs_[r].point;
                degrees_[k] = 0;
                first_slots_[k++] = refs_[r].slot;
            }
            ++degrees_[k - 1];
            slot_key_[refs_[r].slot] = k - 1;
        }
        thread.tick();
    });
}

}  // namespace linerepair
