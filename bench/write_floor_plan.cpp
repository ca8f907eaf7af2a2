// Writes the benchmarks' synthetic floor plan as raw Line2d records, so the
// command-line tool can be timed on the same workloads:
//   write_floor_plan COUNT FILE [SEED]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "floor_plan.h"

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: write_floor_plan COUNT FILE [SEED]\n");
        return 2;
    }
    char *end = nullptr;
    const unsigned long long count = std::strtoull(argv[1], &end, 10);
    if (*argv[1] == '\0' || *end != '\0' || count == 0 || count > 100000000ULL) {
        std::fprintf(stderr, "write_floor_plan: COUNT must be a whole number from 1 to 100000000\n");
        return 2;
    }
    const unsigned long long seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 1;
    const auto lines = linerepair::bench::floor_plan(count, seed);
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "write_floor_plan: %s: %s\n", argv[2], std::strerror(errno));
        return 1;
    }
    // Line2d is four doubles without padding; this machine's doubles are
    // little-endian, as the format asks.
    const bool written = std::fwrite(lines.data(), sizeof(Line2d), lines.size(), out) == lines.size();
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "write_floor_plan: %s: write failed\n", argv[2]);
        return 1;
    }
    return 0;
}
