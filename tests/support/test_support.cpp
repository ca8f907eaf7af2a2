// The shared test helpers that need only the public interface, so black-box
// and white-box test binaries alike can link them.
#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <unistd.h>

#include "raster.h"

namespace test_support {

std::uint64_t env_number(const char *name, std::uint64_t fallback) {
    const char *text = std::getenv(name);
    // Parsing stops at the first character that is not a digit, so "12abc" gives 12, and set text
    // with no number in it gives 0 rather than fallback.
    return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

std::vector<Line2d> read_lines_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<Line2d> lines;
    Line2d record;
    // A short read sets the stream's fail state, so the loop ends before push_back sees a
    // half-filled record: a 70-byte file yields two records and drops the last 6 bytes.
    while (in.read(reinterpret_cast<char *>(&record), sizeof record)) {
        lines.push_back(record);
    }
    return lines;
}

std::string data_file(const std::string &name) {
    return std::string(LINEREPAIR_DATA_DIR) + "/" + name;
}

std::vector<Line2d> floor_plan() {
    return read_lines_file(data_file("raster_floorplan_house_lsd.lines"));
}

std::vector<Line2d> repair(RepairProcessor *processor, const Line2d *lines, std::int32_t count,
                           double threshold, const char *debug_image_path) {
    std::int32_t out_count = -1;
    Line2d *result = process_lines(processor, lines, count, threshold, &out_count, debug_image_path);
    // The array belongs to the library, so the copy must be finished before free_lines ends its
    // life.
    std::vector<Line2d> copy(result, result + out_count);
    free_lines(result);
    return copy;
}

std::vector<Line2d> repair(const std::vector<Line2d> &lines, double threshold,
                           const char *debug_image_path) {
    RepairProcessor *processor = create_repair_processor();
    std::vector<Line2d> copy;
    // The handle is a raw pointer that nothing else releases, so both the throwing and the normal
    // way out must destroy it, once each.
    try {
        copy = repair(processor, lines.data(), static_cast<std::int32_t>(lines.size()), threshold,
                      debug_image_path);
    } catch (...) {
        destroy_repair_processor(processor);
        throw;
    }
    destroy_repair_processor(processor);
    return copy;
}

namespace {

// memcmp must not see the null data() of an empty vector.
template <typename T>
bool same_bytes(const std::vector<T> &a, const std::vector<T> &b) {
    // The sizes are compared first because memcmp reads a.size() elements from both arrays; two
    // empty lists are equal without a call.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace

bool same_bits(const std::vector<Line2d> &a, const std::vector<Line2d> &b) {
    return same_bytes(a, b);
}

bool same_bits(const std::vector<linerepair::Segment> &a, const std::vector<linerepair::Segment> &b) {
    return same_bytes(a, b);
}

TempDir::TempDir() {
    std::random_device seed;
    // The process id and a random number keep test binaries that run at the same time out of each
    // other's directories.
    path_ = std::filesystem::temp_directory_path() /
            ("linerepair-test-" + std::to_string(getpid()) + "-" + std::to_string(seed()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    // The overload taking an error_code reports a failed removal without throwing; an exception
    // leaving a destructor would end the test binary.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

cv::Mat debug_image(const std::vector<Line2d> &lines) {
    TempDir dir;
    const std::string path = dir.file("debug.png");
    repair(lines, 0.0, path.c_str());
    // The pixels are decoded into memory before dir goes out of scope and deletes the PNG. An
    // unreadable file gives an empty Mat.
    return cv::imread(path, cv::IMREAD_UNCHANGED);
}

std::string canvas_to_text(const cv::Mat &image) {
    std::string text;
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) {
            // The image must have three 8-bit channels, since at<cv::Vec3b> does not convert.
            const cv::Vec3b px = image.at<cv::Vec3b>(r, c);
            if (px == cv::Vec3b(255, 255, 255)) {
                text += '.';
            } else {
                // Keys 3 and 13 both print as '3', so the text tells at most ten segments apart.
                text += static_cast<char>('0' + linerepair::color_key_of_pixel(px) % 10);
            }
        }
        text += '\n';
    }
    return text;
}

std::vector<linerepair::Segment> to_segments(const std::vector<Line2d> &lines) {
    std::vector<linerepair::Segment> segments;
    segments.reserve(lines.size());
    for (const Line2d &l : lines) {
        segments.push_back({{l.x1, l.y1}, {l.x2, l.y2}});
    }
    return segments;
}

std::vector<Line2d> to_lines(const std::vector<linerepair::Segment> &segments) {
    std::vector<Line2d> lines;
    lines.reserve(segments.size());
    for (const linerepair::Segment &s : segments) {
        lines.push_back({s.first.x, s.first.y, s.second.x, s.second.y});
    }
    return lines;
}

std::string describe(const std::vector<linerepair::Segment> &segments) {
    std::string text;
    char buffer[160];
    for (const linerepair::Segment &s : segments) {
        // A double takes at most 24 characters in this format, so four of them with the
        // punctuation and the terminator need 105 of the 160 bytes.
        std::snprintf(buffer, sizeof buffer, "(%.17g,%.17g)-(%.17g,%.17g) ", s.first.x, s.first.y, s.second.x,
                      s.second.y);
        text += buffer;
    }
    return text;
}

}  // namespace test_support
