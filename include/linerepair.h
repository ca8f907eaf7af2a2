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
 *                          height (spread + 4) does not fit a 32-bit signed
 *                          integer, or its width is more than 715827882
 *                          pixels (a row of three bytes a pixel would pass
 *                          2147483647 bytes, which OpenCV cannot draw).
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
 * Memory: the call needs at least 120 bytes a record (32 for the input
 * records themselves, 16 while drawing, 72 for the passes, as if every
 * record survived trimming), and the drawing width x height x 3 bytes.
 * When either is more than the machine's physical memory (sysconf
 * _SC_PHYS_PAGES times _SC_PAGESIZE), the call throws std::bad_alloc
 * before anything is read or allocated, instead of letting the kernel kill
 * the process while it fills pages it overcommitted; its what() gives the
 * sizes. A call within physical memory is attempted; when the process may
 * not have that much (ulimit -v), std::bad_alloc is thrown where an
 * allocation fails, for the drawing with what() "could not allocate the N
 * bytes that the drawing of W by H pixels needs".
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

/*
 * The status interface: linerepair_repair does what process_lines does,
 * but never lets an exception out, so C callers and foreign-function
 * callers can use it safely. It also reports what the repair did (passes,
 * hidden and added records), which input record every output came from,
 * and it can report progress to a callback that may cancel the call.
 *
 * Memory that crosses this part of the interface:
 *
 *   caller ---- lines, options, *options->debug_image_path ----> library
 *               (read during the call only)
 *   caller <--- result->lines, result->sources ----------------- library
 *               (owned by the caller; release both with one call of
 *                linerepair_result_free, never with free())
 *
 * Like the functions above, these keep no state: any number of threads may
 * call them at once, each with its own options and result.
 */

typedef enum linerepair_status {
    LINEREPAIR_OK = 0,
    LINEREPAIR_INVALID_ARGUMENT = 1, /* non-finite coordinate, NULL where a pointer is needed */
    LINEREPAIR_OUT_OF_RANGE = 2,     /* a truncation outside int32 */
    LINEREPAIR_TOO_LARGE = 3,        /* spread + 4, or the result count, beyond int32 */
    LINEREPAIR_OUT_OF_MEMORY = 4,    /* includes a drawing larger than physical memory */
    LINEREPAIR_IMAGE_ERROR = 5,      /* OpenCV failed on the debug image */
    LINEREPAIR_CANCELLED = 6,        /* the progress callback asked to stop */
    LINEREPAIR_INTERNAL_ERROR = 7
} linerepair_status;

typedef struct linerepair_options {
    uint32_t struct_size;                         /* set by linerepair_options_init */
    double distance_threshold;                    /* default 3 */
    int32_t max_passes;                           /* default LINEREPAIR_MAX_PASSES; < 1 acts as 1 */
    const char *debug_image_path;                 /* default NULL */
    int32_t want_sources;                         /* default 0 */
    int32_t drop_points;                          /* default 0 */
    int (*progress)(double fraction, void *user); /* default NULL; nonzero return cancels */
    void *progress_user;
    int32_t threads;                              /* default 1: the caller's thread only; 0: one per core */
    int32_t topology_only;                        /* default 0; nonzero skips drawing and trimming */
} linerepair_options;

typedef struct linerepair_result {
    Line2d *lines;      /* count records; NULL when the call failed */
    int32_t count;
    int32_t *sources;   /* count input indices when want_sources, else NULL */
    int32_t passes;     /* repair passes run */
    int32_t converged;  /* 1: the last pass changed nothing; 0: max_passes stopped the loop */
    int32_t hidden;     /* input records dropped by the visibility pass */
    int32_t added;      /* records appended by splits */
    char message[256];  /* "" on success, else the reason, e.g. "lines[17].y2 is NaN" */
} linerepair_result;

/*
 * Fills *options with the defaults above and sets struct_size to the size
 * of linerepair_options as this header declares it. Call it first and then
 * set the fields you need: the library reads only the fields that
 * struct_size covers completely and takes the default for the rest, so a
 * program built against this header keeps working with a later library
 * whose options have grown. NULL does nothing. Never fails.
 */
LINEREPAIR_API void linerepair_options_init(linerepair_options *options);

/*
 * Repairs line_count records read from lines, as process_lines does, and
 * fills *result. Returns LINEREPAIR_OK or the status of the failure; no
 * exception ever leaves this function.
 *
 * lines:      line_count records, only read; may be NULL when
 *             line_count <= 0 (0 or a negative count is an empty input).
 * options:    from linerepair_options_init, then adjusted; only read.
 *             With the defaults and the same distance_threshold,
 *             result->lines equals the result of process_lines bit for bit.
 *             debug_image_path: as for process_lines, except that every
 *             failure to write the image is a failure of the call
 *             (LINEREPAIR_IMAGE_ERROR, with a message naming the path): a
 *             missing directory, a full device, an extension OpenCV has no
 *             writer for. An image written before a later failure stays.
 *             want_sources: when nonzero, result->sources[j] is the index
 *             of the input record that output j descends from: a trimmed
 *             record keeps its input index, the piece a split appends takes
 *             the source of the segment it was cut from.
 *             drop_points: when nonzero, records whose two ends are equal
 *             doubles (+0.0 equals -0.0) are removed after the passes,
 *             their sources with them.
 *             threads: 1 runs the call on the caller's thread alone; 0
 *             uses one thread per available core, n > 1 at most n (and
 *             never more than 256). Drawing and trimming share their work
 *             among them, and the topology passes their sorts of the
 *             endpoints (from about 65,000 segments on); the result is the
 *             same, bit for bit, for every count. All threads end before
 *             the call returns, and progress still runs on the caller's
 *             thread. A negative count is LINEREPAIR_INVALID_ARGUMENT.
 *             Drawing in bands maps a view of the drawing's size per
 *             thread (address space, not memory); where the system
 *             refuses the maps, one thread draws.
 *             progress: when not NULL, called on the caller's thread with
 *             progress_user: once with 0 at the start, within long stages
 *             about every 50 ms of work, and once with 1 at the end. The
 *             fraction lies in [0, 1] and never decreases. A nonzero return,
 *             also from the last call, ends the call within about 100 ms of
 *             work with LINEREPAIR_CANCELLED and no result. A C++ exception
 *             thrown by the callback does not leave this function: it ends
 *             the call the same way, with LINEREPAIR_CANCELLED and the
 *             message "the progress callback threw: " and its what() ("an
 *             exception of unknown type" for one not derived from
 *             std::exception), whatever its type; the exception object
 *             itself is lost (linerepair.hpp carries it across).
 *             topology_only: when nonzero, the records are not drawn or
 *             trimmed: the passes run on them as given, for clean vector
 *             input, where the drawing would hide short segments under
 *             later ones and stretch every end by its stroke. Coordinates
 *             of 0 and of magnitudes from 2^-450 to 2^510 (about 3.44e-136
 *             to 3.35e153) are taken, LINEREPAIR_OUT_OF_RANGE for other
 *             finite ones (a squared distance could overflow, or underflow
 *             so that distinct points count as one), hidden is 0, and a
 *             debug_image_path is refused (LINEREPAIR_INVALID_ARGUMENT).
 * result:     written completely by every call: on success lines (never
 *             NULL, also for zero records), count, sources (or NULL),
 *             passes, converged, hidden (input count minus the records the
 *             visibility pass kept), added (the records before drop_points
 *             minus those the visibility pass kept), and an empty message.
 *             On failure lines and sources are NULL, every number is 0, and
 *             message holds the reason, cut to 255 bytes and always
 *             zero-terminated. NULL: the call runs and returns the status
 *             alone. The caller releases a result with
 *             linerepair_result_free, also after a failure (which then
 *             does nothing).
 *
 * Statuses: LINEREPAIR_INVALID_ARGUMENT for a NaN or infinite coordinate,
 * NULL lines with line_count > 0, NULL options and negative threads; LINEREPAIR_OUT_OF_RANGE,
 * LINEREPAIR_TOO_LARGE and LINEREPAIR_OUT_OF_MEMORY where process_lines
 * throws std::out_of_range, std::length_error and std::bad_alloc;
 * LINEREPAIR_IMAGE_ERROR for the debug image and any other failure of
 * OpenCV; LINEREPAIR_CANCELLED; LINEREPAIR_INTERNAL_ERROR for anything
 * else. Nothing the call allocated outlives a failure.
 */
LINEREPAIR_API linerepair_status linerepair_repair(const Line2d *lines, int32_t line_count,
                                                   const linerepair_options *options,
                                                   linerepair_result *result);

/*
 * Releases result->lines and result->sources, sets both to NULL and count
 * to 0; the other fields stay. NULL, a result of a failed call and a
 * result already released are fine. The struct itself belongs to the
 * caller.
 */
LINEREPAIR_API void linerepair_result_free(linerepair_result *result); /* NULL and a freed result are fine */

/*
 * Returns the library's version, "MAJOR.MINOR.PATCH", as a static string
 * that the caller must not free. It may differ from LINEREPAIR_VERSION_STRING
 * when a program runs against another build of the library than the one
 * whose header it was compiled with. Thread-safe; never NULL.
 */
LINEREPAIR_API const char *linerepair_version(void);

#ifdef __cplusplus
}
#endif

#endif /* LINEREPAIR_H */
