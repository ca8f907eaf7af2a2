// An output file that appears complete or not at all. The content goes to
// an unnamed file (O_TMPFILE) in the target's directory, which is linked
// into place only by commit(); a run that dies before leaves nothing.
#ifndef LINEREPAIR_APPS_PENDING_FILE_H
#define LINEREPAIR_APPS_PENDING_FILE_H

#include <string>

namespace linerepair_cli {

class PendingFile {
public:
    // How the content will be written: through fd(), or by a writer that
    // only takes a path (the library's debug image), which needs a name
    // with the target's extension.
    enum class Access { descriptor, path };

    // Throws std::runtime_error with the system's reason when the file
    // cannot be created, or when the target exists and the process may not
    // write it. A target that exists and is no regular file (a device, a
    // pipe) is written in place, and commit() has nothing to do.
    PendingFile(std::string target, Access access);
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~PendingFile();

    const std::string &target() const { return target_; }
    // Valid for Access::descriptor.
    int fd() const { return fd_; }
    // For Access::path: the name to hand to the writer.
    const std::string &temp_path() const { return temp_; }
    bool writes_in_place() const { return in_place_; }
    // The other names of the target when it has hard links; replacing the
    // file leaves them with the old content.
    unsigned long extra_links() const { return extra_links_; }

    // For Access::path, once the writer is done: moves the content into an
    // unnamed file and removes the name, so that from here on even SIGKILL
    // leaves nothing behind. Throws std::runtime_error.
    void adopt_written_file();

    // Gives the new file the target's permission bits (and owner, where the
    // process may set it) and puts it in place. Throws std::runtime_error.
    void commit();

private:
    void create_anonymous();
    void create_named();
    // Tries random temporary names NAME.XXXXXXXX.tmpEXT beside the target
    // until make(name) claims one (0, or -1 with errno); the name is armed
    // for removal on signals and kept in temp_. failure heads the message
    // of any error but a taken name.
    template <typename Make>
    void claim_temporary_name(const std::string &ext, const char *failure, Make make);

    std::string target_;
    std::string dir_;       // with a trailing slash, or empty
    std::string base_;      // the file name the rename gives
    std::string temp_;      // a named temporary, when there is one
    int fd_ = -1;
    int slot_ = -1;         // the signal-cleanup slot of temp_
    bool anonymous_ = false;
    bool in_place_ = false;
    bool committed_ = false;
    unsigned long extra_links_ = 0;
};

// Installs the SIGINT/SIGTERM/SIGHUP handler that removes the named
// temporary files still pending before the process ends by the signal.
void remove_pending_files_on_signals();

// Removes the named temporary files still pending and ends the process by
// signal_number with its default action, as if it had arrived unhandled:
// for SIGPIPE, which the tool ignores so as to clean up first.
[[noreturn]] void remove_pending_files_and_die(int signal_number);

}  // namespace linerepair_cli

#endif
