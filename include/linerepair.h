/*
 * linerepair: repairs sets of 2D line segments.
 *
 * One call of process_lines draws the segments in list order on an
 * index-colour raster, trims every segment to the stretch of it that is
 * still visible (segments drawn over completely are dropped), then runs
 * topology passes until nothing changes: endpoints within the threshold of
 * each other merge into their centroid, and a dangling end moves onto the
 * nearest other segment within the threshold, which is split there.
 *
 * Memory that crosses this interface:
 *
 *   caller ---- lines, debug_image_path, *out_count ----> library
 *               (read during the call only; never written except *out_count)
 *   caller <--- result array (Line2d[*out_count]) ------- library
 *               (owned by the caller; release it with free_lines only,
 *                because it was allocated by the library's C++ runtime)
 *
 * Errors are C++ exceptions that pass through these functions unchanged
 * (std::bad_alloc, std::invalid_argument, std::out_of_range,
 * std::length_error, cv::Exception). A caller written in C, or reaching the
 * library through ctypes or another FFI, cannot catch them: an exception
 * there ends the process. Such callers should validate their input first
 * (finite coordinates whose truncation fits a 32-bit int) or call through a
 * C++ shim that catches.
 *
 * The library keeps no state: every function may be called from any number
 * of threads at once, also with one and the same handle.
 */
#ifndef LINEREPAIR_H
#define LINEREPAIR_H

#include <stdint.h>

#define LINEREPAIR_VERSION_MAJOR 0
#define LINEREPAIR_VERSION_MINOR 1
#define LINEREPAIR_VERSION_PATCH 0
#define LINEREPAIR_VERSION_STRING "0.1.0"

/*
 * The most repair passes one call runs. The loop ends at the first pass
 * that changes nothing, normally after a few passes; the bound only
 * guarantees that a cycle between snapping and attaching cannot make a
 * call run forever. When it is reached, the call returns the segments as
 * the last pass left them.
 */
#define LINEREPAIR_MAX_PASSES 100

/* The library is built with hidden visibility; this marks what it exports.
 * Defined only when not already defined, so a build may set it itself. */
#ifndef LINEREPAIR_API
#if defined(__GNUC__)
#define LINEREPAIR_API __attribute__((visibility("default")))
#else
#define LINEREPAIR_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One segment from (x1, y1) to (x2, y2): 32 bytes, no padding. Input and
 * output use the same record, so a result can be fed back as input. */
typedef struct Line2d {
    double x1;
    double y1;
    double x2;
    double y2;
} Line2d;

/* Opaque processor handle. It carries no state; it exists so the interface
 * can grow options later without breaking callers. */
typedef struct RepairProcessor RepairProcessor;

/*
 * Returns a new processor handle; never NULL. Release it with
 * destroy_repair_processor. Throws std::bad_alloc when memory is exhausted.
 */
LINEREPAIR_API RepairProcessor *create_repair_processor(void);

/*
 * Releases a handle from create_repair_processor. NULL does nothing.
 * Results of earlier calls stay valid after the handle is gone.
 */
LINEREPAIR_API void destroy_repair_processor(RepairProcessor *processor);

/*
 * Repairs line_count segments read from lines and returns a new array of
 * *out_count segments, which the caller releases with free_lines.
 *
 * processor:          not read; any value, NULL included, gives the same
 *                     result.
 * lines:              line_count records, only read, never written; may be
 *                     NULL when line_count <= 0.
 * line_count:         0 or a negative value means an empty input.
 * distance_threshold: snapping radius and attachment distance in pixels.
 *                     Only its square is used, so -2 acts like 2; NaN
 *                     disables snapping and attachment.
 * out_count:          receives the number of result records. It is written
 *                     only once the result is complete, so a call that
 *                     throws leaves it untouched (except when the final
 *                     allocation of the result array itself fails).
 * debug_image_path:   when not NULL, the index-colour drawing is written to
 *                     this file (format from the extension, via OpenCV):
 *                     segment i in red = i & 255, green = (i >> 8) & 255,
 *                     blue = (i >> 16) & 255, on white. A write that OpenCV
 *                     reports as failed is ignored; an extension OpenCV has
 *                     no writer for throws cv::Exception.
 *
 * Returns a non-NULL pointer, also for an empty result (zero records),
 * which must still be passed to free_lines.
 *
 * Refused input, before anything is allocated or drawn:
 *   std::invalid_argument  a coordinate is NaN or infinite, or lines or
 *                          out_count is NULL where a pointer is needed;
 *   std::out_of_range      a coordinate's truncation toward zero does not
 *                          fit a 32-bit signed integer;
 *   std::length_error      the coordinates spread so far that the drawing's
 *                          width or height (spread + 4) does not fit a
 *                          32-bit signed integer.
 * Each message names the record and the field, e.g. "lines[17].y2 is NaN".
 *
 * Refused during the repair, when the list outgrows 32-bit counts (input
 * segments plus the pieces splits add), std::length_error with:
 *   "too many segments for the repair index"  the working list reaches
 *                          2147483647 segments, the most the passes' 32-bit
 *                          index can number;
 *   "the repaired list has N segments, more than a 32-bit count can hold"
 *                          the result would not fit *out_count.
 *
 * Memory: the drawing takes width x height x 3 bytes. When that alone is
 * more than the machine's physical memory (sysconf _SC_PHYS_PAGES times
 * _SC_PAGESIZE), the call throws std::bad_alloc before the drawing is
 * allocated or touched, instead of letting the kernel kill the process
 * while it fills pages it overcommitted; its what() gives both sizes. A
 * drawing within physical memory is attempted; when the process may not
 * have that much (ulimit -v), OpenCV's cv::Exception passes
 * through, and std::bad_alloc when any other allocation fails.
 */
LINEREPAIR_API Line2d *process_lines(RepairProcessor *processor,
                                     const Line2d *lines, int32_t line_count,
                                     double distance_threshold,
                                     int32_t *out_count,
                                     const char *debug_image_path);

/*
 * Releases a result of process_lines, exactly once. NULL does nothing.
 * Pass nothing else: the array must not be released with free() or delete.
 */
LINEREPAIR_API void free_lines(Line2d *lines);

#ifdef __cplusplus
}
#endif

#endif /* LINEREPAIR_H */
