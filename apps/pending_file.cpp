// Temporary-file-then-rename output. The temporary name is random and
// created exclusively, so parallel jobs and concurrent runs never share one.
#include "pending_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace linerepair_cli {

namespace {

std::string system_error_text(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

PendingFile::PendingFile(std::string target) : target_(std::move(target)) {
    // A device or pipe (/dev/null, /dev/stdout, a FIFO) cannot be replaced
    // by renaming: it is written in place, and nothing is left to remove.
    struct stat info {};
    if (::stat(target_.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        temp_ = target_;
        committed_ = true;
        return;
    }
    // Renaming over a symbolic link would replace the link, not the file.
    if (::lstat(target_.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (char *resolved = ::realpath(target_.c_str(), nullptr)) {
            rename_target_ = resolved;
            std::free(resolved);
        }
    }
    if (rename_target_.empty()) {
        rename_target_ = target_;
    }
    const std::size_t slash = rename_target_.rfind('/');
    const std::string dir =
        slash == std::string::npos ? std::string() : rename_target_.substr(0, slash + 1);
    const std::string base = rename_target_.substr(dir.size());
    const std::size_t dot = base.rfind('.');
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : base.substr(dot);
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(entropy()));
        std::string candidate = dir + "." + base + "." + tag + ".tmp" + ext;
        // 0666 lets the umask decide the final permissions, as for any
        // file the user creates.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            temp_ = std::move(candidate);
            return;
        }
        if (errno != EEXIST) {
            throw std::runtime_error(system_error_text(target_ + ": cannot create the file"));
        }
    }
    throw std::runtime_error(target_ + ": cannot find a free temporary name beside it");
}

PendingFile::~PendingFile() {
    if (!committed_) {
        ::unlink(temp_.c_str());
    }
}

void PendingFile::commit() {
    if (committed_) {
        return;
    }
    if (std::rename(temp_.c_str(), rename_target_.c_str()) != 0) {
        throw std::runtime_error(system_error_text(target_ + ": cannot rename the finished file into place"));
    }
    committed_ = true;
}

}  // namespace linerepair_cli
