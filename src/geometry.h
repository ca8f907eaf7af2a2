// Value types shared by the stages of one process_lines call.
#ifndef LINEREPAIR_GEOMETRY_H
#define LINEREPAIR_GEOMETRY_H

#include <cstdint>

namespace linerepair {

struct Point2d {
    double x;
    double y;
};

// Laid out exactly like Line2d, so the output step is a field-wise copy.
struct Segment {
    Point2d first;
    Point2d second;
};

// Exact ordering of double points: by x, then by y among equal x. No
// tolerance, so +0.0 and -0.0 are one key.
struct Point2dComparator {
    bool operator()(const Point2d &a, const Point2d &b) const {
        if (a.x == b.x) {
            return a.y < b.y;
        }
        return a.x < b.x;
    }
};

struct IntPoint {
    std::int32_t x;
    std::int32_t y;
};

// A truncated input segment, in segment coordinates.
struct IntSegment {
    IntPoint first;
    IntPoint second;
};

inline bool operator==(const IntSegment &a, const IntSegment &b) {
    return a.first.x == b.first.x && a.first.y == b.first.y &&
           a.second.x == b.second.x && a.second.y == b.second.y;
}

}  // namespace linerepair

#endif
