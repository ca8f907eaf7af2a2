// linerepair: the command-line tool. Reads segments (CSV, raw records, JSON,
// GeoJSON), repairs them with one linerepair_repair call per file, writes
// the result atomically, and optionally a debug image, a preview and counts.
// Exit status: 0 done, 1 a file could not be repaired, 2 usage error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>

#include "linerepair.h"
#include "pending_file.h"
#include "preview.h"
#include "report.h"
#include "segment_io.h"

namespace linerepair_cli {
namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr std::string_view name_placeholder = "{name}";
constexpr const char *standard_input_name = "standard input";
constexpr const char *standard_output_name = "standard output";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::vector<std::string> inputs;
    std::string output;
    std::string out_dir;
    std::string format;
    std::string input_format;
    std::string output_format;
    std::string debug_image;
    std::string preview;
    std::string report;
    double threshold = 3.0;
    int preview_width = 0;
    int jobs = 1;
    bool stats = false;
    bool quiet = false;
    bool verbose = false;
    bool no_output = false;
    bool drop_points = false;
    bool topology_only = false;
};

// One file's work, with every path settled before anything runs.
struct Job {
    std::string input;  // "-" is standard input
    Format input_format = Format::csv;
    std::string output;  // "-" is standard output, empty is none
    Format output_format = Format::csv;
    std::string debug_image;
    std::string preview;
    std::string report;
};

struct Counts {
    std::size_t in = 0;
    std::size_t out = 0;
    long long removed = 0;
    long long added = 0;
    long long dropped = 0;
    int passes = 0;
    bool converged = true;
    double milliseconds = 0.0;
};

std::string reason(int error) {
    return std::strerror(error);
}

bool ends_with(const std::string &s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Serialises messages and the progress bars on stderr: every message gets
// the one "linerepair: " prefix and no raw control byte reaches the
// terminal.
class Console {
public:
    Console(bool quiet, bool terminal) : quiet_(quiet), terminal_(terminal) {}

    void error(const std::string &text) { print("linerepair: " + printable(text, 4096)); }
    void warning(const std::string &text) {
        if (!quiet_) {
            print("linerepair: warning: " + printable(text, 4096));
        }
    }
    // What --verbose adds: a message, with the prefix but not a warning.
    void note(const std::string &text) { print("linerepair: " + printable(text, 4096)); }
    // Report lines (the counts of --stats): data rather than messages.
    void report(const std::string &text) { print(printable(text, 4096)); }

    void start_files(std::size_t total) {
        const std::lock_guard<std::mutex> lock(mutex_);
        files_total_ = total;
        bar_ = terminal_ && !quiet_ && total > 1;
        draw_files();
    }
    void finished_file() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++files_done_;
        clear_bar();
        draw_files();
    }
    // The bar of one long file, fed by the library's progress callback.
    bool wants_fraction() const { return terminal_ && !quiet_ && files_total_ == 1; }
    void fraction(double f, const std::string &name) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const int percent = static_cast<int>(f * 100.0);
        if (percent == last_percent_) {
            return;
        }
        last_percent_ = percent;
        bar_ = true;
        clear_bar();
        const std::size_t filled = static_cast<std::size_t>(percent) * bar_width / 100;
        std::cerr << '[' << std::string(filled, '#') << std::string(bar_width - filled, ' ') << "] "
                  << percent << "% " << printable(name, 60) << std::flush;
    }
    void close() {
        const std::lock_guard<std::mutex> lock(mutex_);
        clear_bar();
        bar_ = false;
        std::cerr.flush();
    }

private:
    static constexpr std::size_t bar_width = 30;

    void print(const std::string &line) {
        const std::lock_guard<std::mutex> lock(mutex_);
        clear_bar();
        std::cerr << line << '\n';
        if (files_total_ > 1) {
            draw_files();
        } else {
            last_percent_ = -1;
        }
    }
    void clear_bar() {
        if (bar_) {
            std::cerr << "\r\033[K";
        }
    }
    void draw_files() {
        if (!bar_ || files_total_ <= 1) {
            return;
        }
        const std::size_t filled = files_done_ * bar_width / files_total_;
        std::cerr << '[' << std::string(filled, '#') << std::string(bar_width - filled, ' ') << "] "
                  << files_done_ << '/' << files_total_ << " files" << std::flush;
    }

    std::mutex mutex_;
    bool quiet_;
    bool terminal_;
    bool bar_ = false;
    std::size_t files_total_ = 0;
    std::size_t files_done_ = 0;
    int last_percent_ = -1;
};

// Writes through a descriptor, naming the file and the system's reason on
// failure ("No space left on device").
class DescriptorSink : public ByteSink {
public:
    DescriptorSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    void put(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::runtime_error(name_ + ": cannot write: " + reason(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string name_;
};

std::string read_all(const std::string &path) {
    const bool standard = path == "-";
    const std::string name = standard ? standard_input_name : path;
    const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw InputError(name + ": cannot open: " + reason(errno));
    }
    std::string bytes;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(info.st_size));
    }
    char buffer[1 << 16];
    int error = 0;
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            bytes.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    if (!standard) {
        ::close(fd);
    }
    if (error != 0) {
        throw InputError(name + ": cannot read: " + reason(error));
    }
    return bytes;
}

// The library names a refused coordinate "lines[17].y2"; the user knows it
// by the file's own terms: "plan.csv:17: field 4 (y2)", and the number as
// they wrote it in place of the library's rendering of it.
std::string in_file_terms(const SegmentList &list, const std::string &message) {
    static constexpr std::string_view reference = "lines[";
    std::string prefix = list.source_name + ": ";
    std::string out;
    std::size_t i = 0;
    while (i < message.size()) {
        const std::size_t at = message.find(reference, i);
        if (at == std::string::npos) {
            out.append(message, i, std::string::npos);
            break;
        }
        std::size_t p = at + reference.size();
        std::size_t index = 0;
        bool digits = false;
        while (p < message.size() && std::isdigit(static_cast<unsigned char>(message[p])) &&
               index < list.lines.size()) {
            index = index * 10 + static_cast<std::size_t>(message[p] - '0');
            digits = true;
            ++p;
        }
        static constexpr std::string_view field_names[4] = {"x1", "y1", "x2", "y2"};
        int field = -1;
        if (digits && index < list.lines.size() && message.compare(p, 2, "].") == 0) {
            for (int f = 0; f < 4; ++f) {
                if (message.compare(p + 2, 2, field_names[f]) == 0) {
                    field = f;
                }
            }
        }
        if (field < 0) {
            out.append(message, i, p - i);
            i = p;
            continue;
        }
        out.append(message, i, at - i);
        if (at == 0 && list.format == Format::csv) {
            // Compiler style, so that editors jump to the line.
            prefix = list.describe_record(index) + ": ";
            out += "field " + std::to_string(field + 1) + " (" + message.substr(p + 2, 2) + ")";
        } else {
            out += list.describe_field(index, field);
        }
        i = p + 4;
        if (message.compare(i, 3, " = ") == 0) {
            std::size_t end = message.find(' ', i + 3);
            end = end == std::string::npos ? message.size() : end;
            out += " = " + list.written_value(index, field);
            i = end;
        }
    }
    return prefix + out;
}

struct ProgressTarget {
    Console *console;
    const std::string *name;
};

extern "C" int show_progress(double fraction, void *user) {
    const auto *target = static_cast<const ProgressTarget *>(user);
    target->console->fraction(fraction, *target->name);
    return 0;
}

// Owns one result of linerepair_repair.
struct Repair {
    linerepair_result result{};
    Repair() = default;
    Repair(const Repair &) = delete;
    Repair &operator=(const Repair &) = delete;
    ~Repair() { linerepair_result_free(&result); }
};

// The bounding box of the input, for the threshold warning.
double drawing_extent(const std::vector<Line2d> &lines) {
    double lo_x = std::numeric_limits<double>::infinity();
    double lo_y = lo_x;
    double hi_x = -lo_x;
    double hi_y = -lo_x;
    for (const Line2d &l : lines) {
        lo_x = std::min({lo_x, l.x1, l.x2});
        hi_x = std::max({hi_x, l.x1, l.x2});
        lo_y = std::min({lo_y, l.y1, l.y2});
        hi_y = std::max({hi_y, l.y1, l.y2});
    }
    return std::max(hi_x - lo_x, hi_y - lo_y);
}

Counts run_job(const Job &job, const Options &options, Console &console) {
    const std::string source_name = job.input == "-" ? standard_input_name : job.input;
    const SegmentList list = read_segments(read_all(job.input), job.input_format, source_name);
    if (list.lines.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw InputError(source_name + ": " + std::to_string(list.lines.size()) +
                         " segments, more than one call can take");
    }
    if (list.skipped_features > 0 && options.verbose) {
        console.note(source_name + ": " + std::to_string(list.skipped_features) +
                       (list.skipped_features == 1 ? " feature" : " features") +
                       " without geometry skipped");
    }

    // Every output is set up before the repair, so that one that cannot be
    // written (a write-protected file, a missing directory) fails the file
    // at once instead of after a long call.
    std::optional<PendingFile> debug_file;
    if (!job.debug_image.empty()) {
        debug_file.emplace(job.debug_image, PendingFile::Access::path);
    }
    std::optional<PendingFile> output_file;
    if (!job.output.empty() && job.output != "-") {
        output_file.emplace(job.output, PendingFile::Access::descriptor);
    }
    std::optional<PendingFile> preview_file;
    if (!job.preview.empty()) {
        preview_file.emplace(job.preview, PendingFile::Access::descriptor);
    }
    std::optional<PendingFile> report_file;
    if (!job.report.empty()) {
        report_file.emplace(job.report, PendingFile::Access::descriptor);
    }
    const bool carry = !list.carried.empty() && !job.output.empty() && job.output_format == list.format;
    if (!list.carried.empty() && !job.output.empty() && !carry && options.verbose) {
        console.note(source_name + ": its extra columns or properties are not carried into " +
                       std::string(format_name(job.output_format)));
    }

    linerepair_options repair_options;
    linerepair_options_init(&repair_options);
    repair_options.distance_threshold = options.threshold;
    repair_options.debug_image_path = debug_file ? debug_file->temp_path().c_str() : nullptr;
    repair_options.want_sources = carry || report_file ? 1 : 0;
    repair_options.drop_points = options.drop_points ? 1 : 0;
    repair_options.topology_only = options.topology_only ? 1 : 0;
    ProgressTarget progress{&console, &source_name};
    if (console.wants_fraction()) {
        repair_options.progress = show_progress;
        repair_options.progress_user = &progress;
    }
    Repair repair;
    const auto start = std::chrono::steady_clock::now();
    const linerepair_status status = linerepair_repair(
        list.lines.data(), static_cast<std::int32_t>(list.lines.size()), &repair_options, &repair.result);
    Counts counts;
    counts.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const std::string message = repair.result.message;
    switch (status) {
    case LINEREPAIR_OK: break;
    case LINEREPAIR_INVALID_ARGUMENT:
    case LINEREPAIR_OUT_OF_RANGE:
    case LINEREPAIR_TOO_LARGE: throw InputError(in_file_terms(list, message));
    case LINEREPAIR_OUT_OF_MEMORY: throw std::runtime_error(source_name + ": out of memory: " + message);
    case LINEREPAIR_IMAGE_ERROR:
        // Also any other failure of OpenCV, which is no image's fault when
        // none was asked for.
        if (job.debug_image.empty()) {
            throw std::runtime_error(source_name + ": the repair failed: " + message);
        }
        throw std::runtime_error(job.debug_image + ": cannot write the debug image: " + message);
    case LINEREPAIR_CANCELLED:
    case LINEREPAIR_INTERNAL_ERROR:
    default: throw std::runtime_error(source_name + ": the repair failed: " + message);
    }
    // After the repair, which refuses non-finite coordinates, so the
    // extent is a number.
    // The library uses only the square of the threshold, so -t -5 is 5.
    const double distance = std::fabs(options.threshold);
    if (!list.lines.empty() && distance > drawing_extent(list.lines)) {
        const std::string threshold =
            std::isinf(distance) ? std::string("the threshold is infinite,")
            : options.threshold < 0.0
                ? "the threshold " + format_double(distance) + " (-t " + format_double(options.threshold) + ") is"
                : "the threshold " + format_double(distance) + " is";
        console.warning(source_name + ": " + threshold + " larger than the drawing (" +
                        format_double(drawing_extent(list.lines)) +
                        " across): snapping may have merged it into a few points");
    }
    if (debug_file) {
        debug_file->adopt_written_file();
    }
    const Line2d *repaired = repair.result.lines;
    counts.in = list.lines.size();
    counts.out = static_cast<std::size_t>(repair.result.count);
    counts.removed = repair.result.hidden;
    counts.added = repair.result.added;
    counts.dropped = static_cast<long long>(counts.in) - counts.removed + counts.added -
                     static_cast<long long>(counts.out);
    counts.passes = repair.result.passes;
    counts.converged = repair.result.converged != 0;

    if (output_file) {
        DescriptorSink sink(output_file->fd(), job.output);
        write_segments(sink, job.output_format, repaired, counts.out, carry ? &list : nullptr,
                       repair.result.sources);
    }

    if (preview_file) {
        const PreviewKind kind = ends_with(job.preview, ".svg") ? PreviewKind::svg : PreviewKind::png;
        DescriptorSink sink(preview_file->fd(), job.preview);
        try {
            write_preview(sink, kind, list.lines, repaired, counts.out, options.preview_width);
        } catch (const cv::Exception &e) {
            throw std::runtime_error(job.preview + ": cannot draw the preview: " + e.msg);
        } catch (const PreviewError &e) {
            throw std::runtime_error(job.preview + ": cannot draw the preview: " + e.what());
        }
    }

    if (report_file) {
        DescriptorSink sink(report_file->fd(), job.report);
        ReportSummary summary;
        summary.name = source_name;
        summary.threshold = options.threshold;
        summary.milliseconds = counts.milliseconds;
        summary.passes = counts.passes;
        summary.converged = counts.converged;
        summary.hidden = repair.result.hidden;
        summary.added = repair.result.added;
        summary.drop_points = options.drop_points;
        summary.topology_only = options.topology_only;
        try {
            write_report(sink, {list.lines.data(), list.lines.size(), nullptr},
                         {repaired, counts.out, repair.result.sources}, summary);
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::runtime_error &e) {
            throw std::runtime_error(job.report + ": cannot write the report: " + e.what());
        }
    }

    // Standard output cannot be taken back, so it comes after everything
    // that may still fail, and every file is complete before the first rename.
    if (job.output == "-") {
        DescriptorSink sink(STDOUT_FILENO, standard_output_name);
        write_segments(sink, job.output_format, repaired, counts.out, carry ? &list : nullptr,
                       repair.result.sources);
    }
    for (std::optional<PendingFile> *file : {&output_file, &debug_file, &preview_file, &report_file}) {
        if (*file) {
            if (const unsigned long links = (*file)->extra_links()) {
                console.warning((*file)->target() + " has " + std::to_string(links) + " other hard link" +
                                (links == 1 ? "" : "s") +
                                ", which keep the old content: the new file replaces this name only");
            }
            (*file)->commit();
        }
    }
    return counts;
}

std::string describe_counts(const std::string &name, const Counts &c, bool drop_points) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << name << ": " << c.in << " in, " << c.out << " out, " << c.removed << " removed, "
         << c.added << " added by splits, ";
    if (drop_points) {
        text << c.dropped << " points dropped, ";
    }
    text << c.passes << (c.passes == 1 ? " pass" : " passes")
         << (c.converged ? "" : " (stopped by the pass bound)") << ", " << c.milliseconds << " ms";
    return text.str();
}

std::optional<Format> named_format(const std::string &name, const char *option) {
    if (name.empty()) {
        return std::nullopt;
    }
    if (const std::optional<Format> f = format_from_name(name)) {
        return f;
    }
    throw UsageError(std::string(option) + " must be csv, lines, json or geojson");
}

// An existing path that is no regular file or directory: /dev/null, a
// FIFO, /dev/stdout.
bool is_device_or_pipe(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

std::string stem_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        base.erase(dot);
    }
    return base;
}

std::string with_name(std::string pattern, const std::string &name) {
    for (std::size_t at = pattern.find(name_placeholder); at != std::string::npos;
         at = pattern.find(name_placeholder, at + name.size())) {
        pattern.replace(at, name_placeholder.size(), name);
    }
    return pattern;
}

// What makes two paths one file: device and inode for a regular file
// that exists, else the resolved path of one not yet there. Devices and
// pipes have none: they are written in place and may well be shared.
using FileIdentity = std::tuple<dev_t, ino_t, std::string>;

std::optional<FileIdentity> identity_of_descriptor(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        return FileIdentity{info.st_dev, info.st_ino, std::string()};
    }
    return std::nullopt;
}

std::optional<FileIdentity> identity_of(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISREG(info.st_mode)) {
            return FileIdentity{info.st_dev, info.st_ino, std::string()};
        }
        return std::nullopt;
    }
    // Absolute first: weakly_canonical leaves a relative name whose first
    // part does not exist as it is.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error) {
        resolved = absolute.lexically_normal();
    }
    return FileIdentity{0, 0, resolved.string()};
}

void check_image_path(const std::string &path, const char *option, bool batch) {
    if (batch && !path.empty() && path.find(name_placeholder) == std::string::npos) {
        throw UsageError(std::string(option) + " with several inputs needs {name} in the path, e.g. "
                         "out/{name}.png");
    }
}

std::vector<Job> plan_jobs(const Options &options) {
    const std::optional<Format> both = named_format(options.format, "--format");
    std::optional<Format> input_format = named_format(options.input_format, "--input-format");
    std::optional<Format> output_format = named_format(options.output_format, "--output-format");
    input_format = input_format ? input_format : both;
    output_format = output_format ? output_format : both;

    const bool batch = options.inputs.size() > 1 || !options.out_dir.empty();
    if (options.inputs.size() > 1 && options.out_dir.empty()) {
        throw UsageError("several inputs need --out-dir");
    }
    if (batch && !options.output.empty()) {
        throw UsageError("-o and --out-dir exclude each other");
    }
    if (options.no_output && (!options.output.empty() || !options.out_dir.empty())) {
        throw UsageError("--no-output excludes -o and --out-dir");
    }
    check_image_path(options.debug_image, "--debug-image", batch);
    check_image_path(options.preview, "--preview", batch);
    check_image_path(options.report, "--report", batch);
    // Unlike -o, the page never goes to standard output: "-" would quietly
    // become a file of that name in the working directory.
    if (options.report == "-") {
        throw UsageError("--report needs a file name, not - (for standard output name /dev/stdout)");
    }
    if (!options.debug_image.empty() && !cv::haveImageWriter(options.debug_image)) {
        throw UsageError("--debug-image: no image writer for " + options.debug_image);
    }
    if (!options.preview.empty() && !ends_with(options.preview, ".png") && !ends_with(options.preview, ".svg")) {
        throw UsageError("--preview must name a .png or .svg file");
    }

    // Every input is read before its outputs are written, but an output
    // that is an input (by another name, a link, or a later batch entry)
    // would replace what the user asked to repair.
    std::map<FileIdentity, std::string> inputs;
    for (const std::string &input : options.inputs) {
        const std::optional<FileIdentity> id =
            input == "-" ? identity_of_descriptor(STDIN_FILENO) : identity_of(input);
        if (id) {
            inputs.emplace(*id, input == "-" ? std::string(standard_input_name) : "the input " + input);
        }
    }
    if (!options.no_output && (options.output.empty() || options.output == "-") && options.out_dir.empty()) {
        if (const std::optional<FileIdentity> id = identity_of_descriptor(STDOUT_FILENO)) {
            if (const auto same = inputs.find(*id); same != inputs.end()) {
                throw UsageError("standard output is the same file as " + same->second + ": refusing to overwrite it");
            }
        }
    }
    std::map<FileIdentity, std::string> targets;

    std::vector<Job> jobs;
    for (const std::string &input : options.inputs) {
        if (batch && input == "-") {
            throw UsageError("standard input cannot be part of a batch");
        }
        Job job;
        job.input = input;
        const std::optional<Format> by_name = input == "-" ? std::nullopt : format_from_path(input);
        if (by_name) {
            job.input_format = *by_name;
        } else if (input_format) {
            job.input_format = *input_format;
        } else if (input == "-") {
            throw UsageError("standard input needs --input-format or --format");
        } else {
            throw UsageError(input + ": unknown format (use .csv, .lines, .json, .geojson or --input-format)");
        }
        // "-" would make "-.png" of out/{name}.png.
        const std::string name = input == "-" ? std::string("stdin") : stem_of(input);
        if (batch) {
            job.output_format = output_format ? *output_format : job.input_format;
            job.output = options.out_dir + "/" + name + std::string(format_extension(job.output_format));
        } else if (!options.no_output) {
            job.output = options.output.empty() ? "-" : options.output;
            const std::optional<Format> by_extension =
                job.output == "-" ? std::nullopt : format_from_path(job.output);
            if (by_extension) {
                job.output_format = *by_extension;
            } else if (output_format) {
                job.output_format = *output_format;
            } else if (job.output == "-") {
                job.output_format = job.input_format;
            } else if (is_device_or_pipe(job.output)) {
                job.output_format = Format::csv;
            } else {
                throw UsageError(job.output +
                                 ": unknown format (use .csv, .lines, .json, .geojson or --output-format)");
            }
        }
        job.debug_image = with_name(options.debug_image, name);
        job.preview = with_name(options.preview, name);
        job.report = with_name(options.report, name);
        // The repaired file may replace its own input: the input is read
        // whole before anything is written, and the replacement is atomic.
        const std::optional<FileIdentity> own_input =
            input == "-" ? identity_of_descriptor(STDIN_FILENO) : identity_of(input);
        const std::pair<const std::string *, const char *> outputs[] = {
            {&job.output, batch ? "--out-dir output" : "-o"},
            {&job.debug_image, "--debug-image"},
            {&job.preview, "--preview"},
            {&job.report, "--report"}};
        for (const auto &[path, option] : outputs) {
            if (path->empty() || *path == "-") {
                continue;
            }
            const std::optional<FileIdentity> id = identity_of(*path);
            if (!id) {
                continue;
            }
            const bool in_place = path == &job.output && own_input && *own_input == *id &&
                                  job.output_format == job.input_format;
            if (const auto same = inputs.find(*id); same != inputs.end() && !in_place) {
                throw UsageError(std::string(option) + " " + *path + " is the same file as " + same->second +
                                 ": refusing to overwrite it");
            }
            if (const auto [other, fresh] = targets.emplace(*id, *path); !fresh) {
                throw UsageError("two outputs would be written to " +
                                 (other->second == *path ? *path : other->second + " and " + *path));
            }
        }
        if (job.output == "-" && job.output_format == Format::lines && isatty(STDOUT_FILENO)) {
            throw UsageError("refusing to write binary records to a terminal: use -o or --output-format");
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

// The name of the image format of path when it compresses with loss, as
// OpenCV writes JPEG and WebP by default; else nullptr.
const char *lossy_format(const std::string &path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
        return nullptr;
    }
    std::string extension = path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == "jpg" || extension == "jpeg" || extension == "jpe") {
        return "JPEG";
    }
    if (extension == "webp") {
        return "WebP";
    }
    if (extension == "avif") {
        return "AVIF";
    }
    return nullptr;
}

int run_jobs(const std::vector<Job> &jobs, const Options &options) {
    Console console(options.quiet, isatty(STDERR_FILENO) != 0);
    if (!options.out_dir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(options.out_dir, error);
        if (error) {
            console.error(options.out_dir + ": cannot create the directory: " + error.message());
            return exit_failure;
        }
    }
    if (const char *format = lossy_format(options.debug_image)) {
        console.warning("--debug-image " + options.debug_image + ": " + format +
                        " is lossy and changes the index colours; use .png to keep them exact");
    }
    console.start_files(jobs.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    const auto worker = [&]() {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            const std::string name = jobs[i].input == "-" ? standard_input_name : jobs[i].input;
            try {
                const Counts counts = run_job(jobs[i], options, console);
                if (options.stats || options.verbose) {
                    console.report(describe_counts(name, counts, options.drop_points));
                }
            } catch (const std::bad_alloc &) {
                console.error(name + ": out of memory");
                ++failed;
            } catch (const std::exception &e) {
                console.error(e.what());
                ++failed;
            }
            console.finished_file();
        }
    };
    const std::size_t thread_count =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(options.jobs, 1)), jobs.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 1; t < thread_count; ++t) {
        threads.emplace_back(worker);
    }
    worker();
    for (std::thread &t : threads) {
        t.join();
    }
    console.close();
    if ((jobs.size() > 1 || !options.out_dir.empty()) && !options.quiet) {
        std::cerr << "linerepair: " << jobs.size() - failed << " repaired, " << failed << " failed\n";
    }
    return failed > 0 ? exit_failure : 0;
}

}  // namespace
}  // namespace linerepair_cli

int main(int argc, char **argv) {
    using namespace linerepair_cli;
    remove_pending_files_on_signals();
    Options options;
    CLI::App app{"Repairs line segment sets: trims hidden segments, snaps nearby endpoints and "
                 "attaches dangling ends.",
                 "linerepair"};
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return "linerepair: " + printable(e.what(), 200) + "\nRun with --help for more information.\n";
    });
    app.set_version_flag("--version", std::string(LINEREPAIR_VERSION_STRING));
    app.add_option("inputs", options.inputs,
                   "Segment files (.csv, .lines, .json, .geojson); - reads standard input")
        ->required();
    app.add_option("-o,--output", options.output,
                   "Output file, format by extension (a device or pipe: CSV); - or no -o writes "
                   "standard output");
    app.add_flag("--no-output", options.no_output,
                 "Write no segments: for runs that make only a preview, report, debug image or counts");
    app.add_option("--out-dir", options.out_dir,
                   "Directory for the outputs of several inputs (one file per input, same name)");
    app.add_option("-t,--threshold", options.threshold,
                   "Snapping and attachment distance in pixels (the last one given counts); a "
                   "negative one acts as its absolute value, nan disables snapping")
        ->check(CLI::Validator(
            // CLI11 reads an empty value as 0, which would silently disable snapping.
            [](std::string &value) {
                return value.find_first_not_of(" \t") == std::string::npos ? std::string("needs a number")
                                                                          : std::string();
            },
            ""))
        ->capture_default_str()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--input-format", options.input_format,
                   "csv, lines, json or geojson: the format of - and of inputs without a known extension");
    app.add_option("--output-format", options.output_format,
                   "csv, lines, json or geojson: the format of -, of outputs without a known "
                   "extension and of --out-dir outputs");
    app.add_option("--format", options.format, "Sets both --input-format and --output-format");
    CLI::Option *debug_image = app.add_option(
        "--debug-image", options.debug_image,
        "Write the index-colour drawing to this image ({name} = input name in batches)");
    app.add_option("--preview", options.preview,
                   "Write a preview picture, .png or .svg ({name} = input name in batches)");
    app.add_option("--report", options.report,
                   "Write an HTML page that shows the input, the result and every change, to pan, "
                   "zoom and inspect in a browser ({name} = input name in batches)");
    app.add_option("--preview-width", options.preview_width,
                   "Scale the whole preview to this many pixels wide, from " + std::to_string(preview_min_width) +
                       " (its margins and one pixel) to " + std::to_string(preview_max_side) +
                       " (default: one pixel per unit, scaled down to fit " +
                       std::to_string(preview_default_side) + " pixels)")
        ->check(CLI::Range(preview_min_width, preview_max_side));
    app.add_flag("--drop-points", options.drop_points,
                 "Leave out records whose two ends are equal (segments snapping collapsed)");
    app.add_flag("--topology-only", options.topology_only,
                 "Skip the drawing and trimming: only snap and attach ends, on the coordinates as "
                 "given (for clean vector input; the drawing hides short segments under later ones)")
        ->excludes(debug_image);
    app.add_flag("--stats", options.stats,
                 "Print counts in and out, segments removed, pieces added, passes and the time taken");
    CLI::Option *quiet = app.add_flag("-q,--quiet", options.quiet,
                                      "Print errors only: no warnings, progress or summary");
    app.add_flag("-v,--verbose", options.verbose, "Print the counts of every file and what was skipped")
        ->excludes(quiet);
    app.add_option("-j,--jobs", options.jobs, "Files repaired in parallel")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : exit_usage;
    }
    try {
        const std::vector<Job> jobs = plan_jobs(options);
        return run_jobs(jobs, options);
    } catch (const UsageError &e) {
        std::cerr << "linerepair: " << printable(e.what(), 4096) << "\nRun with --help for more information.\n";
        return exit_usage;
    }
}
