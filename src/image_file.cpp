// Checked writing of the debug image for linerepair_repair: the encoder
// of the extension into memory, then one write whose every step is checked.
#include "image_file.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace linerepair {
namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

[[noreturn]] void refuse(const char *path, const std::string &reason) {
    std::string message = "could not write the debug image \"" + std::string(path) + "\"";
    if (!reason.empty()) {
        message += ": " + reason;
    }
    throw ImageNotWritten(message);
}

[[noreturn]] void refuse(const char *path, int error) {
    refuse(path, error != 0 ? std::generic_category().message(error) : std::string());
}

// imencode wants the extension with its dot; a path without one gets the
// empty name, which OpenCV refuses like any unknown extension.
std::string extension_of(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::string();
    }
    return path.substr(dot);
}

}  // namespace

void write_image_checked(const char *path, const cv::Mat &image) {
    const std::string extension = extension_of(path);
    // OpenCV's own text for this case names neither the path nor the
    // extension.
    if (extension.empty()) {
        refuse(path, "the path has no extension to choose an image format by");
    }
    if (!cv::haveImageWriter(path)) {
        refuse(path, "no image writer for the extension \"" + extension + "\"");
    }
    std::vector<uchar> bytes;
    bool encoded = false;
    try {
        encoded = cv::imencode(extension, image, bytes, std::vector<int>());
    } catch (const cv::Exception &e) {
        refuse(path, e.err);
    }
    if (!encoded) {
        refuse(path, 0);
    }
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "wb"));
    if (!file) {
        refuse(path, errno);
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
        refuse(path, errno);
    }
    // A full device often shows only when the buffer is flushed.
    errno = 0;
    const int closed = std::fclose(file.release());
    if (closed != 0) {
        refuse(path, errno);
    }
}

}  // namespace linerepair
