// The physical-memory bound on the canvas, checked by render() right
// before the canvas is constructed.
#include "memory_limit.h"

#include <cstdio>

#include <unistd.h>

namespace linerepair {

CanvasTooLarge::CanvasTooLarge(int rows, int cols, std::uint64_t bytes,
                               std::uint64_t physical_bytes) noexcept {
    std::snprintf(message_, sizeof message_,
                  "the drawing would be %d by %d pixels and need %llu bytes, "
                  "more than the %llu bytes of physical memory",
                  cols, rows, static_cast<unsigned long long>(bytes),
                  static_cast<unsigned long long>(physical_bytes));
}

const char *CanvasTooLarge::what() const noexcept {
    return message_;
}

std::uint64_t canvas_bytes(int rows, int cols) noexcept {
    return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 3u;
}

std::uint64_t physical_memory_bytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

void check_canvas_fits_memory(int rows, int cols) {
    const std::uint64_t physical = physical_memory_bytes();
    const std::uint64_t bytes = canvas_bytes(rows, cols);
    if (physical != 0 && bytes > physical) {
        throw CanvasTooLarge(rows, cols, bytes, physical);
    }
}

}  // namespace linerepair
