// Outputs that appear whole or not at all. The unnamed O_TMPFILE file needs
// no cleanup: the kernel drops it when the process ends, however it ends.
// Only where a name is unavoidable (a filesystem without O_TMPFILE, a
// writer that takes a path) a named temporary exists, removed on signals.
#include "pending_file.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace linerepair_cli {

namespace {

std::string with_reason(const std::string &what, int error) {
    return what + ": " + std::strerror(error);
}

// Names the signal handler removes. A fixed table of fixed buffers, since
// the handler may touch neither the heap nor a lock. A name that finds no
// free slot is simply not removed on a signal.
struct CleanupSlot {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 armed
    char path[PATH_MAX];
};
constexpr int cleanup_slot_count = 128;
CleanupSlot cleanup_slots[cleanup_slot_count];

int arm_cleanup(const std::string &path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < cleanup_slot_count; ++i) {
        int expected = 0;
        if (cleanup_slots[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(cleanup_slots[i].path, path.c_str(), path.size() + 1);
            cleanup_slots[i].state.store(2);
            return i;
        }
    }
    return -1;
}

void disarm_cleanup(int &slot) {
    if (slot >= 0) {
        cleanup_slots[slot].state.store(0);
        slot = -1;
    }
}

extern "C" void remove_then_die(int signal_number) {
    for (CleanupSlot &slot : cleanup_slots) {
        if (slot.state.load() == 2) {
            ::unlink(slot.path);
        }
    }
    // SA_RESETHAND restored the default action: this ends the process with
    // the signal, as the caller's shell expects.
    ::raise(signal_number);
}

std::string random_tag() {
    std::random_device entropy;
    char tag[16];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(entropy()));
    return tag;
}

// Links an O_TMPFILE descriptor to a name. The /proc route needs no
// privilege; AT_EMPTY_PATH covers systems without /proc mounted.
int link_descriptor(int fd, const std::string &name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int proc_error = errno;
    if (proc_error == EEXIST) {
        return -1;
    }
    if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) {
        return 0;
    }
    if (errno == EPERM || errno == ENOENT) {
        errno = proc_error;
    }
    return -1;
}

// What a name that is a symbolic link writes to: renaming over the link
// would replace the link, not the file. A dangling link names the file to
// create, as the shell's > creates it; a loop is an error.
std::string through_links(const std::string &target) {
    constexpr int most_links = 40;  // the kernel's own bound on a path
    std::string path = target;
    for (int hops = 0; hops <= most_links; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return path;
        }
        std::string link(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX), '\0');
        const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) {
            throw std::runtime_error(with_reason(target + ": cannot follow the link", errno));
        }
        link.resize(static_cast<std::size_t>(n));
        const std::size_t slash = path.rfind('/');
        path = link.front() == '/' || slash == std::string::npos ? link : path.substr(0, slash + 1) + link;
    }
    throw std::runtime_error(with_reason(target + ": cannot write", ELOOP));
}

}  // namespace

void remove_pending_files_on_signals() {
    struct sigaction action {};
    action.sa_handler = remove_then_die;
    sigemptyset(&action.sa_mask);
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

void remove_pending_files_and_die(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    remove_then_die(signal_number);
    std::_Exit(128 + signal_number);
}

PendingFile::PendingFile(std::string target, Access access) : target_(std::move(target)) {
    const std::string real = through_links(target_);
    struct stat info {};
    if (::stat(real.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) {
            // A device or pipe (/dev/null, /dev/stdout, a FIFO) cannot be
            // replaced by renaming: it is written in place.
            in_place_ = true;
            committed_ = true;
            if (S_ISDIR(info.st_mode)) {
                throw std::runtime_error(with_reason(target_ + ": cannot write", EISDIR));
            }
            if (access == Access::path) {
                temp_ = real;
                return;
            }
            fd_ = ::open(real.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) {
                throw std::runtime_error(with_reason(target_ + ": cannot open for writing", errno));
            }
            return;
        }
        // Renaming over the file needs only the directory's permission, but
        // a user who write-protected a file expects it kept, as cp and the
        // shell's > keep it. The effective IDs decide, as for open().
        if (::faccessat(AT_FDCWD, real.c_str(), W_OK, AT_EACCESS) != 0) {
            throw std::runtime_error(with_reason(target_ + ": cannot write", errno));
        }
        if (info.st_nlink > 1) {
            extra_links_ = static_cast<unsigned long>(info.st_nlink - 1);
        }
    }
    const std::size_t slash = real.rfind('/');
    dir_ = slash == std::string::npos ? std::string() : real.substr(0, slash + 1);
    base_ = real.substr(dir_.size());
    if (access == Access::descriptor) {
        create_anonymous();
    }
    if (fd_ < 0) {
        create_named();
    }
    if (access == Access::path && fd_ >= 0) {
        // The writer opens the name itself.
        ::close(fd_);
        fd_ = -1;
    }
}

void PendingFile::create_anonymous() {
    const std::string dir = dir_.empty() ? std::string(".") : dir_;
    // 0666 lets the umask decide the permissions of a new file, as for any
    // file the user creates; commit() copies those of a file it replaces.
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        anonymous_ = true;
        return;
    }
    // Filesystems without O_TMPFILE say so in one of these ways; they get a
    // named temporary. Any other failure would hit that one just the same.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        throw std::runtime_error(with_reason(target_ + ": cannot create the file", errno));
    }
}

template <typename Make>
void PendingFile::claim_temporary_name(const std::string &ext, const char *failure, Make make) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = dir_ + "." + base_ + "." + random_tag() + ".tmp" + ext;
        slot_ = arm_cleanup(candidate);
        if (make(candidate) == 0) {
            temp_ = std::move(candidate);
            return;
        }
        const int error = errno;
        disarm_cleanup(slot_);
        if (error != EEXIST) {
            throw std::runtime_error(with_reason(target_ + failure, error));
        }
    }
    throw std::runtime_error(target_ + ": cannot find a free temporary name beside it");
}

void PendingFile::create_named() {
    const std::size_t dot = base_.rfind('.');
    // Same extension, so writers that choose the format by it still work.
    const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : base_.substr(dot);
    claim_temporary_name(ext, ": cannot create the file", [this](const std::string &name) {
        fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd_ >= 0 ? 0 : -1;
    });
}

void PendingFile::adopt_written_file() {
    if (in_place_ || anonymous_ || temp_.empty()) {
        return;
    }
    create_anonymous();
    if (fd_ < 0) {
        return;  // no O_TMPFILE here: the name stays until commit()
    }
    const int source = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) {
        throw std::runtime_error(with_reason(target_ + ": cannot read back the written file", errno));
    }
    struct stat info {};
    int error = ::fstat(source, &info) == 0 ? 0 : errno;
    for (off_t left = info.st_size; error == 0 && left > 0;) {
        const ssize_t n = ::copy_file_range(source, nullptr, fd_, nullptr, static_cast<std::size_t>(left), 0);
        if (n <= 0) {
            error = n == 0 ? EIO : errno;
            break;
        }
        left -= n;
    }
    ::close(source);
    if (error != 0) {
        throw std::runtime_error(with_reason(target_ + ": cannot write", error));
    }
    ::unlink(temp_.c_str());
    temp_.clear();
    disarm_cleanup(slot_);
}

PendingFile::~PendingFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!committed_ && !temp_.empty()) {
        ::unlink(temp_.c_str());
    }
    disarm_cleanup(slot_);
}

void PendingFile::commit() {
    if (in_place_) {
        if (fd_ >= 0) {
            const int closed = ::close(fd_);
            fd_ = -1;
            if (closed != 0) {
                throw std::runtime_error(with_reason(target_ + ": cannot write", errno));
            }
        }
        return;
    }
    if (committed_) {
        return;
    }
    const std::string final_name = dir_ + base_;
    struct stat old {};
    const bool replacing = ::stat(final_name.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    if (replacing) {
        // Owner first: changing it clears set-id bits that the mode then
        // restores. Without the privilege to give the file away, the group
        // alone may still be settable; failing both keeps the writer's.
        const auto chown_new = [&](uid_t uid, gid_t gid) {
            return fd_ >= 0 ? ::fchown(fd_, uid, gid) : ::chown(temp_.c_str(), uid, gid);
        };
        if (chown_new(old.st_uid, old.st_gid) != 0) {
            (void)chown_new(static_cast<uid_t>(-1), old.st_gid);
        }
        const mode_t mode = old.st_mode & 07777;
        if ((fd_ >= 0 ? ::fchmod(fd_, mode) : ::chmod(temp_.c_str(), mode)) != 0) {
            throw std::runtime_error(with_reason(target_ + ": cannot copy the permissions", errno));
        }
    }
    if (anonymous_) {
        // A new name can be linked directly: no moment with a second name.
        // Replacing needs a temporary name for the rename; it lives for two
        // system calls and is removed on a catchable signal in between.
        if (!replacing && link_descriptor(fd_, final_name) == 0) {
            committed_ = true;
        } else if (!replacing && errno != EEXIST) {
            throw std::runtime_error(with_reason(target_ + ": cannot put the file in place", errno));
        } else {
            claim_temporary_name(std::string(), ": cannot put the file in place",
                                 [this](const std::string &name) { return link_descriptor(fd_, name); });
        }
    }
    if (!anonymous_ && fd_ >= 0) {
        // A named temporary is closed first, so a late write error keeps the
        // old target.
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) {
            throw std::runtime_error(with_reason(target_ + ": cannot write", errno));
        }
    }
    if (!committed_ && std::rename(temp_.c_str(), final_name.c_str()) != 0) {
        throw std::runtime_error(with_reason(target_ + ": cannot rename the finished file into place", errno));
    }
    committed_ = true;
    disarm_cleanup(slot_);
    if (fd_ >= 0) {
        const int closed = ::close(fd_);
        fd_ = -1;
        if (closed != 0) {
            throw std::runtime_error(with_reason(target_ + ": cannot write", errno));
        }
    }
}

}  // namespace linerepair_cli
