// The plain stages: every walk point looked up in an ordered map, every
// seed compared with every endpoint, every dangling end swept over the
// whole list for owners and targets in index order.
#include "reference_stages.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "raster_primitives.h"
#include "attachment.h"

namespace linerepair {
namespace reference {
namespace {

// Exact ordering of double points: by x, then by y among equal x. No
// tolerance, so +0.0 and -0.0 are one key. Only the ordered maps below need
// an order; the fast stages sort integers that order like the doubles.
struct Point2dComparator {
    // The ordered containers need a strict weak ordering, which this gives for finite points only:
    // a NaN coordinate would compare as equivalent to unrelated points.
    bool operator()(const Point2d &a, const Point2d &b) const {
        if (a.x == b.x) {
            return a.y < b.y;
        }
        return a.x < b.x;
    }
};

double distance(const Point2d &p, const Point2d &q) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

SegmentColorMap build_color_map(const std::vector<IntSegment> &segments) {
    SegmentColorMap map;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Assignment through operator[] lets the later index win; insert would keep the earlier
        // segment and no longer match what drawing leaves on the canvas.
        map[color_key_of_index(static_cast<std::int64_t>(i))] = segments[i];
    }
    return map;
}

// Walks each segment's pixels and keeps the stretch from the first to the last one that still
// shows its colour. Hidden pixels between those two do not split it, and a single visible pixel
// gives a segment whose ends coincide.
std::vector<Segment> trim_visible(const std::vector<IntSegment> &segments,
                                  const Raster &raster,
                                  const SegmentColorMap &color_map,
                                  std::vector<std::int32_t> *sources) {
    std::vector<Segment> trimmed;
    const cv::Mat &canvas = raster.canvas;
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const IntSegment &s = segments[index];
        const WalkEnds ends = walk_ends(s, raster);
        const std::vector<cv::Point> walk = bresenham_line(ends.start.x, ends.start.y, ends.end.x, ends.end.y);
        const cv::Point *first_visible = nullptr;
        const cv::Point *last_visible = nullptr;
        for (const cv::Point &p : walk) {
            // Neither the row pointer nor the column index is bounds-checked, so the walk must
            // stay inside the canvas.
            const cv::Vec3b &pixel = canvas.ptr<cv::Vec3b>(p.y)[p.x];
            const ColorKey key = color_key_of_pixel(pixel);
            const auto found = color_map.find(key);
            // The match is by segment value, not by index. When a later copy is drawn over an
            // equal segment, the pixels carry the copy's colour, yet both compare equal and both
            // are kept.
            if (found != color_map.end() && found->second == s) {
                if (first_visible == nullptr) {
                    first_visible = &p;
                }
                last_visible = &p;
            }
        }
        // A segment with no visible pixel is dropped, so positions in the trimmed list can shift
        // against the input; sources records the original index.
        if (first_visible != nullptr) {
            trimmed.push_back({to_segment_point(first_visible->x, first_visible->y, raster),
                               to_segment_point(last_visible->x, last_visible->y, raster)});
            if (sources != nullptr) {
                sources->push_back(static_cast<std::int32_t>(index));
            }
        }
    }
    return trimmed;
}

using EndpointIndex = std::set<Point2d, Point2dComparator>;
using SnapMap = std::map<Point2d, Point2d, Point2dComparator>;
using EndpointDegree = std::map<Point2d, std::int32_t, Point2dComparator>;

// Clusters the distinct endpoints around seeds taken in map order and moves each member to its
// cluster's centroid. Distances are measured between the original positions, because the segments
// are rewritten only after the last cluster is formed.
bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold) {
    EndpointIndex endpoint_index;
    for (const Segment &s : segments) {
        endpoint_index.insert(s.first);
        endpoint_index.insert(s.second);
    }
    SnapMap snap_map;
    bool snapped = false;
    std::vector<Point2d> members;
    for (const Point2d &seed : endpoint_index) {
        if (snap_map.count(seed) != 0) {
            continue;
        }
        members.clear();
        double sum_x = 0.0;
        double sum_y = 0.0;
        std::int32_t count = 0;
        // Points that an earlier cluster took are counted again here, and the later centroid
        // replaces the earlier one. With x = 0, 2, 4 and a squared threshold of 4, seed 0 sends 0
        // and 2 to 1, seed 2 is skipped, and seed 4 sends 2 and 4 to 3.
        for (const Point2d &q : endpoint_index) {
            const double dx = q.x - seed.x;
            const double dy = q.y - seed.y;
            if (dx * dx + dy * dy <= squared_threshold) {
                members.push_back(q);
                // The sums run in the set's order. Floating-point addition depends on order, so
                // another order could change the last bits of the centroid.
                sum_x += q.x;
                sum_y += q.y;
                ++count;
            }
        }
        // The seed finds itself, so a count of 1 means no neighbour. With a NaN threshold the
        // comparison fails even for the seed and the count stays 0.
        if (count < 2) {
            continue;
        }
        const Point2d centroid{sum_x / count, sum_y / count};
        for (const Point2d &q : members) {
            snap_map[q] = centroid;
        }
        snapped = true;
    }
    if (!snapped) {
        return false;
    }
    for (Segment &s : segments) {
        const auto first = snap_map.find(s.first);
        if (first != snap_map.end()) {
            s.first = first->second;
        }
        const auto second = snap_map.find(s.second);
        if (second != snap_map.end()) {
            s.second = second->second;
        }
    }
    return true;
}

// Takes each point used by exactly one segment end and pulls that end onto the nearest target in
// reach, splitting the target when the hit falls inside it. The dangling points are fixed up
// front: later moves and splits neither add to the list nor remove from it.
bool attach_dangling_ends(std::vector<Segment> &segments,
                          double squared_threshold,
                          std::vector<std::int32_t> *sources) {
    EndpointDegree endpoint_degree;
    for (const Segment &s : segments) {
        ++endpoint_degree[s.first];
        ++endpoint_degree[s.second];
    }
    std::vector<Point2d> dangling_points;
    for (const auto &entry : endpoint_degree) {
        if (entry.second == 1) {
            dangling_points.push_back(entry.first);
        }
    }

    bool changed = false;
    for (const Point2d &p : dangling_points) {
        // Read anew for each point, so pieces split off for earlier points take part as owners and
        // as targets.
        const std::size_t n = segments.size();
        for (std::size_t i = 0; i < n; ++i) {
            const double d_first = distance(p, segments[i].first);
            const double d_second = distance(p, segments[i].second);
            // An owner is found by nearness, not by exact equality, and the lowest index with a
            // target in reach is used.
            if (!(d_first < owner_tolerance || d_second < owner_tolerance)) {
                continue;
            }
            std::size_t best_target = n;
            double best_distance = std::numeric_limits<double>::max();
            Point2d best_projection{0.0, 0.0};
            double best_parameter = 0.0;
            for (std::size_t j = 0; j < n; ++j) {
                if (j == i) {
                    continue;
                }
                Projection projection;
                if (!project_onto_target(p, segments[j], projection)) {
                    continue;
                }
                const double e = projection.squared_distance;
                // best_distance starts at the largest double, whose square overflows to infinity,
                // so the first target in reach passes. Later the rounded root is squared again,
                // which decides ties: at e = 4 an equal later target loses, but at e = 2 the
                // square comes out just above 2 and the later one wins.
                if (e <= squared_threshold && e < best_distance * best_distance) {
                    best_distance = std::sqrt(e);
                    best_projection = projection.point;
                    best_parameter = projection.parameter;
                    best_target = j;
                }
            }
            // An owner without a target does not end the search; the next segment ending near p
            // gets its turn.
            if (best_target == n) {
                continue;
            }
            Point2d &end = d_first < owner_tolerance ? segments[i].first
                                                     : segments[i].second;
            const bool moved = end.x != best_projection.x || end.y != best_projection.y;
            // Written before the push_back below, which may reallocate the list and leave this
            // reference dangling.
            end = best_projection;
            const bool split = split_low < best_parameter && best_parameter < split_high;
            if (split) {
                // The piece copies the target's old second end before that end is overwritten. A
                // target (0,0)-(10,0) split at (4,0) stays in its place as (0,0)-(4,0), and
                // (4,0)-(10,0) goes to the end of the list.
                const Segment piece{best_projection, segments[best_target].second};
                segments.push_back(piece);
                segments[best_target].second = best_projection;
                if (sources != nullptr) {
                    sources->push_back((*sources)[best_target]);
                }
            }
            // An end attached exactly where it already was does not count as a change; otherwise
            // the pass loop could repeat it until the bound.
            if (moved || split) {
                changed = true;
            }
            // One attachment per dangling point, even if several segments end within the
            // tolerance.
            break;
        }
    }
    return changed;
}

namespace {

// The pass loop and the output step, shared by both modes.
void run_passes(std::vector<Segment> &segments, double distance_threshold, int max_passes,
                PipelineResult &result, std::vector<std::int32_t> *sources) {
    const double squared_threshold = distance_threshold * distance_threshold;
    bool changed = true;
    // A bound of 0 or below still allows one pass, and so does an empty list.
    while (changed && result.passes < std::max(max_passes, 1)) {
        // The qualifier switches off argument-dependent lookup, which would also search
        // linerepair, the namespace of Segment, for a function of this name. Attachment runs in
        // every pass, whether or not snapping changed something.
        changed = reference::snap_endpoints(segments, squared_threshold);
        if (reference::attach_dangling_ends(segments, squared_threshold, sources)) {
            changed = true;
        }
        ++result.passes;
    }
    result.lines.reserve(segments.size());
    for (const Segment &s : segments) {
        result.lines.push_back({s.first.x, s.first.y, s.second.x, s.second.y});
    }
}

}  // namespace

PipelineResult run_pipeline(const Line2d *lines, std::int32_t line_count,
                            double distance_threshold, int max_passes,
                            const char *debug_image_path, bool track_sources) {
    PipelineResult result;
    std::vector<std::int32_t> *const sources = track_sources ? &result.sources : nullptr;
    // Has to come before truncation, since converting a NaN or an out-of-range double to an
    // integer is undefined.
    const IntBox box = check_lines(lines, line_count);
    std::vector<Segment> segments;
    {
        // The block frees the integer segments and the raster before the passes start; only the
        // trimmed segments live on.
        const std::vector<IntSegment> int_segments = truncate_lines(lines, line_count);
        Progress quiet;
        const Raster raster = render(int_segments, box, debug_image_path, quiet);
        segments = trim_visible(int_segments, raster, build_color_map(int_segments), sources);
    }
    run_passes(segments, distance_threshold, max_passes, result, sources);
    return result;
}

// Skips the checks, truncation and trimming, so the coordinates enter the passes as given,
// fractions included, and every record starts as its own source.
PipelineResult run_topology_only(const Line2d *lines, std::int32_t line_count,
                                 double distance_threshold, int max_passes, bool track_sources) {
    PipelineResult result;
    std::vector<Segment> segments;
    for (std::int32_t i = 0; i < line_count; ++i) {
        segments.push_back({{lines[i].x1, lines[i].y1}, {lines[i].x2, lines[i].y2}});
        if (track_sources) {
            result.sources.push_back(i);
        }
    }
    run_passes(segments, distance_threshold, max_passes, result,
               track_sources ? &result.sources : nullptr);
    return result;
}

}  // namespace reference
}  // namespace linerepair
