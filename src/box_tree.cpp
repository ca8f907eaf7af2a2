// The box tree's build and its upkeep: a cut or an appended piece takes
// its block's box and the boxes above it again, a move only grows them.
#include "box_tree.h"

namespace linerepair {

void BoxTree::build(const std::vector<Segment> &segments) {
    lay_out(segments, segments.size());
}

void BoxTree::lay_out(const std::vector<Segment> &segments, std::size_t room) {
    count_ = segments.size();
    leaves_ = 1;
    while (leaves_ * block < room) {
        leaves_ *= 2;
    }
    boxes_.assign(2 * leaves_, Extent());
    for (std::size_t b = 0; b * block < count_; ++b) {
        fill_block(segments, b);
    }
    for (std::size_t node = leaves_ - 1; node >= 1; --node) {
        join(node);
    }
    ready_ = true;
}

void BoxTree::fill_block(const std::vector<Segment> &segments, std::size_t b) {
    Extent &box = boxes_[leaves_ + b];
    box = Extent();
    for (std::size_t j = b * block; j < std::min(count_, (b + 1) * block); ++j) {
        box.add(segments[j].first);
        box.add(segments[j].second);
    }
}

void BoxTree::update(const std::vector<Segment> &segments, std::uint32_t i) {
    // Pieces are appended one at a time; past the room, the tree is laid
    // out again with twice as much.
    if (i >= leaves_ * block) {
        lay_out(segments, 2 * leaves_ * block);
        return;
    }
    count_ = std::max<std::size_t>(count_, std::size_t{i} + 1);
    fill_block(segments, i / block);
    for (std::size_t node = (leaves_ + i / block) / 2; node >= 1; node /= 2) {
        join(node);
    }
}


void BoxTree::grow(const Segment &s, std::uint32_t i) {
    Extent box;
    box.add(s.first);
    box.add(s.second);
    for (std::size_t node = leaves_ + i / block; node >= 1; node /= 2) {
        Extent &at = boxes_[node];
        if (at.min_x <= box.min_x && at.min_y <= box.min_y && at.max_x >= box.max_x && at.max_y >= box.max_y) {
            return;
        }
        at.add(box);
    }
}

}  // namespace linerepair
