// The distinct endpoints ("keys") of the segment list in the order of the
// ordered set the stages are defined with: the endpoint refs sorted by
// point and then slot, kept across passes and re-sorted only where rewritten.
#ifndef LINEREPAIR_ENDPOINT_KEYS_H
#define LINEREPAIR_ENDPOINT_KEYS_H

#include <cstdint>
#include <vector>

#include "geometry.h"
#include "parallel.h"

namespace linerepair {

class Progress;

inline Point2d slot_point(const std::vector<Segment> &segments, std::uint32_t slot) {
    const Segment &s = segments[slot / 2];
    return slot % 2 == 0 ? s.first : s.second;
}

class EndpointKeys {
public:
    struct EndpointRef {
        Point2d point;
        std::uint32_t slot;  // 2 * segment index + (0 first, 1 second)
    };

    // The list's writers record each slot they rewrite; refresh() then
    // re-sorts only those and merges them in, so a list changed by anything
    // else must not be handed to the same keys. Stages that skip the keys
    // keep recording: past twice as many records as refs, sorting all again
    // is the cheaper way.
    void record_rewritten(std::uint32_t slot) {
        if (!resort_ && rewritten_.size() > 2 * refs_.size() + 1024) {
            resort_ = true;
            std::vector<std::uint32_t>().swap(rewritten_);
        }
        if (!resort_) {
            rewritten_.push_back(slot);
        }
    }
    bool has_rewritten() const { return resort_ || !rewritten_.empty(); }
    // For the consistency check: the record, and whether it was given up.
    const std::vector<std::uint32_t> &rewritten() const { return rewritten_; }
    bool gave_up() const { return resort_; }

    // True when the refs describe this list apart from the recorded slots.
    bool tracks(std::size_t segment_count) const { return refs_valid_ && tracked_segments_ == segment_count; }
    // The list grew by appended segments whose slots were all recorded.
    void track(std::size_t segment_count) { tracked_segments_ = segment_count; }

    // Brings the refs, sorted by key and then by slot (so the first of
    // equal keys is the value the ordered set would have kept), up to date
    // with the list, and derives the distinct keys, their degrees and every
    // slot's key; progress is pulsed while sorting. The threads `parallel`
    // allows share a large sort and the derivation, with the same result.
    // False when they were current already.
    bool refresh(const std::vector<Segment> &segments, Progress &progress, const Parallelism &parallel);

    // Changes whenever the keys are derived again.
    std::uint64_t version() const { return version_; }
    const std::vector<Point2d> &points() const { return points_; }
    const std::vector<std::int32_t> &degrees() const { return degrees_; }
    // The lowest slot that holds key k.
    std::uint32_t first_slot(std::size_t k) const { return first_slots_[k]; }
    std::uint32_t key_of_slot(std::size_t slot) const { return slot_key_[slot]; }

    // Calls visit(slot, point) once for every slot: where the refs describe
    // the list, the refs not rewritten since in key order, then the rest;
    // otherwise in slot order.
    template <typename Visit>
    void for_each_slot(const std::vector<Segment> &segments, Visit &&visit) {
        const std::size_t slots = 2 * segments.size();
        if (!tracks(segments.size()) || few_ || resort_ || refs_.size() > slots) {
            for (std::uint32_t slot = 0; slot < slots; ++slot) {
                visit(slot, slot_point(segments, slot));
            }
            return;
        }
        mark_rewritten(slots);
        for (const EndpointRef &r : refs_) {
            if (rewritten_mark_[r.slot] == 0) {
                visit(r.slot, r.point);
            }
        }
        for (std::uint32_t slot = 0; slot < slots; ++slot) {
            if (rewritten_mark_[slot] != 0) {
                visit(slot, slot_point(segments, slot));
            }
        }
    }

private:
    // Copies of a few segments: the keys straight from the list, with no
    // refs to sort or keep. False for any other list.
    bool derive_few(const std::vector<Segment> &segments);
    // The keys, degrees and slot keys from the refs, on this thread or
    // shared among `threads`.
    void derive_keys(Progress &progress, int threads);
    void derive_alone();
    void derive_shared(Progress &progress, int threads);
    // One sweep of the marks yields the recorded slots once each and in
    // slot order, with no sort of the record.
    // Returns how many slots it marked.
    std::size_t mark_rewritten(std::size_t slots) {
        rewritten_mark_.assign(slots, 0);
        std::size_t marked = 0;
        for (const std::uint32_t slot : rewritten_) {
            marked += rewritten_mark_[slot] == 0 ? 1 : 0;
            rewritten_mark_[slot] = 1;
        }
        return marked;
    }

    std::vector<EndpointRef> refs_;  // empty while few_
    bool few_ = false;
    std::vector<std::uint32_t> rewritten_;
    std::vector<std::uint8_t> rewritten_mark_;
    std::size_t tracked_segments_ = 0;
    std::uint64_t version_ = 0;
    bool refs_valid_ = false;
    bool resort_ = false;  // the record was given up: every ref is stale

    std::vector<Point2d> points_;
    std::vector<std::int32_t> degrees_;
    std::vector<std::uint32_t> first_slots_;
    std::vector<std::uint32_t> slot_key_;
};

inline bool key_equal(const Point2d &a, const Point2d &b) {
    return a.x == b.x && a.y == b.y;
}

// The order of the keys: ascending x, ties by ascending y.
inline bool key_less(const Point2d &a, const Point2d &b) {
    return a.x != b.x ? a.x < b.x : a.y < b.y;
}

// Key order, then slot order: the first of equal points is the value and
// the lowest slot of their key. A function object so that sorting inlines it.
struct RefLess {
    bool operator()(const EndpointKeys::EndpointRef &a, const EndpointKeys::EndpointRef &c) const {
        return key_equal(a.point, c.point) ? a.slot < c.slot : key_less(a.point, c.point);
    }
};

}  // namespace linerepair

#endif
