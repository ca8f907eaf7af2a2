// The preview picture of one repair: the input in light grey under the
// repaired segments, junctions of three or more ends marked, and ends still
// dangling after the repair in a warning colour. PNG through OpenCV, or SVG.
#ifndef LINEREPAIR_APPS_PREVIEW_H
#define LINEREPAIR_APPS_PREVIEW_H

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "linerepair.h"
#include "segment_io.h"

namespace linerepair_cli {

enum class PreviewKind { png, svg };

// The picture cannot be drawn as asked; the message says why, without
// the file's name.
class PreviewError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Point {
    double x;
    double y;
};

struct EndpointSummary {
    std::vector<Point> junctions;  // where three or more ends meet
    std::vector<Point> dangling;   // ends that no other end shares
};

// Ends are matched exactly, as the repair matches them: after snapping,
// ends that belong together hold the same doubles.
EndpointSummary summarise_endpoints(const Line2d *lines, std::size_t count);

// The widest preview asked for, and the largest side of any preview: past
// it a picture takes gigabytes and most viewers refuse it.
constexpr int preview_max_side = 16384;
// The narrowest preview: its 12-pixel margins and one pixel of drawing.
constexpr int preview_min_width = 25;
// The largest side of a preview at one pixel per unit: a drawing larger
// than this is scaled down to fit unless a width is asked for.
constexpr int preview_default_side = 8192;

// Hands the picture's bytes to out. width 0 draws one pixel per drawing
// unit (scaled down to preview_default_side); otherwise the whole drawing
// is scaled to that width, at least preview_min_width. Throws
// PreviewError when the picture would be taller than preview_max_side
// (saying which width would fit) or cannot be encoded, and what the sink
// throws.
void write_preview(ByteSink &out, PreviewKind kind, const std::vector<Line2d> &input,
                   const Line2d *repaired, std::size_t repaired_count, int width);

}  // namespace linerepair_cli

#endif
