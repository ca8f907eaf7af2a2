// The debug image written with every failure reported. cv::imwrite answers
// true when a full device swallows the bytes, so the checked path encodes
// in memory and writes the file itself.
#ifndef LINEREPAIR_IMAGE_FILE_H
#define LINEREPAIR_IMAGE_FILE_H

#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

namespace linerepair {

// A debug image that could not be written; linerepair_repair reports it as
// LINEREPAIR_IMAGE_ERROR.
class ImageNotWritten : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Encodes image in the format of path's extension (cv::Exception when
// OpenCV has none) and writes it to path; throws ImageNotWritten, naming
// the path and the system's reason, when opening, writing or closing fails.
void write_image_checked(const char *path, const cv::Mat &image);

}  // namespace linerepair

#endif
