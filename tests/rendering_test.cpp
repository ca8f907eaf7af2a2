// The index-colour drawing, read back from the debug image: canvas size
// and margins, stroke colours, later segments over earlier ones.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "raster.h"
#include "test_support.h"

namespace {

using test_support::debug_image;

// imread gives channel 0 as blue, so its bytes equal the canvas bytes:
// (index >> 16, index >> 8, index) with the index's low byte as red.
cv::Vec3b colour_of(int index) {
    return {static_cast<uchar>((index >> 16) & 255), static_cast<uchar>((index >> 8) & 255),
            static_cast<uchar>(index & 255)};
}

const cv::Vec3b white(255, 255, 255);

struct CanvasCase {
    const char *name;
    Line2d line;
    int rows;
    int cols;
    cv::Point from;  // raster endpoints, both painted with index 0
    cv::Point to;
};

TEST(Rendering, CanvasSpansTheBoxWithItsMargins) {
    const CanvasCase cases[] = {
        {"truncation toward zero", {0.9, -0.9, 10.5, 3.2}, 7, 14, {2, 2}, {12, 5}},
        {"negative minimum", {-3.7, -1.2, 4.0, 2.0}, 7, 11, {2, 2}, {9, 5}},
        {"single point", {3.5, 3.5, 3.9, 3.1}, 4, 4, {2, 2}, {2, 2}},
        {"far from the origin", {100000, -70000, 100003, -70000}, 4, 7, {2, 2}, {5, 2}},
    };
    for (const CanvasCase &c : cases) {
        const cv::Mat image = debug_image({c.line});
        ASSERT_EQ(image.type(), CV_8UC3) << c.name;
        EXPECT_EQ(image.rows, c.rows) << c.name;
        EXPECT_EQ(image.cols, c.cols) << c.name;
        EXPECT_EQ(image.at<cv::Vec3b>(c.from), colour_of(0)) << c.name;
        EXPECT_EQ(image.at<cv::Vec3b>(c.to), colour_of(0)) << c.name;
    }
}

TEST(Rendering, StrokesAreThreePixelsWideOnTheShiftedGrid) {
    // Width 3 with round caps that reach two pixels past the ends, drawn
    // two pixels in from the box: guards the thickness, the line type, the
    // zero shift and the +2 offset all at once.
    EXPECT_EQ(test_support::canvas_to_text(debug_image({{0, 2, 6, 2}})),
              "..0000000.\n"
              ".000000000\n"
              "0000000000\n"
              ".000000000\n");
    // The later vertical stroke covers the horizontal one where they cross.
    EXPECT_EQ(test_support::canvas_to_text(debug_image({{0, 2, 4, 2}, {2, 0, 2, 4}})),
              "....1...\n"
              "...111..\n"
              "..11111.\n"
              ".0111110\n"
              "00111110\n"
              ".0111110\n"
              "..11111.\n"
              "...111..\n");
}

TEST(Rendering, LaterSegmentsPaintOverEarlierOnes) {
    const cv::Mat image = debug_image({{0, 5, 10, 5}, {5, 0, 5, 10}});
    EXPECT_EQ(image.at<cv::Vec3b>(7, 7), colour_of(1));   // the crossing
    EXPECT_EQ(image.at<cv::Vec3b>(7, 3), colour_of(0));
    EXPECT_EQ(image.at<cv::Vec3b>(3, 7), colour_of(1));
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), white);
}

TEST(Rendering, IndicesEncodeIntoAllThreeBytes) {
    // One dot per index, far enough apart that no stroke touches another.
    // The raster stage alone: the topology passes have nothing to add here.
    std::vector<Line2d> dots;
    const int count = 65537;
    for (int i = 0; i < count; ++i) {
        const double x = (i % 400) * 5;
        const double y = (i / 400) * 5;
        dots.push_back({x, y, x, y});
    }
    const linerepair::IntBox box = linerepair::check_lines(dots.data(), count);
    linerepair::Progress quiet;
    const linerepair::Raster raster =
        linerepair::render(linerepair::truncate_lines(dots.data(), count), box, nullptr, quiet);
    for (int index : {0, 1, 255, 256, 257, 65535, 65536}) {
        const cv::Point pixel((index % 400) * 5 + 2, (index / 400) * 5 + 2);
        EXPECT_EQ(raster.canvas.at<cv::Vec3b>(pixel), colour_of(index)) << index;
    }
}

TEST(Rendering, DebugImageCarriesTheLowByteInRed) {
    std::vector<Line2d> dots;
    for (int i = 0; i < 258; ++i) {
        dots.push_back({i * 5.0, 0, i * 5.0, 0});
    }
    const cv::Mat image = debug_image(dots);  // BGR, as OpenCV reads it
    EXPECT_EQ(image.at<cv::Vec3b>(2, 2 + 5 * 1), cv::Vec3b(0, 0, 1));
    EXPECT_EQ(image.at<cv::Vec3b>(2, 2 + 5 * 257), cv::Vec3b(0, 1, 1));
}

TEST(Rendering, DebugImageShowsEverySegmentBeforeTrimming) {
    // The first segment is drawn over completely and is gone from the
    // result, but the debug image is written before trimming.
    const std::vector<Line2d> lines = {{0, 0, 10, 0}, {10, 0, 0, 0}};
    test_support::TempDir dir;
    const std::string path = dir.file("d.png");
    EXPECT_EQ(test_support::repair(lines, 0.0, path.c_str()).size(), 1u);
    const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
    EXPECT_EQ(image.at<cv::Vec3b>(2, 5), colour_of(1));
}

// Beyond 2^24 segments indices share colours; the later index owns the key,
// and the white background names index 16777215 once the list reaches it.
TEST(Rendering, ColorKeyNamesLastIndexWithThoseBits) {
    using linerepair::ColorKey;
    constexpr std::int64_t wrap = std::int64_t{1} << 24;
    const std::int64_t counts[] = {1, 5, wrap - 1, wrap, wrap + 1, wrap + 7, 2 * wrap + 3};
    const ColorKey keys[] = {0, 4, 6, 0xFFFFFE, 0xFFFFFF};
    for (const std::int64_t n : counts) {
        for (const ColorKey key : keys) {
            std::int64_t expected = -1;
            for (std::int64_t i = key; i < n; i += wrap) {
                expected = i;
            }
            EXPECT_EQ(linerepair::index_of_color_key(key, static_cast<std::size_t>(n)), expected)
                << "n " << n << " key " << key;
        }
    }
}

}  // namespace
