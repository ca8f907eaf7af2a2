// Endpoint topology repair: clustering and snapping of nearby endpoints,
// then attachment of dangling ends to the nearest segment. Every map is
// built anew for each pass; only the segment list carries over.
#include "topology.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

namespace linerepair {
namespace {

constexpr double owner_tolerance = 1e-6;
constexpr double min_target_squared_length = 1e-6;
constexpr double split_low = 1e-6;
constexpr double split_high = 0.999999;

double distance(const Point2d &p, const Point2d &q) {
    const double dx = p.x - q.x;
    const double dy = p.y - q.y;
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

bool snap_endpoints(std::vector<Segment> &segments, double squared_threshold) {
    std::set<Point2d, Point2dComparator> endpoints;
    for (const Segment &s : segments) {
        endpoints.insert(s.first);
        endpoints.insert(s.second);
    }
    std::map<Point2d, Point2d, Point2dComparator> snap;
    bool snapped = false;
    std::vector<Point2d> members;
    for (const Point2d &seed : endpoints) {
        if (snap.count(seed) != 0) {
            continue;
        }
        members.clear();
        double sum_x = 0.0;
        double sum_y = 0.0;
        std::int32_t count = 0;
        // Distances from the seed, over every key in ascending order; the
        // order of the additions fixes the last bits of the centroid.
        for (const Point2d &q : endpoints) {
            const double dx = q.x - seed.x;
            const double dy = q.y - seed.y;
            if (dx * dx + dy * dy <= squared_threshold) {
                members.push_back(q);
                sum_x += q.x;
                sum_y += q.y;
                ++count;
            }
        }
        if (count < 2) {
            continue;
        }
        const Point2d centroid{sum_x / count, sum_y / count};
        // Overlapping clusters: a later seed's centroid wins for the points
        // it takes again.
        for (const Point2d &q : members) {
            snap[q] = centroid;
        }
        snapped = true;
    }
    if (!snapped) {
        return false;
    }
    for (Segment &s : segments) {
        const auto first = snap.find(s.first);
        if (first != snap.end()) {
            s.first = first->second;
        }
        const auto second = snap.find(s.second);
        if (second != snap.end()) {
            s.second = second->second;
        }
    }
    return true;
}

bool attach_dangling_ends(std::vector<Segment> &segments,
                          double squared_threshold) {
    std::map<Point2d, std::int32_t, Point2dComparator> degree;
    for (const Segment &s : segments) {
        ++degree[s.first];
        ++degree[s.second];
    }
    std::vector<Point2d> dangling;
    for (const auto &entry : degree) {
        if (entry.second == 1) {
            dangling.push_back(entry.first);
        }
    }

    bool changed = false;
    for (const Point2d &p : dangling) {
        // Re-read for every point: splits for earlier points append pieces
        // that later points may own or target.
        const std::size_t n = segments.size();
        for (std::size_t i = 0; i < n; ++i) {
            const double d_first = distance(p, segments[i].first);
            const double d_second = distance(p, segments[i].second);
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
                const Point2d a = segments[j].first;
                const double dx = segments[j].second.x - a.x;
                const double dy = segments[j].second.y - a.y;
                const double l2 = dx * dx + dy * dy;
                if (l2 < min_target_squared_length) {
                    continue;
                }
                double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / l2;
                // Negated tests so that NaN clamps to 1 and -0.0 to +0.0.
                if (!(t < 1.0)) {
                    t = 1.0;
                } else if (!(t > 0.0)) {
                    t = 0.0;
                }
                const Point2d q{a.x + t * dx, a.y + t * dy};
                const double ex = p.x - q.x;
                const double ey = p.y - q.y;
                const double e = ex * ex + ey * ey;
                // The square of the stored root, not e itself, settles ties:
                // a later target at the same e wins only when sqrt(e)^2 > e.
                if (e <= squared_threshold && e < best_distance * best_distance) {
                    best_distance = std::sqrt(e);
                    best_projection = q;
                    best_parameter = t;
                    best_target = j;
                }
            }
            if (best_target == n) {
                continue;
            }
            Point2d &end = d_first < owner_tolerance ? segments[i].first
                                                     : segments[i].second;
            const bool moved = end.x != best_projection.x || end.y != best_projection.y;
            end = best_projection;
            const bool split = split_low < best_parameter && best_parameter < split_high;
            if (split) {
                const Segment piece{best_projection, segments[best_target].second};
                segments.push_back(piece);
                segments[best_target].second = best_projection;
            }
            // An attachment that moves nothing and splits nothing would be
            // repeated in every later pass; it is not a change.
            if (moved || split) {
                changed = true;
            }
            break;
        }
    }
    return changed;
}

}  // namespace linerepair
