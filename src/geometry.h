// Value types shared by the stages of one process_lines call.
#ifndef LINEREPAIR_GEOMETRY_H
#define LINEREPAIR_GEOMETRY_H

#include <cstring>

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

// Doubles equal in every bit: unlike ==, tells -0.0 from +0.0 and one NaN
// from another, and says a NaN equals itself.
inline bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace linerepair

#endif
