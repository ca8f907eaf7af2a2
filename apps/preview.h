// The preview picture of one repair: the input in light grey under the
// repaired segments, junctions of three or more ends marked, and ends still
// dangling after the repair in a warning colour. PNG through OpenCV, or SVG.
#ifndef LINEREPAIR_APPS_PREVIEW_H
#define LINEREPAIR_APPS_PREVIEW_H

#include <cstddef>
#include <string>
#include <vector>

#include "linerepair.h"

namespace linerepair_cli {

enum class PreviewKind { png, svg };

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

// Writes to path (whose extension need not match kind). width 0 draws one
// pixel per drawing unit; otherwise the picture is scaled to that width.
// Throws std::runtime_error or cv::Exception when the file cannot be written.
void write_preview(const std::string &path, PreviewKind kind, const std::vector<Line2d> &input,
                   const Line2d *repaired, std::size_t repaired_count, int width);

}  // namespace linerepair_cli

#endif
