// Implementation of the shared test helpers.
#include "test_support.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include "repair.h"

namespace test_support {

std::vector<Line2d> repair(const std::vector<Line2d> &lines, double threshold,
                           const char *debug_image_path) {
    RepairProcessor *processor = create_repair_processor();
    std::int32_t count = -1;
    Line2d *result = process_lines(processor, lines.data(), static_cast<std::int32_t>(lines.size()),
                                   threshold, &count, debug_image_path);
    destroy_repair_processor(processor);
    std::vector<Line2d> out(result, result + count);
    free_lines(result);
    return out;
}

std::vector<Line2d> repair_with_limit(const std::vector<Line2d> &lines, double threshold,
                                      int max_passes, int *passes) {
    std::int32_t count = -1;
    linerepair::PipelineStats stats;
    Line2d *result = linerepair::run_pipeline(lines.data(), static_cast<std::int32_t>(lines.size()),
                                              threshold, &count, nullptr, max_passes, &stats);
    std::vector<Line2d> out(result, result + count);
    free_lines(result);
    if (passes != nullptr) {
        *passes = stats.passes;
    }
    return out;
}

TempDir::TempDir() {
    std::random_device seed;
    path_ = std::filesystem::temp_directory_path() /
            ("linerepair-test-" + std::to_string(getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

cv::Mat debug_image(const std::vector<Line2d> &lines) {
    TempDir dir;
    const std::string path = dir.file("debug.png");
    repair(lines, 0.0, path.c_str());
    return cv::imread(path, cv::IMREAD_UNCHANGED);
}

std::string canvas_to_text(const cv::Mat &image) {
    std::string text;
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) {
            const cv::Vec3b px = image.at<cv::Vec3b>(r, c);
            if (px == cv::Vec3b(255, 255, 255)) {
                text += '.';
            } else {
                const int index = px[0] << 16 | px[1] << 8 | px[2];
                text += static_cast<char>('0' + index % 10);
            }
        }
        text += '\n';
    }
    return text;
}

std::vector<Line2d> read_lines_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<Line2d> lines;
    Line2d record;
    while (in.read(reinterpret_cast<char *>(&record), sizeof record)) {
        lines.push_back(record);
    }
    return lines;
}

bool same_bits(const std::vector<linerepair::Segment> &a, const std::vector<linerepair::Segment> &b) {
    // memcmp must not see the null data() of an empty vector.
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(linerepair::Segment)) == 0);
}

std::string describe(const std::vector<linerepair::Segment> &segments) {
    std::string text;
    char buffer[160];
    for (const linerepair::Segment &s : segments) {
        std::snprintf(buffer, sizeof buffer, "(%.17g,%.17g)-(%.17g,%.17g) ", s.first.x, s.first.y, s.second.x,
                      s.second.y);
        text += buffer;
    }
    return text;
}

}  // namespace test_support
