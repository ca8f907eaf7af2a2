// Helpers shared by every test binary and the benchmark: the bundled .lines
// files, calls through the C interface, bitwise comparison, debug images
// read back, and the stages' segment lists for white-box tests. Each binary
// links the shared library (black box) or the static archive (white box).
#ifndef LINEREPAIR_TEST_SUPPORT_H
#define LINEREPAIR_TEST_SUPPORT_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "geometry.h"
#include "linerepair.h"

#ifndef LINEREPAIR_DATA_DIR
#error "LINEREPAIR_DATA_DIR must name the bundled data directory"
#endif

inline bool operator==(const Line2d &a, const Line2d &b) {
    return std::memcmp(&a, &b, sizeof(Line2d)) == 0;
}

inline std::ostream &operator<<(std::ostream &out, const Line2d &l) {
    char text[160];
    std::snprintf(text, sizeof text, "{%.17g, %.17g, %.17g, %.17g}", l.x1, l.y1, l.x2, l.y2);
    return out << text;
}

namespace test_support {

// A number from the environment, or fallback when it is unset or empty:
// LINEREPAIR_DIFF_CASES and LINEREPAIR_DIFF_SEED turn the seeded random
// tests into a long hunt.
std::uint64_t env_number(const char *name, std::uint64_t fallback);

// Raw 32-byte little-endian Line2d records, no header; a trailing partial
// record is ignored. Throws std::runtime_error when the file cannot be read.
std::vector<Line2d> read_lines_file(const std::string &path);

// A file of the bundled data directory, and its real house plan (956
// segments from OpenCV's line segment detector).
std::string data_file(const std::string &name);
std::vector<Line2d> floor_plan();

// One process_lines call, copied out, so the array is released even when a
// check fails. The second form creates and destroys a handle around it.
std::vector<Line2d> repair(RepairProcessor *processor, const Line2d *lines, std::int32_t count,
                           double threshold, const char *debug_image_path = nullptr);
std::vector<Line2d> repair(const std::vector<Line2d> &lines, double threshold,
                           const char *debug_image_path = nullptr);

// Lists equal in every bit (NaN payloads and the sign of zero included).
bool same_bits(const std::vector<Line2d> &a, const std::vector<Line2d> &b);
bool same_bits(const std::vector<linerepair::Segment> &a, const std::vector<linerepair::Segment> &b);

// A fresh directory under the system temp dir, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return (path_ / name).string(); }
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Renders the drawing of process_lines (written as PNG) and reads it back.
cv::Mat debug_image(const std::vector<Line2d> &lines);

// One character per pixel: '.' for white, otherwise the low digit of the
// segment index the colour key encodes.
std::string canvas_to_text(const cv::Mat &image);

// White-box helpers on the stages' own lists. Segment and Line2d share one
// layout, so the conversions are exact.
std::vector<linerepair::Segment> to_segments(const std::vector<Line2d> &lines);
std::vector<Line2d> to_lines(const std::vector<linerepair::Segment> &segments);
// Every double printed with all its digits, for failure messages.
std::string describe(const std::vector<linerepair::Segment> &segments);

// The whole internal pipeline with an explicit pass bound; needs the
// static archive.
std::vector<Line2d> repair_with_limit(const std::vector<Line2d> &lines, double threshold,
                                      int max_passes, int *passes);

}  // namespace test_support

#endif
