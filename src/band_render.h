// Rendering shared among threads, pixel for pixel the single-threaded
// drawing. Each thread owns a band of rows and draws, in list order and on
// a canvas of the full size (so that cv::line clips exactly where it clips
// alone), every segment whose stroke can reach its band. Only the band's
// rows of that canvas are kept: they move into the one canvas at the end,
// and what a stroke paints outside them lands on pages that are given back
// as they pile up.
#ifndef LINEREPAIR_BAND_RENDER_H
#define LINEREPAIR_BAND_RENDER_H

#include <cstdint>
#include <vector>

#include "parallel.h"
#include "raster.h"

namespace linerepair {

// Draws segments on a white rows x cols canvas in bands, into
// raster.canvas (owned through raster.storage). Returns false, having
// drawn nothing, when the threads would not pay: a drawing of long lines
// that most bands would each draw nearly whole, or memory maps the system
// refuses. Ticks the progress once per segment, on the caller's thread.
bool render_in_bands(const std::vector<IntSegment> &segments, int rows, int cols,
                     Raster &raster, Progress &progress, const Parallelism &parallel);

}  // namespace linerepair

#endif
