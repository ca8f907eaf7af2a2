// The physical-memory bound on the canvas, checked by render() right
// before the canvas is constructed.
#include "memory_limit.h"

#include <cstdio>

#include <unistd.h>

namespace linerepair {

// Compares the bytes that a canvas or a set of records needs with the machine's physical memory
// and throws a std::bad_alloc subclass when they exceed it. Both checks ask the system for its
// memory size on each call and let the work pass when the answer is 0. The exceptions format their
// text into arrays of their own, so reporting a shortage needs no std::string.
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

OutOfMemory::OutOfMemory(const char *message) noexcept {
    // The "%s" keeps a percent sign in the message from being read as a format; text past 255
    // characters is cut and still terminated.
    std::snprintf(message_, sizeof message_, "%s", message);
}

const char *OutOfMemory::what() const noexcept {
    return message_;
}

// One million records in all three roles need 32 + 16 + 72 = 120 million bytes.
void check_records_fit_memory(std::uint64_t input_records, std::uint64_t truncated_records,
                              std::uint64_t kept_records) {
    const std::uint64_t physical = physical_memory_bytes();
    // Counts are below 2^33 and the sizes below 2^7: no overflow.
    const std::uint64_t bytes = input_records * input_record_bytes +
                                truncated_records * truncated_record_bytes +
                                kept_records * kept_record_bytes;
    static_assert(input_record_bytes == 32 && truncated_record_bytes == 16 &&
                      kept_record_bytes == 72,
                  "the message below spells the sizes out");
    if (physical != 0 && bytes > physical) {
        char message[256];
        std::snprintf(message, sizeof message,
                      "the repair of %llu records needs at least %llu bytes (32 a record for "
                      "the input, 16 a record while drawing, 72 for each of the %llu records "
                      "the passes work on), more than the %llu bytes of physical memory",
                      static_cast<unsigned long long>(input_records),
                      static_cast<unsigned long long>(bytes),
                      static_cast<unsigned long long>(kept_records),
                      static_cast<unsigned long long>(physical));
        // The exception copies the local array, so its text outlives this frame.
        throw OutOfMemory(message);
    }
}

void refuse_drawing_allocation(int rows, int cols) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "could not allocate the %llu bytes that the drawing of %d by %d pixels needs",
                  static_cast<unsigned long long>(canvas_bytes(rows, cols)), cols, rows);
    throw OutOfMemory(message);
}

std::uint64_t canvas_bytes(int rows, int cols) noexcept {
    // Widened before multiplying, since int would overflow: 40000 by 30000 pixels take
    // 3,600,000,000 bytes. Negative sizes would wrap to huge counts, so callers must pass none.
    return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 3u;
}

std::uint64_t physical_memory_bytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    // sysconf answers -1 for a value it cannot give, which the casts below would turn into an
    // enormous size.
    if (pages <= 0 || page_size <= 0) {
        return 0;
    }
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

void check_canvas_fits_memory(int rows, int cols) {
    const std::uint64_t physical = physical_memory_bytes();
    const std::uint64_t bytes = canvas_bytes(rows, cols);
    // A canvas of exactly the physical size still passes.
    if (physical != 0 && bytes > physical) {
        throw CanvasTooLarge(rows, cols, bytes, physical);
    }
}

}  // namespace linerepair
