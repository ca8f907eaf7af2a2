// Finds the preview's marks. The trimmed list comes from a second call of
// the library with threshold NaN: the same visibility pass as the repair's,
// with the topology passes unable to change anything, so each kept record's
// ends are exactly those the repair's passes started from.
#include "preview_marks.h"

#include "owned_result.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace linerepair_cli {

namespace {

// +0.0 turns -0.0 into +0.0, so that the two compare and sort as one.
Point end_point(double x, double y) {
    return {x + 0.0, y + 0.0};
}

// Orders by x, then y. It must agree with same: two points where neither comes before the other
// are equal, which the grouping and the binary search in find_marks rely on.
bool before(const Point &a, const Point &b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
}

bool same(const Point &a, const Point &b) {
    return a.x == b.x && a.y == b.y;
}

// Sorting has to come first, because std::unique drops only equal neighbours.
void sort_unique(std::vector<Point> &points) {
    std::sort(points.begin(), points.end(), before);
    points.erase(std::unique(points.begin(), points.end(), same), points.end());
}

// piece is a position in by_source, not an index into repaired; it serves only to tell one piece
// of a record from another.
struct PieceEnd {
    Point at;
    std::size_t piece;
};

}  // namespace

PreviewMarks find_marks(const std::vector<Line2d> &input, const Line2d *repaired,
                        const std::int32_t *sources, std::size_t count) {
    const std::size_t n = input.size();
    if (count > 0 && sources == nullptr) {
        throw PreviewError("the repair gave no sources to find its changes by");
    }
    OwnedResult trimmed;
    if (repair_visibility_only(input.data(), n, trimmed) != LINEREPAIR_OK) {
        throw PreviewError(std::string("the visibility pass run again for its marks failed: ") +
                           trimmed.result.message);
    }
    // Maps an input record to its place in the trimmed list, with -1 for a record the visibility
    // pass left out.
    std::vector<std::int64_t> trimmed_of(n, -1);
    for (std::int32_t k = 0; k < trimmed.result.count; ++k) {
        trimmed_of[static_cast<std::size_t>(trimmed.result.sources[k])] = k;
    }

    PreviewMarks marks;
    for (std::size_t i = 0; i < n; ++i) {
        if (trimmed_of[i] < 0) {
            marks.hidden.push_back(i);
        }
    }

    // The result's pieces, grouped by input record: first[s] to first[s + 1]
    // in by_source.
    std::vector<std::size_t> first(n + 1, 0);
    for (std::size_t j = 0; j < count; ++j) {
        const std::int32_t s = sources[j];
        // Both lookups further down depend on this check: the source indexes first, and its
        // trimmed record is read for the original ends.
        if (s < 0 || static_cast<std::size_t>(s) >= n || trimmed_of[static_cast<std::size_t>(s)] < 0) {
            throw PreviewError("the repair's sources do not fit its input (record " + std::to_string(j) +
                               " names " + std::to_string(s) + ")");
        }
        // Counting one slot up lets the running sum turn counts into start positions. With n = 3
        // and sources {2, 0, 2}, first goes from {0, 1, 0, 2} to {0, 1, 1, 3}, and by_source
        // becomes {1, 0, 2}.
        ++first[static_cast<std::size_t>(s) + 1];
    }
    for (std::size_t s = 0; s < n; ++s) {
        first[s + 1] += first[s];
    }
    std::vector<std::size_t> by_source(count);
    {
        // A copy serves as the write cursors, since first is still needed to bound each group.
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        for (std::size_t j = 0; j < count; ++j) {
            by_source[next[static_cast<std::size_t>(sources[j])]++] = j;
        }
    }

    std::vector<PieceEnd> ends;
    std::vector<Point> own_splits;
    for (std::size_t s = 0; s < n; ++s) {
        const std::size_t begin = first[s];
        const std::size_t end = first[s + 1];
        // A record without pieces may have no trimmed record either, so it must be skipped before
        // trimmed_of is used as an index.
        if (begin == end) {
            continue;
        }
        const Line2d &t = trimmed.result.lines[trimmed_of[s]];
        const Point ta = end_point(t.x1, t.y1);
        const Point tb = end_point(t.x2, t.y2);
        // Cleared for every record, so an uncut record searches an empty list below.
        own_splits.clear();
        if (end - begin >= 2) {
            ends.clear();
            for (std::size_t k = begin; k < end; ++k) {
                const Line2d &l = repaired[by_source[k]];
                ends.push_back({end_point(l.x1, l.y1), k});
                ends.push_back({end_point(l.x2, l.y2), k});
            }
            std::sort(ends.begin(), ends.end(), [](const PieceEnd &a, const PieceEnd &b) {
                return before(a.at, b.at) || (same(a.at, b.at) && a.piece < b.piece);
            });
            // A zero-length piece holds its point twice; only ends of two
            // different pieces make a split point.
            for (std::size_t a = 0; a < ends.size();) {
                // Pieces (0,0)-(5,0) and (5,0)-(9,0) sort to 0, 5, 5, 9 in x; only the run at 5
                // spans two pieces, so (5,0) is the split.
                std::size_t b = a + 1;
                bool two_pieces = false;
                for (; b < ends.size() && same(ends[b].at, ends[a].at); ++b) {
                    two_pieces = two_pieces || ends[b].piece != ends[a].piece;
                }
                if (two_pieces) {
                    own_splits.push_back(ends[a].at);
                }
                a = b;
            }
            marks.splits.insert(marks.splits.end(), own_splits.begin(), own_splits.end());
        }
        for (std::size_t k = begin; k < end; ++k) {
            const Line2d &l = repaired[by_source[k]];
            for (const Point e : {end_point(l.x1, l.y1), end_point(l.x2, l.y2)}) {
                // own_splits was filled in sorted order, as the binary search requires. An end at
                // a split point counts as a split even if it lies off the trimmed stretch.
                if (same(e, ta) || same(e, tb) ||
                    std::binary_search(own_splits.begin(), own_splits.end(), e, before)) {
                    continue;
                }
                marks.moved_ends.push_back(e);
            }
        }
    }
    // Different records can share a split point or a moved end, so duplicates are removed across
    // the whole drawing.
    sort_unique(marks.splits);
    sort_unique(marks.moved_ends);
    std::vector<Point> all_ends;
    // Duplicates stay in this list, because the length of each run is the number of ends meeting
    // there.
    all_ends.reserve(2 * count);
    for (std::size_t j = 0; j < count; ++j) {
        all_ends.push_back(end_point(repaired[j].x1, repaired[j].y1));
        all_ends.push_back(end_point(repaired[j].x2, repaired[j].y2));
    }
    std::sort(all_ends.begin(), all_ends.end(), before);
    for (std::size_t a = 0; a < all_ends.size();) {
        std::size_t b = a + 1;
        while (b < all_ends.size() && same(all_ends[b], all_ends[a])) {
            ++b;
        }
        // Exactly two ends are a plain join and get no mark. A zero-length record supplies both
        // ends itself, so alone it is not dangling, and one more end on it makes a junction.
        if (b - a >= 3) {
            marks.junctions.push_back(all_ends[a]);
        } else if (b - a == 1) {
            marks.dangling.push_back(all_ends[a]);
        }
        a = b;
    }
    return marks;
}

}  // namespace linerepair_cli
