// Small helpers shared by the robustness tests: loading .lines files,
// bitwise comparison of records, and calls that report what they threw.
#ifndef LINEREPAIR_ROBUST_SUPPORT_H
#define LINEREPAIR_ROBUST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "linerepair.h"

namespace robust {

inline std::vector<Line2d> load_lines(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::vector<Line2d> lines(bytes.size() / sizeof(Line2d));
    std::memcpy(lines.data(), bytes.data(), lines.size() * sizeof(Line2d));
    return lines;
}

inline std::vector<Line2d> floorplan() {
    return load_lines(LINEREPAIR_DATA_DIR "/raster_floorplan_house_lsd.lines");
}

inline bool same_bits(const std::vector<Line2d> &a, const std::vector<Line2d> &b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Line2d)) == 0);
}

// Runs one call and copies the result out, so the array is released even
// when a check fails.
inline std::vector<Line2d> repair(RepairProcessor *processor, const Line2d *lines,
                                  std::int32_t count, double threshold,
                                  const char *debug_image_path = nullptr) {
    std::int32_t out_count = -1;
    Line2d *result = process_lines(processor, lines, count, threshold, &out_count,
                                   debug_image_path);
    std::vector<Line2d> copy(result, result + out_count);
    free_lines(result);
    return copy;
}

inline std::vector<Line2d> repair(const std::vector<Line2d> &lines, double threshold,
                                  const char *debug_image_path = nullptr) {
    return repair(nullptr, lines.data(), static_cast<std::int32_t>(lines.size()), threshold,
                  debug_image_path);
}

}  // namespace robust

#endif
