// Internals of the status interface (linerepair_repair and its options):
// the exception-to-status mapping and the reading of options by size,
// split out so tests can drive them directly.
#ifndef LINEREPAIR_STATUS_API_H
#define LINEREPAIR_STATUS_API_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>

#include "linerepair.h"

namespace linerepair {

// The status of a failure and its message, copied into message[0 ..
// size - 1], cut to fit and always zero-terminated. Never throws.
linerepair_status status_of(const std::exception_ptr &failure, char *message,
                            std::size_t size) noexcept;

// linerepair_repair with the work between two progress calls as a
// parameter; the C function passes 50 ms.
linerepair_status repair_with_status(const Line2d *lines, std::int32_t line_count,
                                     const linerepair_options *options,
                                     linerepair_result *result,
                                     std::chrono::steady_clock::duration report_interval) noexcept;

// The options as the library uses them: the defaults, overwritten by each
// field that the caller's struct_size covers completely.
linerepair_options read_options(const linerepair_options &given) noexcept;

}  // namespace linerepair

#endif
