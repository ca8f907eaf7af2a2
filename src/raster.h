// The raster visibility pass: input records become integer segments, are
// drawn in index colours on one canvas, and each is cut to the stretch of
// its own walk that still shows its own colour.
#ifndef LINEREPAIR_RASTER_H
#define LINEREPAIR_RASTER_H

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "geometry.h"
#include "linerepair.h"
#include "parallel.h"
#include "progress.h"

namespace linerepair {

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

// Bounding box of the truncated input, computed while checking it.
struct IntBox {
    std::int32_t min_x;
    std::int32_t min_y;
    std::int32_t max_x;
    std::int32_t max_y;
};

// Refuses input the raster cannot represent, before anything is allocated:
// non-finite coordinates, truncations outside int32, and spreads whose
// canvas size would overflow int32. Returns the bounding box.
IntBox check_lines(const Line2d *lines, std::int32_t line_count);

std::vector<IntSegment> truncate_lines(const Line2d *lines,
                                       std::int32_t line_count);

// A colour of the canvas as one integer: its bytes packed as
// c0 << 16 | c1 << 8 | c2. The key of segment i is i's low 24 bits.
using ColorKey = std::uint32_t;

ColorKey color_key_of_index(std::int64_t index);

inline ColorKey color_key_of_pixel(const cv::Vec3b &pixel) {
    return (ColorKey{pixel[0]} << 16) | (ColorKey{pixel[1]} << 8) | pixel[2];
}

// The owner of a key, the segment a pixel of that colour shows: the last
// index of the list with those low 24 bits, or -1 when no index has them
// (the background, unless the list reaches index 16777215). Replaces a
// key-to-segment map: the key alone determines the owner.
inline std::int64_t index_of_color_key(ColorKey key, std::size_t segment_count) {
    const auto n = static_cast<std::int64_t>(segment_count);
    const std::int64_t k = key;
    if (k >= n) {
        return -1;
    }
    return k + (((n - 1 - k) >> 24) << 24);
}

struct Raster {
    cv::Mat canvas;
    std::int32_t min_x;
    std::int32_t min_y;
    // The pixels, when they are not the canvas's own (drawn in bands).
    std::shared_ptr<void> storage = nullptr;
};

// Draws every segment in its index colour, in list order, and writes the
// canvas to debug_image_path when it is not null. The progress ticks once
// per segment drawn. Up to parallel.threads threads share the work; the
// canvas is the same for any count.
Raster render(const std::vector<IntSegment> &segments, const IntBox &box,
              const char *debug_image_path, Progress &progress,
              const Parallelism &parallel = Parallelism());

// The ends of a segment's walk: its raster endpoints pushed 5 pixels
// outward along its direction, truncated and clamped into the canvas.
struct WalkEnds {
    cv::Point start;
    cv::Point end;
};
WalkEnds walk_ends(const IntSegment &s, const Raster &raster);

// A walk point back in segment coordinates, widened: it may lie one pixel
// past INT32_MAX or two before INT32_MIN.
Point2d to_segment_point(int x, int y, const Raster &raster);

// The visible stretch of every segment, in list order, already converted to
// doubles: a trimmed end may lie one pixel past INT32_MAX or two before
// INT32_MIN, which an int32 segment could not hold. survivors, when given,
// receives the list index of every segment kept; progress ticks once per
// segment walked. Up to parallel.threads threads walk chunks of the list, joined in
// list order, so the result is the same for any count.
std::vector<Segment> trim_visible(const std::vector<IntSegment> &segments,
                                  const Raster &raster, Progress &progress,
                                  std::vector<std::int32_t> *survivors = nullptr,
                                  const Parallelism &parallel = Parallelism());

}  // namespace linerepair

#endif
