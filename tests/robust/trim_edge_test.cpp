// Trimming on the widest and tallest canvases that check_lines lets
// through: the walk overshoot past the last column or row must clamp to
// the canvas, not overflow the cast to int. The canvas is a header over
// untouched no-reserve pages, so nothing near its size is committed.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <sys/mman.h>

#include "raster.h"

namespace {

using linerepair::IntSegment;
using linerepair::Raster;
using linerepair::Segment;

constexpr int largest = 2147483647;

// A canvas whose every pixel reads key 0, so segment 0 owns it all.
class ZeroCanvas {
public:
    ZeroCanvas(int rows, int cols)
        : bytes_(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 3) {
        data_ = mmap(nullptr, bytes_, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (data_ == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        mat_ = cv::Mat(rows, cols, CV_8UC3, data_);
    }
    ~ZeroCanvas() { munmap(data_, bytes_); }
    ZeroCanvas(const ZeroCanvas &) = delete;
    ZeroCanvas &operator=(const ZeroCanvas &) = delete;
    const cv::Mat &mat() const { return mat_; }

private:
    std::size_t bytes_;
    void *data_ = nullptr;
    cv::Mat mat_;
};

struct EdgeCase {
    const char *name;
    int rows;
    int cols;
    std::int32_t min_x;
    std::int32_t min_y;
    IntSegment segment;
    Segment expected;
};

// With min_x = INT32_MIN and max_x = -5 the canvas is 2147483647 columns
// wide; x = -5 sits on column 2147483645, and the 5-pixel overshoot would
// reach 2147483650 before the clamp.
const EdgeCase edge_cases[] = {
    {"RightEdge", 4, largest, INT32_MIN, 0, {{-12, 0}, {-5, 0}}, {{-17, 0}, {-4, 0}}},
    {"RightEdgeReversed", 4, largest, INT32_MIN, 0, {{-5, 0}, {-12, 0}}, {{-4, 0}, {-17, 0}}},
    {"BottomEdge", largest, 4, 0, INT32_MIN, {{0, -12}, {0, -5}}, {{0, -17}, {0, -4}}},
};

TEST(TrimmingAtInt32Edge, OvershootPastLastColumnOrRowClampsToCanvas) {
    for (const EdgeCase &c : edge_cases) {
        SCOPED_TRACE(c.name);
        const ZeroCanvas canvas(c.rows, c.cols);
        const Raster raster{canvas.mat(), c.min_x, c.min_y};
        linerepair::Progress quiet;
        const std::vector<Segment> trimmed = linerepair::trim_visible({c.segment}, raster, quiet);
        ASSERT_EQ(trimmed.size(), 1u);
        EXPECT_EQ(trimmed[0].first.x, c.expected.first.x);
        EXPECT_EQ(trimmed[0].first.y, c.expected.first.y);
        EXPECT_EQ(trimmed[0].second.x, c.expected.second.x);
        EXPECT_EQ(trimmed[0].second.y, c.expected.second.y);
    }
}

}  // namespace
