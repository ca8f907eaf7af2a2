// The segment index: a counting pass and a fill pass over the band cells of
// every segment, then linked extras for the segments that change while the
// index is kept.
#include "segment_index.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "progress.h"

namespace linerepair {
namespace {

// Cells no smaller than these (absolute, and a share of the magnitude):
// rounding could not tell smaller cells' borders apart.
constexpr double minimum_cell = 1e-4;
constexpr double minimum_cell_fraction = 1e-9;
// A cell border x0 + c * size is off by far less than this share of the
// cell size; the band and the ring bound give it up.
constexpr double cell_border_rounding = 1e-9;
// Shrinks the ring bound before and after squaring, so that its own
// rounding never makes it exceed a true distance.
constexpr double ring_bound_margin = 1e-9;
// Pieces stay in their family while within this share of the owner band of
// the family's line: the rest of the band still covers the owner test.
constexpr double family_share_of_band = 0.25;
// Room for the rounding of the projections that gave a family's parameters.
constexpr double span_margin = 1e-9;

void check_registrations(std::uint64_t total) {
    if (total >= no_item) {
        throw std::length_error("the segment index would need " + std::to_string(total) +
                                " registrations, more than its 32-bit positions can hold (" +
                                std::to_string(no_item - 1) + ")");
    }
}

}  // namespace

void SegmentIndex::build(const std::vector<Segment> &segments, double owner_band, Progress &progress) {
    const SegmentLayout layout = layout_of(segments);
    const double scale = layout.extent.scale();
    const double min_size = std::max({minimum_cell, scale * minimum_cell_fraction, layout.smallest_cell});
    grid_ = make_grid(layout.extent, min_size, segments.size());
    magnitude_ = scale + grid_.size;
    slack_ = magnitude_ * rounding_slack + slack_floor;
    band_ = owner_band + slack_ + grid_.size * cell_border_rounding;
    family_tolerance_ = owner_band * family_share_of_band;

    // A cell holds each of fewer than 2^31 segments at most once, so its count
    // fits the 32-bit starts; a sum they cannot hold is refused unwritten.
    file_.begin_count(grid_.cell_count());
    for (const Segment &s : segments) {
        progress.pulse();
        for_each_band_cell(grid_, band_, s, [this](std::size_t c) { file_.count(c); });
    }
    check_registrations(file_.begin_fill());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        progress.pulse();
        for_each_band_cell(grid_, band_, segments[i],
                           [this, i](std::size_t c) { file_.fill(c, static_cast<std::uint32_t>(i)); });
    }
    file_.end_fill();
    counts_->registrations += file_.built();
    family_of_.assign(segments.size(), no_item);
    families_.clear();
    ready_ = true;
}

void SegmentIndex::register_segment(const Segment &s, std::uint32_t i) {
    for_each_band_cell(grid_, band_, s, [this, i](std::size_t c) {
        // A moved segment still lists, among the base entries in index
        // order, wherever its band reached at the build: an end moved by
        // the threshold leaves most cells of a long segment as they were,
        // and only the others take an extra.
        const std::uint32_t *base_begin = file_.built_begin(c);
        const std::uint32_t *base_end = file_.built_end(c);
        if (base_begin != base_end && base_end[-1] >= i && std::binary_search(base_begin, base_end, i)) {
            return;
        }
        check_registrations(file_.built() + file_.extras() + 1);
        file_.add(c, i);
        ++counts_->registrations;
    });
}

void SegmentIndex::add(const std::vector<Segment> &segments, std::uint32_t i) {
    const std::uint32_t f = family_of_[i];
    // A root leaving its line dissolves the family: the pieces still in it
    // register on their own.
    if (f != no_item && families_[f].root == i) {
        for (const auto &piece : families_[f].pieces) {
            const std::uint32_t m = piece.second;
            if (m != i && family_of_[m] == f) {
                register_segment(segments[m], m);
                family_of_[m] = no_item;
            }
        }
        families_[f].pieces.clear();
    }
    family_of_[i] = no_item;
    register_segment(segments[i], i);
}

void SegmentIndex::split(const std::vector<Segment> &segments, std::uint32_t target, std::uint32_t piece) {
    family_of_.resize(segments.size(), no_item);
    if (family_of_[target] == no_item) {
        // Uncut since it registered, the target lies on both pieces.
        family_of_[target] = static_cast<std::uint32_t>(families_.size());
        const Segment line{segments[target].first, segments[piece].second};
        families_.push_back({line, target, no_item, {{0.0, target}}});
    }
    const std::uint32_t f = family_of_[target];
    Family &family = families_[f];
    const Point2d a = family.line.first;
    const double dx = family.line.second.x - a.x;
    const double dy = family.line.second.y - a.y;
    const double l2 = dx * dx + dy * dy;
    // A member keeps its first point while in the family (a move takes it
    // out), so its start is the projection it joined with (0 or -0, the root).
    const auto along = [&](const Point2d &q) { return ((q.x - a.x) * dx + (q.y - a.y) * dy) / l2; };
    const Point2d q = segments[piece].first;
    const double start = along(segments[target].first);
    const double t = along(q);
    const double cross = (q.x - a.x) * dy - (q.y - a.y) * dx;
    // The cut must lie on the line, within the share of the band the
    // registration leaves spare, and strictly inside the target's stretch;
    // rounding that breaks either sends the piece to register on its own.
    const auto next = family.pieces.upper_bound(start);
    if (cross * cross <= family_tolerance_ * family_tolerance_ * l2 && t > start &&
        (next == family.pieces.end() || t < next->first)) {
        family.pieces.emplace_hint(next, t, piece);
        family.first_piece = std::min(family.first_piece, piece);
        family_of_[piece] = f;
    } else {
        register_segment(segments[piece], piece);
    }
}

SegmentIndex::Span SegmentIndex::span_in_cell(const Segment &line, std::size_t c) const {
    const auto cx = static_cast<std::int64_t>(c) / grid_.rows;
    const auto cy = static_cast<std::int64_t>(c) % grid_.rows;
    const double inf = std::numeric_limits<double>::infinity();
    // Border cells take in whatever rounding puts beyond the grid.
    const double margin = band_ + family_tolerance_ + slack_;
    const double x_lo = cx == 0 ? -inf : grid_.x0 + static_cast<double>(cx) * grid_.size - margin;
    const double x_hi = cx == grid_.columns - 1 ? inf : grid_.x0 + static_cast<double>(cx + 1) * grid_.size + margin;
    const double y_lo = cy == 0 ? -inf : grid_.y0 + static_cast<double>(cy) * grid_.size - margin;
    const double y_hi = cy == grid_.rows - 1 ? inf : grid_.y0 + static_cast<double>(cy + 1) * grid_.size + margin;
    Span span{-inf, inf};
    const auto clip = [&span, inf](double origin, double delta, double lo, double hi) {
        if (delta != 0.0) {
            const double t1 = (lo - origin) / delta;
            const double t2 = (hi - origin) / delta;
            span.from = std::max(span.from, std::min(t1, t2));
            span.to = std::min(span.to, std::max(t1, t2));
        } else if (origin < lo || origin > hi) {
            span = {inf, -inf};
        }
    };
    clip(line.first.x, line.second.x - line.first.x, x_lo, x_hi);
    clip(line.first.y, line.second.y - line.first.y, y_lo, y_hi);
    return {span.from - span_margin, span.to + span_margin};
}

double SegmentIndex::squared_lower_bound(const Point2d &p, std::int64_t cx, std::int64_t cy,
                                         std::int64_t ring) const {
    const Grid &g = grid_;
    const double x_lo = g.x0 + static_cast<double>(cx - ring) * g.size;
    const double x_hi = g.x0 + static_cast<double>(cx + ring + 1) * g.size;
    const double y_lo = g.y0 + static_cast<double>(cy - ring) * g.size;
    const double y_hi = g.y0 + static_cast<double>(cy + ring + 1) * g.size;
    const double d = std::min({p.x - x_lo, x_hi - p.x, p.y - y_lo, y_hi - p.y}) * (1.0 - ring_bound_margin) -
                     slack_ - g.size * cell_border_rounding;
    return d > 0.0 ? d * d * (1.0 - ring_bound_margin) : 0.0;
}

}  // namespace linerepair
