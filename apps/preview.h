// The preview picture of one repair: the input in light grey under the
// repaired segments, with what the repair changed marked (hidden records,
// moved ends, split points) and the result's junctions and dangling ends.
// PNG through OpenCV, or SVG; both from one layout.
#ifndef LINEREPAIR_APPS_PREVIEW_H
#define LINEREPAIR_APPS_PREVIEW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "linerepair.h"
#include "preview_marks.h"
#include "segment_io.h"

namespace linerepair_cli {

enum class PreviewKind { png, svg };

// The widest preview asked for, and the largest side of any preview: past
// it a picture takes gigabytes and most viewers refuse it.
constexpr int preview_max_side = 16384;
// The narrowest preview: its 12-pixel margins and one pixel of drawing.
constexpr int preview_min_width = 25;
// The largest side of a preview at one pixel per unit: a drawing larger
// than this is scaled down to fit unless a width is asked for.
constexpr int preview_default_side = 8192;
// The largest SVG preview written: past it browsers and editors take
// minutes to open the file, and a PNG shows the same.
constexpr std::size_t preview_svg_max_bytes = 50'000'000;

// Hands the picture's bytes to out. sources[j] is the input record of
// repaired[j] (linerepair_repair with want_sources). width 0 draws one
// pixel per drawing unit (scaled down to preview_default_side); otherwise
// the whole drawing is scaled to that width, at least preview_min_width.
// Throws PreviewError when the picture would be taller than
// preview_max_side (saying which width would fit), when an SVG would pass
// preview_svg_max_bytes, or when it cannot be encoded; and what the sink
// throws.
void write_preview(ByteSink &out, PreviewKind kind, const std::vector<Line2d> &input,
                   const Line2d *repaired, const std::int32_t *sources, std::size_t repaired_count,
                   int width);

}  // namespace linerepair_cli

#endif
