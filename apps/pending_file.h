// An output file written atomically: everything goes to a temporary file
// beside the target, renamed over the target only once it is complete, so
// a failed run never leaves a truncated output behind.
#ifndef LINEREPAIR_APPS_PENDING_FILE_H
#define LINEREPAIR_APPS_PENDING_FILE_H

#include <string>

namespace linerepair_cli {

class PendingFile {
public:
    // Creates the temporary file (same directory, same extension, so that
    // writers choosing the format by extension still work).
    explicit PendingFile(std::string target);
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    // Removes the temporary file unless commit() succeeded. A target that
    // exists and is no regular file (a device, a pipe) is written in place.
    ~PendingFile();

    const std::string &temp_path() const { return temp_; }
    const std::string &target() const { return target_; }
    bool writes_in_place() const { return temp_ == target_; }

    // Renames the temporary file over the target; throws std::runtime_error.
    void commit();

private:
    std::string target_;
    std::string rename_target_;
    std::string temp_;
    bool committed_ = false;
};

}  // namespace linerepair_cli

#endif
