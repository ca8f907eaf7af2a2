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
