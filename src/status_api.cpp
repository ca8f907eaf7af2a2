// The status interface: linerepair_repair runs the same pipeline as
// process_lines, catches every exception and turns it into a status and a
// message, and hands out sources and statistics beside the segments.
#include "status_api.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "image_file.h"
#include "parallel.h"
#include "progress.h"
#include "repair.h"

namespace linerepair {
namespace {

// Only linerepair_options_init reads this, so a caller whose struct_size stops short of
// distance_threshold gets 3.0 through read_options as well.
constexpr double default_threshold = 3.0;
constexpr auto progress_interval = std::chrono::milliseconds(50);

// Trims trailing newlines and spaces first and cuts to the buffer second, so the trimmed
// characters take no room from the text. With size 5, "options\n" has length 8, is trimmed to 7,
// then cut to 4, giving "opti" and the terminator. Text must be non-null and zero-terminated.
void copy_message(const char *text, char *message, std::size_t size) noexcept {
    // With no room even for the terminator nothing is written; without this test size - 1 below
    // would wrap around to a huge value.
    if (size == 0) {
        return;
    }
    std::size_t n = std::strlen(text);
    // OpenCV ends its messages with a newline, which reads badly inside
    // the caller's own line.
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ')) {
        --n;
    }
    if (n > size - 1) {
        n = size - 1;
    }
    std::memcpy(message, text, n);
    message[n] = '\0';
}

linerepair_status report(linerepair_status status, const std::exception &e, char *message,
                         std::size_t size) noexcept {
    copy_message(e.what(), message, size);
    return status;
}

// Every field of a result, as a failed call leaves it.
void clear_result(linerepair_result *result) noexcept {
    result->lines = nullptr;
    result->count = 0;
    result->sources = nullptr;
    result->passes = 0;
    result->converged = 0;
    result->hidden = 0;
    result->added = 0;
    result->message[0] = '\0';
}

// Copies one field only when the caller's struct_size reaches past its last byte, and tests that
// before touching the field, so memory beyond a shorter, older struct is not read. An 8-byte field
// at offset 8 needs a struct_size of at least 16; with 12 it keeps the default already in out.
template <typename Field>
void read_field(const linerepair_options &given, Field linerepair_options::*member,
                std::size_t offset, linerepair_options &out) noexcept {
    if (given.struct_size >= offset + sizeof(Field)) {
        out.*member = given.*member;
    }
}

// Owns the arrays until the call can no longer fail: an exception on the way, or a null result,
// frees them here. They come from new[], as the delete[] in linerepair_result_free requires.
struct ResultArrays {
    std::unique_ptr<Line2d[]> lines;
    std::unique_ptr<std::int32_t[]> sources;
};

}  // namespace

// Rethrows the stored exception to sort it by type, so failure must hold one. Handlers are tried
// from top to bottom: the specific types have to stay above std::exception, which would otherwise
// take them and report an internal error.
linerepair_status status_of(const std::exception_ptr &failure, char *message,
                            std::size_t size) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled &e) {
        return report(LINEREPAIR_CANCELLED, e, message, size);
    } catch (const std::invalid_argument &e) {
        return report(LINEREPAIR_INVALID_ARGUMENT, e, message, size);
    } catch (const std::out_of_range &e) {
        return report(LINEREPAIR_OUT_OF_RANGE, e, message, size);
    } catch (const std::length_error &e) {
        return report(LINEREPAIR_TOO_LARGE, e, message, size);
    } catch (const std::bad_alloc &e) {
        return report(LINEREPAIR_OUT_OF_MEMORY, e, message, size);
    } catch (const ImageNotWritten &e) {
        return report(LINEREPAIR_IMAGE_ERROR, e, message, size);
    } catch (const cv::Exception &e) {
        return report(LINEREPAIR_IMAGE_ERROR, e, message, size);
    } catch (const std::exception &e) {
        return report(LINEREPAIR_INTERNAL_ERROR, e, message, size);
    } catch (...) {
        copy_message("an exception of unknown type", message, size);
        return LINEREPAIR_INTERNAL_ERROR;
    }
}

// Starts from the full defaults and lays the caller's fields over them one by one. struct_size
// itself is not copied, so the returned value carries the library's own size. A new option needs a
// read_field line here, or the caller's value is ignored.
linerepair_options read_options(const linerepair_options &given) noexcept {
    linerepair_options out;
    linerepair_options_init(&out);
    read_field(given, &linerepair_options::distance_threshold,
               offsetof(linerepair_options, distance_threshold), out);
    read_field(given, &linerepair_options::max_passes, offsetof(linerepair_options, max_passes), out);
    read_field(given, &linerepair_options::debug_image_path,
               offsetof(linerepair_options, debug_image_path), out);
    read_field(given, &linerepair_options::want_sources, offsetof(linerepair_options, want_sources),
               out);
    read_field(given, &linerepair_options::drop_points, offsetof(linerepair_options, drop_points),
               out);
    read_field(given, &linerepair_options::progress, offsetof(linerepair_options, progress), out);
    read_field(given, &linerepair_options::progress_user,
               offsetof(linerepair_options, progress_user), out);
    read_field(given, &linerepair_options::threads, offsetof(linerepair_options, threads), out);
    read_field(given, &linerepair_options::topology_only,
               offsetof(linerepair_options, topology_only), out);
    return out;
}

linerepair_status repair_with_status(const Line2d *lines, std::int32_t line_count,
                                     const linerepair_options *options,
                                     linerepair_result *result,
                                     std::chrono::steady_clock::duration report_interval) noexcept {
    // Has the size of result->message, so sizeof scratch is the right limit whichever of the two
    // buffers message points to.
    char scratch[sizeof result->message];
    char *const message = result != nullptr ? result->message : scratch;
    // Comes before the first check, so each failure return leaves null arrays and zero counts
    // beside its message.
    if (result != nullptr) {
        clear_result(result);
    }
    if (options == nullptr) {
        copy_message("options is null", message, sizeof scratch);
        return LINEREPAIR_INVALID_ARGUMENT;
    }
    try {
        const linerepair_options o = read_options(*options);
        // Rejected before any progress object exists, so a bad thread count fails without starting
        // one.
        if (o.threads < 0) {
            throw std::invalid_argument(
                "options.threads is " + std::to_string(o.threads) +
                ": give 1 for the caller's thread only, 0 for one thread per core, or n > 1 for at most n threads");
        }
        // Declared inside the try block and outliving the repair, because trace keeps only a raw
        // pointer to it; that pointer stays null when the caller gave no callback.
        std::unique_ptr<Progress> progress;
        if (o.progress != nullptr) {
            progress = std::make_unique<Progress>(o.progress, o.progress_user, report_interval);
            progress->start();
        }
        TraceOptions trace;
        trace.progress = progress.get();
        trace.want_sources = o.want_sources != 0;
        trace.drop_points = o.drop_points != 0;
        trace.checked_debug_image = true;
        trace.topology_only = o.topology_only != 0;
        trace.parallel.threads = resolve_thread_count(o.threads);
        const Traced traced = repair_traced(lines, line_count, o.distance_threshold,
                                            o.debug_image_path, o.max_passes, trace);
        // The count before dropping points bounds added, so it must fit
        // as well.
        (void)result_count(traced.count_before_drop);
        const std::int32_t n = result_count(traced.segments.size());
        ResultArrays arrays;
        arrays.lines.reset(new Line2d[static_cast<std::size_t>(n)]);
        copy_to_records(traced.segments, arrays.lines.get());
        if (trace.want_sources) {
            arrays.sources.reset(new std::int32_t[static_cast<std::size_t>(n)]);
            std::copy(traced.sources.begin(), traced.sources.end(), arrays.sources.get());
        }
        // Runs while arrays still owns the memory: should it throw, the arrays are freed and the
        // result stays cleared.
        if (progress) {
            progress->finish();
        }
        // Nothing from here on throws, so the result is filled completely or not at all. release()
        // passes ownership to the caller; sources stays null unless it was requested.
        if (result != nullptr) {
            result->lines = arrays.lines.release();
            result->sources = arrays.sources.release();
            result->count = n;
            result->passes = traced.stats.passes;
            result->converged = traced.stats.converged ? 1 : 0;
            // Both differences are below the input count or the count
            // before dropping points, so they fit int32.
            result->hidden = static_cast<std::int32_t>(traced.input_count - traced.trimmed_count);
            // With 10 input segments, 8 after trimming and 11 before points are dropped, hidden is
            // 2 and added is 3. Dropped points lower count but not added.
            result->added =
                static_cast<std::int32_t>(traced.count_before_drop - traced.trimmed_count);
        }
        return LINEREPAIR_OK;
    } catch (...) {
        // No exception may leave this noexcept function, which would end the program; the handler
        // turns whatever was thrown into a status.
        return status_of(std::current_exception(), message, sizeof scratch);
    }
}

}  // namespace linerepair

extern "C" {

void linerepair_options_init(linerepair_options *options) {
    if (options == nullptr) {
        return;
    }
    // Zeroing turns off each option not set below: no debug image path, no progress callback, no
    // sources, no dropping of points.
    std::memset(options, 0, sizeof *options);
    options->struct_size = sizeof *options;
    options->distance_threshold = linerepair::default_threshold;
    options->max_passes = LINEREPAIR_MAX_PASSES;
    options->threads = 1;
}

linerepair_status linerepair_repair(const Line2d *lines, int32_t line_count,
                                    const linerepair_options *options,
                                    linerepair_result *result) {
    return linerepair::repair_with_status(lines, line_count, options, result,
                                          linerepair::progress_interval);
}

const char *linerepair_version(void) {
    return LINEREPAIR_VERSION_STRING;
}

// Clears the pointers after freeing, so a second call on the same result deletes null and does
// nothing. The message and the pass statistics remain readable.
void linerepair_result_free(linerepair_result *result) {
    if (result == nullptr) {
        return;
    }
    delete[] result->lines;
    delete[] result->sources;
    result->lines = nullptr;
    result->sources = nullptr;
    result->count = 0;
}

}  // extern "C"
