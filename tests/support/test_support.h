// Helpers shared by the tests: calling the library through its C
// interface, comparing results bit for bit, and reading debug images.
#ifndef LINEREPAIR_TEST_SUPPORT_H
#define LINEREPAIR_TEST_SUPPORT_H

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "geometry.h"
#include "linerepair.h"

inline bool operator==(const Line2d &a, const Line2d &b) {
    return std::memcmp(&a, &b, sizeof(Line2d)) == 0;
}

inline std::ostream &operator<<(std::ostream &out, const Line2d &l) {
    char text[160];
    std::snprintf(text, sizeof text, "{%.17g, %.17g, %.17g, %.17g}", l.x1, l.y1, l.x2, l.y2);
    return out << text;
}

namespace test_support {

// process_lines through the C interface, copied into a vector.
std::vector<Line2d> repair(const std::vector<Line2d> &lines, double threshold,
                           const char *debug_image_path = nullptr);

// The whole internal pipeline with an explicit pass bound.
std::vector<Line2d> repair_with_limit(const std::vector<Line2d> &lines, double threshold,
                                      int max_passes, int *passes);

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
// segment index the colour encodes.
std::string canvas_to_text(const cv::Mat &image);

std::vector<Line2d> read_lines_file(const std::string &path);

// Segment lists equal in every bit, and printed with every digit.
bool same_bits(const std::vector<linerepair::Segment> &a, const std::vector<linerepair::Segment> &b);
std::string describe(const std::vector<linerepair::Segment> &segments);

}  // namespace test_support

#endif
