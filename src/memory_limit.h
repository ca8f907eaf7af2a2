// Refuses a canvas that could never fit in this machine's memory, before
// anything is allocated: with overcommit the kernel would otherwise grant
// the allocation and kill the caller while the canvas is being filled.
#ifndef LINEREPAIR_MEMORY_LIMIT_H
#define LINEREPAIR_MEMORY_LIMIT_H

#include <cstdint>
#include <new>

namespace linerepair {

// std::bad_alloc that says which canvas was refused. The text lives in the
// object, so copying it while it is thrown cannot fail.
class CanvasTooLarge : public std::bad_alloc {
public:
    CanvasTooLarge(int rows, int cols, std::uint64_t bytes,
                   std::uint64_t physical_bytes) noexcept;
    const char *what() const noexcept override;

private:
    char message_[192];
};

// std::bad_alloc with a message of its own, for the other refusals and
// failures of memory below: how much was needed and what for.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(const char *message) noexcept;
    const char *what() const noexcept override;

private:
    char message_[256];
};

// What a call holds for each record, at the least: the caller's input
// record, then the truncated segment beside it while drawing, or, for each
// record the passes work on, its segment, its share of their smallest
// search structures and of the result. Measured with the passes on copies
// of one segment, their cheapest case (distinct segments cost about five
// times more), so that the check below never refuses a call that fits.
constexpr std::uint64_t input_record_bytes = 32;
constexpr std::uint64_t truncated_record_bytes = 16;
constexpr std::uint64_t kept_record_bytes = 72;

// Throws OutOfMemory when input_records records, kept_records of them
// (or pieces) for the passes and, while drawing, truncated_records
// truncated segments need more bytes than the machine has physical memory.
void check_records_fit_memory(std::uint64_t input_records, std::uint64_t truncated_records,
                              std::uint64_t kept_records);

// Throws OutOfMemory saying that the rows x cols drawing could not be
// allocated and how many bytes it needed.
[[noreturn]] void refuse_drawing_allocation(int rows, int cols);

// The bytes of a rows x cols canvas of three 8-bit channels. Exact: rows
// and cols below 2^31 give at most 3 * 2^62, which fits 64 bits.
std::uint64_t canvas_bytes(int rows, int cols) noexcept;

// Installed physical memory in bytes, or 0 when the system does not say.
std::uint64_t physical_memory_bytes() noexcept;

// Throws CanvasTooLarge when the canvas alone needs more bytes than the
// machine has physical memory. Unknown physical memory refuses nothing.
void check_canvas_fits_memory(int rows, int cols);

}  // namespace linerepair

#endif
