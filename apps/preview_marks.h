// What the preview marks: the changes the repair made to each input record
// (hidden, ends moved, split) and the state of the result's ends (junctions,
// dangling ends). Found from the library's public results alone: the
// repair's sources, and the visibility pass run on its own (threshold NaN,
// which turns snapping and attaching off) for the ends each record had
// before the topology passes moved any.
#ifndef LINEREPAIR_APPS_PREVIEW_MARKS_H
#define LINEREPAIR_APPS_PREVIEW_MARKS_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "linerepair.h"

namespace linerepair_cli {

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

// Points are compared as exact doubles, as the repair compares ends, with
// -0.0 equal to +0.0; each list holds distinct entries, sorted.
//
//   hidden     input records with no record in the trimmed list: the
//              visibility pass found nothing of them visible. Their number
//              is the result's hidden count.
//   splits     points that are an end of two or more result pieces of one
//              input record: where a split cut it.
//   moved_ends result ends that are neither end of their record's trimmed
//              stretch nor one of its split points: snapping or attaching
//              moved them there.
//   junctions  points where three or more result ends meet.
//   dangling   result ends that no other result end shares.
struct PreviewMarks {
    std::vector<std::size_t> hidden;
    std::vector<Point> splits;
    std::vector<Point> moved_ends;
    std::vector<Point> junctions;
    std::vector<Point> dangling;
};

// sources[j] is the input record of repaired[j], as linerepair_repair gives
// it with want_sources. Runs the visibility pass once more on input; throws
// PreviewError when that call fails (its message says why) or when the
// sources do not fit the input.
PreviewMarks find_marks(const std::vector<Line2d> &input, const Line2d *repaired,
                        const std::int32_t *sources, std::size_t count);

}  // namespace linerepair_cli

#endif
