// Integer raster primitives used by the visible-extent walk: clamping a
// point into an image and the Bresenham walk between two grid points.
// Exported from the shared library as ordinary C++ functions.
#ifndef LINEREPAIR_RASTER_PRIMITIVES_H
#define LINEREPAIR_RASTER_PRIMITIVES_H

#include <vector>

#include <opencv2/core.hpp>

#include "linerepair.h"

// Forces p into the pixel area of image: the upper bound first, then the
// lower one, so the result is never negative, even for an empty image.
LINEREPAIR_API cv::Point clamp(cv::Point p, const cv::Mat &image);

// Every grid point of the 8-connected error-term walk from (x0, y0) to
// (x1, y1), both ends included: max(|dx|, |dy|) + 1 points.
LINEREPAIR_API std::vector<cv::Point> bresenham_line(int x0, int y0, int x1,
                                                     int y1);

#endif
