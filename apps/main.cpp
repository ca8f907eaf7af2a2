// linerepair: the command-line tool. Reads segments (CSV, raw records, JSON,
// GeoJSON, and GDAL's vector formats), repairs them with one
// linerepair_repair call per file, writes the result atomically, and
// optionally a debug image, a preview, a report and counts.
// Exit status: 0 done, 1 a file could not be repaired, 2 usage error.
#include <fcntl.h>
#include <signal.h>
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
#include "ogr_io.h"
#include "owned_result.h"
#include "pending_file.h"
#include "preview.h"
#include "report.h"
#include "segment_io.h"

namespace linerepair_cli {
namespace {

constexpr int exit_failure = 1;
// Stands for a command line that cannot be carried out: what CLI11 fails to parse, and every
// UsageError.
constexpr int exit_usage = 2;
// Replaced by with_name in the image and report paths. In a batch it keeps the outputs of
// different inputs apart.
constexpr std::string_view name_placeholder = "{name}";
constexpr const char *standard_input_name = "standard input";
constexpr const char *standard_output_name = "standard output";
// Records --skip-invalid names one by one; the rest are counted.
constexpr std::size_t skipped_shown = 10;

// A type of its own so that main can tell a wrong command line (status 2 and a pointer to --help)
// from other failures, which end with status 1.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Filled by CLI11 in main, which then settles inputs and jobs. From plan_jobs on it is only read;
// run_jobs works on a copy to fix the thread count of each file.
struct Options {
    std::vector<std::string> inputs;
    std::string output;
    std::string out_dir;
    std::string format;
    std::string input_format;
    std::string output_format;
    std::string debug_image;
    std::string preview;
    std::string layer;
    std::string report;
    // Any double is accepted. NaN makes the comparison with the drawing's extent in run_job false,
    // so it brings no warning about a large threshold.
    double threshold = 3.0;
    // 0 means that --preview-width was not given.
    int preview_width = 0;
    // main refuses a negative number and replaces 0 with the number of cores, so run_jobs sees at
    // least 1.
    int jobs = 1;
    // Threads of one file's drawing, trimming and endpoint sorts; -1 shares
    // the cores among the files repaired at once.
    int threads = -1;
    bool stats = false;
    bool quiet = false;
    bool verbose = false;
    bool no_output = false;
    bool drop_points = false;
    bool topology_only = false;
    bool skip_invalid = false;
};

// One file's work, with every path settled before anything runs.
struct Job {
    std::string input;  // "-" is standard input
    // Nothing: found from the bytes read (a pipe has no name to go by).
    std::optional<Format> input_format;
    // When output_needs_extension is set this is still incomplete, and run_job finishes it on its
    // own copy of the job.
    std::string output;  // "-" is standard output, empty is none
    // Nothing: the input's format.
    std::optional<Format> output_format;
    // A batch output named before its input's format was known: the
    // format's extension still goes on its name.
    bool output_needs_extension = false;
    // GDAL's driver when the file is in one of its formats, else empty. An
    // output in the input's format has the input's driver.
    std::string input_driver;
    // When this is set the output goes through GDAL and output_format plays no part in writing.
    std::string output_driver;
    std::string debug_image;
    std::string preview;
    std::string report;
};

// Filled by run_job once the repair has succeeded and printed by describe_counts. The fields that
// enter a subtraction are signed or cast to signed first, so that no unsigned value wraps.
struct Counts {
    std::size_t in = 0;
    std::size_t out = 0;
    long long hidden = 0;
    std::size_t skipped = 0;
    long long added = 0;
    long long dropped = 0;
    int passes = 0;
    bool converged = true;
    double milliseconds = 0.0;
};

// Takes an errno value rather than reading errno itself, so a caller can save the value before a
// call that may overwrite it, as read_all does before ::close.
std::string reason(int error) {
    return std::strerror(error);
}

// The size test comes first because the subtraction would wrap for a suffix longer than the
// string. The comparison minds case: "a.PNG" does not end with ".png".
bool ends_with(const std::string &s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Serialises messages and the progress bars on stderr: every message gets
// the one "linerepair: " prefix and no raw control byte reaches the
// terminal.
class Console {
public:
    // Quiet hides warnings and bars but not errors, notes or report lines. A bar also needs a
    // terminal, so a redirected stderr holds plain lines without escape sequences.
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

    // Must run before the workers start: the total picks the kind of bar, which is a count of
    // files for more than one and a percentage for exactly one. wants_fraction later reads the
    // total without the lock.
    void start_files(std::size_t total) {
        const std::lock_guard<std::mutex> lock(mutex_);
        files_total_ = total;
        bar_ = terminal_ && !quiet_ && total > 1;
        draw_files();
    }
    // Called for repaired and failed files alike, so the bar reaches its end even when some files
    // fail.
    void finished_file() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++files_done_;
        clear_bar();
        draw_files();
    }
    // The bar of one long file, fed by the library's progress callback.
    bool wants_fraction() const { return terminal_ && !quiet_ && files_total_ == 1; }
    // The library may call this far more often than the picture changes, so only a new whole
    // percentage is drawn: 0.504 and 0.508 both give 50, and the second returns at once. f must
    // lie between 0 and 1, since bar_width - filled would wrap above that.
    void fraction(double f, const std::string &name) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const int percent = static_cast<int>(f * 100.0);
        if (percent == last_percent_) {
            return;
        }
        last_percent_ = percent;
        // Set before clear_bar, which does nothing while no bar is up; this way the bar of the
        // previous percentage is erased before the new one is drawn.
        bar_ = true;
        clear_bar();
        // Integer arithmetic: 50 percent fills 50 * 30 / 100 = 15 of the 30 places.
        const std::size_t filled = static_cast<std::size_t>(percent) * bar_width / 100;
        std::cerr << '[' << std::string(filled, '#') << std::string(bar_width - filled, ' ') << "] "
                  << percent << "% " << printable(name, 60) << std::flush;
    }
    // Takes the bar off the terminal for good. With bar_ false, a later message neither erases a
    // line nor brings the file bar back.
    void close() {
        const std::lock_guard<std::mutex> lock(mutex_);
        clear_bar();
        bar_ = false;
        std::cerr.flush();
    }

private:
    static constexpr std::size_t bar_width = 30;

    // The bar has no newline after it, so it is erased before the message and drawn again below
    // it. The file bar can be redrawn here from its counters.
    void print(const std::string &line) {
        const std::lock_guard<std::mutex> lock(mutex_);
        clear_bar();
        std::cerr << line << '\n';
        if (files_total_ > 1) {
            draw_files();
        } else {
            // The percentage bar cannot be redrawn here, because the file's name is known only to
            // fraction. Forgetting the last percentage makes the next callback draw it even if the
            // number is the same.
            last_percent_ = -1;
        }
    }
    // The caller holds mutex_. Carriage return goes to the start of the line and the escape
    // sequence erases from there to its end.
    void clear_bar() {
        if (bar_) {
            std::cerr << "\r\033[K";
        }
    }
    // The caller holds mutex_. The early return also keeps a total of 0 away from the division
    // below.
    void draw_files() {
        if (!bar_ || files_total_ <= 1) {
            return;
        }
        // Rounded down: 3 of 12 files fill 3 * 30 / 12 = 7 places, and the bar is full only when
        // every file is done.
        const std::size_t filled = files_done_ * bar_width / files_total_;
        std::cerr << '[' << std::string(filled, '#') << std::string(bar_width - filled, ' ') << "] "
                  << files_done_ << '/' << files_total_ << " files" << std::flush;
    }

    // Guards the bar's state and keeps lines from different workers whole. It is not recursive, so
    // clear_bar and draw_files rely on their callers' lock and must not take it themselves.
    std::mutex mutex_;
    bool quiet_;
    bool terminal_;
    bool bar_ = false;
    std::size_t files_total_ = 0;
    std::size_t files_done_ = 0;
    // -1 equals no real percentage, so the first callback draws even at 0.
    int last_percent_ = -1;
};

// The reader of a pipe went away. SIGPIPE is ignored so that this comes
// back as an error, and the process then dies of the signal all the same,
// but with the progress bar cleared and the temporary files removed.
class BrokenPipe : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A write the system refused, already naming the file.
class WriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes through a descriptor, naming the file and the system's reason on
// failure ("No space left on device").
class DescriptorSink : public ByteSink {
public:
    // The descriptor is borrowed and not closed here; whoever made it must keep it open while the
    // sink is used. The name serves the error messages only.
    DescriptorSink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

    // Returns only when every byte has been taken, or throws. One write may accept just a part: of
    // 100000 bytes with 65536 accepted, the last 34464 go round the loop again.
    void put(std::string_view bytes) override {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                // A signal arrived before anything was written; nothing is lost and the same bytes
                // are tried again.
                if (errno == EINTR) {
                    continue;
                }
                // Arrives as an error only because main ignores SIGPIPE. Its own exception type
                // lets the worker in run_jobs end the whole process instead of counting one failed
                // file.
                if (errno == EPIPE) {
                    throw BrokenPipe(name_ + ": cannot write: " + reason(errno));
                }
                throw WriteError(name_ + ": cannot write: " + reason(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string name_;
};

// Reads to the end of the input, so a pipe works like a file. Standard input can be consumed this
// way only once, and a second call would find it empty.
std::string read_all(const std::string &path) {
    const bool standard = path == "-";
    const std::string name = standard ? standard_input_name : path;
    const int fd = standard ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw InputError(name + ": cannot open: " + reason(errno));
    }
    std::string bytes;
    struct stat info {};
    // Only saves reallocations for a regular file. The loop below goes on until read returns 0, so
    // a file that grows or shrinks meanwhile does no harm to the buffer.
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
            // Kept until the descriptor is closed, because ::close may change errno and throwing
            // from here would leak the descriptor.
            error = errno;
            break;
        }
    }
    if (!standard) {
        ::close(fd);
    }
    // A read that fails halfway discards what came before it: a truncated input must not be
    // repaired as if it were whole.
    if (error != 0) {
        throw InputError(name + ": cannot read: " + reason(error));
    }
    return bytes;
}

// The library names a refused coordinate "lines[17].y2"; the user knows it
// by the file's own terms: "plan.csv:17: field 4 (y2)", and the number as
// they wrote it in place of the library's rendering of it.
std::string in_file_terms(const SegmentList &list, const std::string &message) {
    std::string prefix = list.source_name + ": ";
    std::string out;
    std::size_t i = 0;
    // Each round handles one reference: the text before it is copied, the reference is replaced,
    // and i moves past it. A message without references falls through to the final append
    // unchanged.
    while (const std::optional<CoordinateReference> ref = find_coordinate_reference(message, i, list.lines.size())) {
        out.append(message, i, ref->at - i);
        // Only a CSV message that begins with the reference gets the record into its prefix. A
        // reference further on, or one in another format, is spelled out in place by
        // describe_field.
        if (ref->at == 0 && list.format == Format::csv) {
            // Compiler style, so that editors jump to the line.
            prefix = list.describe_record(ref->index) + ": ";
            // The last two characters of the reference are the coordinate's name. For
            // "lines[17].y2" the field index is 3, which gives "field 4 (y2)".
            out += "field " + std::to_string(ref->field + 1) + " (" + message.substr(ref->end - 2, 2) + ")";
        } else {
            out += list.describe_field(ref->index, ref->field);
        }
        i = ref->end;
        // The library's own number runs from behind " = " to the next space, or to the end of the
        // message when no space follows. It is skipped and the value as written in the file takes
        // its place.
        if (message.compare(i, 3, " = ") == 0) {
            const std::size_t end = message.find(' ', i + 3);
            out += " = " + list.written_value(ref->index, ref->field);
            i = end == std::string::npos ? message.size() : end;
        }
    }
    out.append(message, i, std::string::npos);
    return prefix + out;
}

// What the C callback needs, passed through its void pointer. Both pointers are borrowed from
// run_job and have to stay valid until linerepair_repair returns.
struct ProgressTarget {
    Console *console;
    const std::string *name;
};

// C linkage to match the library's C interface. It runs inside the repair call, so its work is
// kept to one Console call that mostly returns early.
extern "C" int show_progress(double fraction, void *user) {
    const auto *target = static_cast<const ProgressTarget *>(user);
    target->console->fraction(fraction, *target->name);
    return 0;
}

// The bounding box of the input, for the threshold warning.
double drawing_extent(const std::vector<Line2d> &lines) {
    // The box starts inside out, with the low edges at plus infinity and the high ones at minus
    // infinity, so the first segment sets all four. An empty list would give minus infinity, which
    // is why run_job tests for it first.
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
    // The longer side, not the diagonal: one segment from (0, 0) to (10, 4) gives 10.
    return std::max(hi_x - lo_x, hi_y - lo_y);
}

// Declared ahead because run_job uses both and they are defined further down, beside the planning
// code.
std::string stem_of(const std::string &path);
void refuse_gdal_bytes(std::string_view head, const std::string &name);

// What reading or writing a GDAL layer left out, ignored or rounded.
void report_ogr_notes(const std::vector<OgrNote> &notes, const Options &options, Console &console) {
    // Warnings are shown unless --quiet is given, as Console decides; the remaining notes appear
    // only with --verbose.
    for (const OgrNote &note : notes) {
        if (note.warning) {
            console.warning(note.text);
        } else if (options.verbose) {
            console.note(note.text);
        }
    }
}

// Order matters here: read the input, settle the output format, open every output, repair, fill
// the temporary files, write standard output, and rename last. Any failure throws, and the worker
// in run_jobs turns it into a message. The job is taken by value because its output name may still
// grow an extension.
Counts run_job(Job job, const Options &options, Console &console) {
    const std::string source_name = job.input == "-" ? standard_input_name : job.input;
    std::optional<OgrInput> ogr_input;
    SegmentList own_list;
    // A GeoJSON's "crs" member, for a GDAL output.
    std::string geojson_crs;
    // The format of an output in the tool's own formats.
    Format output_format = Format::csv;
    if (!job.input_driver.empty()) {
        // GDAL gets a file by its name, so bytes stays empty and a null pointer is passed.
        // Standard input has no name to open, so it is read whole and handed over from memory.
        const std::string bytes = job.input == "-" ? read_all(job.input) : std::string();
        ogr_input = read_ogr(source_name, OgrReadOptions{job.input_driver, options.layer, options.skip_invalid,
                                                         job.input == "-" ? &bytes : nullptr});
        report_ogr_notes(ogr_reading_notes(*ogr_input), options, console);
        // The csv fallback is not what gets written: plan_jobs leaves output_format empty for a
        // GDAL input only when a driver writes the output or there is no output.
        output_format = job.output_format.value_or(Format::csv);
    } else {
        std::string bytes = read_all(job.input);
        // Runs only when nothing settled the format beforehand. An input recognised by
        // sniff_regular_file has had this check there, and a format given by extension or option
        // is taken at its word.
        if (!job.input_format) {
            refuse_gdal_bytes(std::string_view(bytes).substr(0, 4096), source_name);
        }
        const Format input_format = job.input_format ? *job.input_format : sniff_format(bytes);
        output_format = job.output_format.value_or(input_format);
        if (input_format == Format::geojson && !job.output_driver.empty() && !job.output.empty()) {
            // Has to come before read_segments, which takes the bytes away by move.
            geojson_crs = geojson_crs_name(bytes);
        }
        own_list = read_segments(std::move(bytes), input_format, source_name, options.skip_invalid);
    }
    // The format is known only now. For /dev/fd/12 holding CSV in a batch, "out/12" becomes
    // "out/12" with the extension of CSV.
    if (job.output_needs_extension) {
        job.output += format_extension(output_format);
    }
    // plan_jobs makes the same refusal when the format is known by then. This one catches raw
    // records recognised from the content just read.
    if (job.output == "-" && job.output_driver.empty() && output_format == Format::lines && isatty(STDOUT_FILENO)) {
        throw std::runtime_error(source_name + ": holds raw records: refusing to write binary records to a "
                                               "terminal: use -o or --output-format");
    }
    // From here on both ways of reading look alike. The reference points into ogr_input or
    // own_list, which live until the function returns.
    const SegmentList &list = ogr_input ? ogr_input->list : own_list;
    // The library counts segments in 32 bits, so more than 2147483647 would be cut off by the cast
    // in the call below.
    if (list.lines.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw InputError(source_name + ": " + std::to_string(list.lines.size()) +
                         " segments, more than one call can take");
    }
    // Data left out is said without --verbose; --quiet hides it.
    if (list.skipped_features > 0) {
        console.warning(source_name + ": " + std::to_string(list.skipped_features) +
                        (list.skipped_features == 1 ? " feature" : " features") +
                        " without geometry skipped");
    }
    // With 13 skipped records the first ten get a line each and the last line says "3 more
    // skipped".
    for (std::size_t i = 0; i < list.skipped.size() && i < skipped_shown; ++i) {
        console.warning(list.skipped[i] + ": skipped");
    }
    if (list.skipped.size() > skipped_shown) {
        console.warning(source_name + ": " + std::to_string(list.skipped.size() - skipped_shown) +
                        " more skipped");
    }

    // Every output is set up before the repair, so that one that cannot be
    // written (a write-protected file, a missing directory) fails the file
    // at once instead of after a long call.
    std::optional<PendingFile> debug_file;
    if (!job.debug_image.empty()) {
        // Opened for its path, because the library writes this image itself. The other pending
        // files are opened for a descriptor and filled through a DescriptorSink.
        debug_file.emplace(job.debug_image, PendingFile::Access::path);
    }
    std::optional<OgrOutput> ogr_output;
    if (!job.output.empty() && !job.output_driver.empty()) {
        // Also made for "-": the driver's output is then delivered to standard output at commit
        // time.
        ogr_output.emplace(job.output, job.output_driver);
    }
    std::optional<PendingFile> output_file;
    if (!job.output.empty() && job.output != "-" && !ogr_output) {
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
    // Names the output's format in the warnings below about fields that are left behind.
    const std::string output_title =
        ogr_output ? ogr_format_title(job.output_driver) : std::string(format_name(output_format));
    // A GDAL layer's fields go to a GDAL output as they are, and to CSV and
    // GeoJSON as carried fields; CSV columns and GeoJSON properties become
    // the fields of a GDAL output.
    const bool carry_fields = ogr_input && ogr_output && ogr_input->has_fields();
    // A GDAL input written as CSV or GeoJSON: its fields are turned into carried ones, which
    // write_segments understands. It stays empty when there is no output or the format has no room
    // for fields.
    const std::optional<SegmentList> fields_as_carried =
        ogr_input && ogr_input->has_fields() && !job.output.empty() && !ogr_output && carries_fields(output_format)
            ? std::optional<SegmentList>(carried_fields_of(*ogr_input))
            : std::nullopt;
    // The opposite way, CSV or GeoJSON into GDAL. A GeoJSON with a "crs" member but no properties
    // also comes here, so that its coordinate system is not lost.
    const std::optional<OgrInput> carried_as_fields =
        !ogr_input && ogr_output && (!list.carried.empty() || !geojson_crs.empty())
            ? std::optional<OgrInput>(ogr_fields_of_carried(list, geojson_crs))
            : std::nullopt;
    // True when the list's own columns or properties have somewhere to go. It also decides whether
    // the warnings below about single values make sense, since otherwise the whole loss is
    // announced at once.
    const bool carry_own = !list.carried.empty() && !job.output.empty() && (ogr_output || carries_fields(output_format));
    const bool carry = carry_own || fields_as_carried.has_value();
    // The list write_segments takes the carried values from: the converted GDAL fields if there
    // are any, else the input list itself.
    const SegmentList *carried_from = fields_as_carried ? &*fields_as_carried : &list;
    // Without an output nothing is lost, so a run made only for a preview or counts does not warn.
    if (ogr_input && ogr_input->has_fields() && !job.output.empty() && !ogr_output && !carry) {
        console.warning(source_name + ": its fields are not carried into " + output_title);
    }
    if (!list.carried.empty() && !job.output.empty() && !carry) {
        console.warning(source_name + ": its " + (list.format == Format::csv ? "extra columns" : "properties") +
                        " are not carried into " + output_title);
    }
    if (carry_own && list.unnamed_values > 0) {
        console.warning(source_name + ": " + std::to_string(list.unnamed_values) +
                        (list.unnamed_values == 1 ? " value" : " values") +
                        " past the header's last column not carried: they have no column name");
    }
    if (carry_own && list.unusable_properties > 0) {
        console.warning(source_name + ": " + std::to_string(list.unusable_properties) +
                        (list.unusable_properties == 1 ? " feature's properties are" : " features' properties are") +
                        " not an object, or nested too deeply, and not carried");
    }

    linerepair_options repair_options;
    // Fills in the defaults first, so that a field not set below still has a defined value. Called
    // later, it would undo the assignments.
    linerepair_options_init(&repair_options);
    repair_options.distance_threshold = options.threshold;
    // The library draws into the temporary file, so an existing image at the target keeps its
    // content until the commit at the end. debug_file has to outlive the call.
    repair_options.debug_image_path = debug_file ? debug_file->temp_path().c_str() : nullptr;
    // The preview and the report find what changed from the sources.
    repair_options.want_sources =
        (carry || carry_fields || preview_file.has_value() || report_file.has_value()) ? 1 : 0;
    repair_options.threads = options.threads;
    repair_options.drop_points = options.drop_points ? 1 : 0;
    repair_options.topology_only = options.topology_only ? 1 : 0;
    // Lives on this stack frame, which is enough because the callback is used only during the
    // repair call.
    ProgressTarget progress{&console, &source_name};
    // Without a terminal, with --quiet or with several files no callback is installed at all.
    if (console.wants_fraction()) {
        repair_options.progress = show_progress;
        repair_options.progress_user = &progress;
    }
    // Holds the library's result until the function returns. The repaired lines and their sources
    // used below point into it, so it must stay alive until the last output is written.
    OwnedResult repair;
    // Only the repair call is timed, not reading or writing. The steady clock does not jump when
    // the system time is changed.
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
    case LINEREPAIR_TOO_LARGE:
        // These statuses put the blame on the input, so coordinates named by index are translated
        // into the file's own terms, by the GDAL reader's version for a layer.
        throw InputError(ogr_input ? ogr_in_file_terms(*ogr_input, message)
                                   : in_file_terms(list, message) + float32_hint(list));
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
    // Cancelled, internal and unknown statuses share one message, so a status added to the library
    // later still fails the file.
    default: throw std::runtime_error(source_name + ": the repair failed: " + message);
    }
    // After the repair, which refuses non-finite coordinates, so the
    // extent is a number.
    // The library uses only the square of the threshold, so -t -5 is 5.
    const double distance = std::fabs(options.threshold);
    // Strictly larger: with a drawing 20 across, a threshold of 20 passes in silence and 21 warns.
    // NaN compares false, and an empty list is kept from drawing_extent.
    if (!list.lines.empty() && distance > drawing_extent(list.lines)) {
        // Three wordings: an infinite threshold is named as such, a negative one shows both the
        // distance used and the number typed, and a normal one shows just itself.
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
        // The library wrote this file by its path, so the pending file takes over what it finds
        // there. It comes after the status check, because a failed repair may have left no
        // complete image.
        debug_file->adopt_written_file();
    }
    // Borrowed from repair.result; nothing here frees it.
    const Line2d *repaired = repair.result.lines;
    counts.in = list.lines.size();
    counts.skipped = list.skipped.size();
    counts.out = static_cast<std::size_t>(repair.result.count);
    counts.hidden = repair.result.hidden;
    counts.added = repair.result.added;
    // What the other counts leave unexplained. With 100 in, 12 hidden, 5 added and 90 out, 100 -
    // 12 + 5 - 90 = 3 were dropped. Computed in signed numbers because a step in between could
    // fall below zero.
    counts.dropped = static_cast<long long>(counts.in) - counts.hidden + counts.added -
                     static_cast<long long>(counts.out);
    counts.passes = repair.result.passes;
    counts.converged = repair.result.converged != 0;

    if (ogr_output) {
        // Named as ogr2ogr names a layer converted from the input.
        const std::string layer = ogr_input         ? ogr_input->layer_name
                                  : job.input == "-" ? std::string("segments")
                                                     : stem_of(job.input);
        // The field source is the GDAL input itself, or the converted columns and properties, or
        // null when there is nothing to carry. This fills the layer; the target is replaced at
        // commit.
        ogr_output->write(layer, repaired, counts.out,
                          ogr_input ? &*ogr_input : carried_as_fields ? &*carried_as_fields : nullptr,
                          repair.result.sources);
        report_ogr_notes(ogr_output->notes(), options, console);
    }
    if (output_file) {
        DescriptorSink sink(output_file->fd(), job.output);
        // A null list tells the writer that no values are carried, even when the input had some
        // that do not fit the format.
        write_segments(sink, output_format, repaired, counts.out, carry ? carried_from : nullptr,
                       repair.result.sources);
    }

    if (preview_file) {
        // plan_jobs admits only .png and .svg, and replacing {name} leaves the ending alone, so
        // whatever is not SVG is PNG.
        const PreviewKind kind = ends_with(job.preview, ".svg") ? PreviewKind::svg : PreviewKind::png;
        DescriptorSink sink(preview_file->fd(), job.preview);
        // Drawing errors do not know the file, so its name is added here. Errors from the sink
        // name it already and pass through.
        try {
            write_preview(sink, kind, list.lines, repaired, repair.result.sources, counts.out,
                          options.preview_width);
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
            // The input goes in with a null where the result has its sources, through which the
            // report links the repaired lines back to the input.
            write_report(sink, {list.lines.data(), list.lines.size(), nullptr},
                         {repaired, counts.out, repair.result.sources}, summary);
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const WriteError &) {
            throw;  // names the file already
        } catch (const std::runtime_error &e) {
            throw std::runtime_error(job.report + ": cannot write the report: " + e.what());
        }
    }

    // Standard output cannot be taken back, so it comes after everything
    // that may still fail, and every file is complete before the first rename.
    if (ogr_output) {
        // The GDAL output is finished before any other file is renamed. The sink is there for an
        // output of "-".
        DescriptorSink sink(STDOUT_FILENO, standard_output_name);
        ogr_output->commit(sink);
    }
    if (job.output == "-" && !ogr_output) {
        // Written straight through the descriptor, without a temporary file: a failure halfway
        // leaves the reader with the part already sent, but the files below are then not renamed.
        DescriptorSink sink(STDOUT_FILENO, standard_output_name);
        write_segments(sink, output_format, repaired, counts.out, carry ? carried_from : nullptr,
                       repair.result.sources);
    }
    // Renamed one after another, the segments first. If one commit throws, the ones after it in
    // this list are not carried out.
    for (std::optional<PendingFile> *file : {&output_file, &debug_file, &preview_file, &report_file}) {
        if (*file) {
            // Asked before the commit, while the target still is the old file. A rename gives the
            // name a new inode, so other hard links stay with the old one.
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
    text << name << ": " << c.in << " in, ";
    if (c.skipped > 0) {
        text << c.skipped << " unreadable skipped, ";
    }
    text << c.out << " out, " << c.hidden << " hidden, "
         << c.added << " added by splits, ";
    if (drop_points) {
        text << c.dropped << " points dropped, ";
    }
    text << c.passes << (c.passes == 1 ? " pass" : " passes")
         << (c.converged ? "" : " (stopped by the pass bound)") << ", " << c.milliseconds << " ms";
    return text.str();
}

// The tool's own format of a --format name, or nothing and the GDAL
// driver it names in *driver.
std::optional<Format> named_format(const std::string &name, const char *option, bool writing,
                                   std::string *driver) {
    // An option that was not given is no error: nothing is returned and *driver is left as it was,
    // which callers read as "not settled".
    if (name.empty()) {
        return std::nullopt;
    }
    // The tool's own names are tried first, so GDAL does not take over a format that both of them
    // know.
    if (const std::optional<Format> f = format_from_name(name)) {
        return f;
    }
    // The writing flag matters because GDAL can read some formats that it cannot write.
    if (const std::optional<std::string> d = ogr_driver_from_name(name, writing)) {
        *driver = *d;
        return std::nullopt;
    }
    throw UsageError(std::string(option) + " must be csv, lines, json, geojson or a vector format GDAL " +
                     (writing ? "writes" : "reads") + " (gpkg, shp, fgb, dxf, ...)");
}

// An existing path that is no regular file or directory: /dev/null, a
// FIFO, /dev/stdout.
bool is_device_or_pipe(const std::string &path) {
    // stat follows symbolic links, so /dev/stdout counts as what it leads to. A path that does not
    // exist gives false and is treated as a file to be created.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
}

// Takes off the directory and the last extension only: "plans/a.b.csv" gives "a.b".
std::string stem_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = base.rfind('.');
    // A dot in first place starts a hidden file's name, not an extension: ".csv" stays ".csv"
    // instead of becoming empty.
    if (dot != std::string::npos && dot > 0) {
        base.erase(dot);
    }
    return base;
}

// "out/{name}.png" with "plan" gives "out/plan.png". An empty pattern comes back empty, which
// means that this output is not wanted.
std::string with_name(std::string pattern, const std::string &name) {
    // The search goes on behind the inserted name. Starting over at the front would never end for
    // an input whose own name contains {name}.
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

// Finds the file behind a redirection, as in "< plan.csv". A pipe or a terminal has no identity
// and so collides with nothing.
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
            // Device and inode are the same for every spelling, symbolic link and hard link of a
            // file. The empty string marks this kind of identity.
            return FileIdentity{info.st_dev, info.st_ino, std::string()};
        }
        // Devices, pipes and directories take no part in the collision checks.
        return std::nullopt;
    }
    // Absolute first: weakly_canonical leaves a relative name whose first
    // part does not exist as it is.
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    // Resolves links and dots in the part of the path that exists and tidies the rest, so
    // "out/../a.csv" and "a.csv" compare equal before the file is there.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
    if (error) {
        // When the file system cannot be asked, cleaning up the text alone still catches different
        // spellings of one path.
        resolved = absolute.lexically_normal();
    }
    // The zeros stand in for device and inode. The path is not empty here, so this cannot equal
    // the identity of an existing file, whose string is.
    return FileIdentity{0, 0, resolved.string()};
}

// Without the placeholder every input of a batch would write to the same path. batch is also true
// for one input with --out-dir.
void check_image_path(const std::string &path, const char *option, bool batch) {
    if (batch && !path.empty() && path.find(name_placeholder) == std::string::npos) {
        throw UsageError(std::string(option) + " with several inputs needs {name} in the path, e.g. "
                         "out/{name}.png");
    }
}

// GDAL's formats are not found from bytes, but their bytes read as raw
// records would give a message about numbers that no file held: say what
// the input looks like and what reads it.
void refuse_gdal_bytes(std::string_view head, const std::string &name) {
    const auto starts = [&](std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; };
    std::string_view rest = head;
    const auto skip_blank = [&]() {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\r' ||
                                 rest.front() == '\n')) {
            rest.remove_prefix(1);
        }
    };
    // A DXF may begin with blanks before its first "0". For "  0\nSECTION" the blanks go, the 0 is
    // found and removed, the newline goes, and "SECTION" is left to compare.
    skip_blank();
    bool dxf = !rest.empty() && rest.front() == '0';
    if (dxf) {
        rest.remove_prefix(1);
        skip_blank();
        dxf = rest.substr(0, 7) == "SECTION";
    }
    std::string what;
    std::string format;
    // The length is given because the literal contains a zero byte, where a view made from the
    // bare pointer would stop.
    if (starts(std::string_view("SQLite format 3\0", 16))) {
        what = "a GeoPackage (an SQLite database)";
        format = "gpkg";
    } else if (starts(std::string_view("fgb\3", 4))) {
        what = "a FlatGeobuf";
        format = "fgb";
    } else if (dxf) {
        what = "a DXF";
        format = "dxf";
    } else if (starts(std::string_view("\0\0\x27\x0a", 4))) {
        // Refused without suggesting --input-format: the .shp alone is not enough, and its sister
        // files are found only through its name.
        throw InputError(name + ": looks like a Shapefile's .shp, which is read by its file name, beside "
                                "its .shx and .dbf");
    } else {
        // Nothing known was seen, and the caller goes on with its own formats.
        return;
    }
    throw InputError(name + ": looks like " + what + ": GDAL's formats are not recognised by their "
                            "content: use --input-format " + format);
}

// Inputs with no name to go by: standard input, /dev/fd/N and the like
// (process substitution), pipes and devices.
bool found_by_content(const std::string &input) {
    // rfind with position 0 tests for a prefix. The /dev/fd names are listed beside the test for
    // pipes because they may also lead to a regular file, which has no useful extension under that
    // name.
    return input == "-" || input == "/dev/stdin" || input.rfind("/dev/fd/", 0) == 0 ||
           input.rfind("/proc/self/fd/", 0) == 0 || is_device_or_pipe(input);
}

// The format of an input found by content, when it is a regular file whose
// first bytes can be read now without consuming them, which an in-place
// replacement needs to know; else nothing, and the bytes decide once read.
std::optional<Format> sniff_regular_file(const std::string &input) {
    struct stat info {};
    // Opening a FIFO would wait for its writer, and closing it again would
    // cut that writer off.
    if (input != "-" && (::stat(input.c_str(), &info) != 0 || !S_ISREG(info.st_mode))) {
        return std::nullopt;
    }
    const int fd = input == "-" ? STDIN_FILENO : ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<Format> format;
    std::string first_bytes;
    // Standard input has not been tested before this point, and a named path may have changed
    // between stat and open, so the open descriptor is asked.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        // Standard input may already have been read in part by another process, so the look starts
        // where reading will start. pread leaves that position alone, and read_all later gets the
        // same bytes.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        char head[4096];
        const ssize_t n = at < 0 ? -1 : ::pread(fd, head, sizeof head, at);
        if (n >= 0) {
            first_bytes.assign(head, static_cast<std::size_t>(n));
            format = sniff_format(first_bytes);
        }
    }
    // Standard input stays open for run_job, which still has to read it.
    if (fd != STDIN_FILENO) {
        ::close(fd);
    }
    // Done after the descriptor is closed, since this call may throw. What it throws is an
    // InputError, so main ends with status 1, not 2.
    if (format) {
        refuse_gdal_bytes(first_bytes, input == "-" ? standard_input_name : input);
    }
    return format;
}

// Turns the options into one Job per input and throws on any conflict. No output is created here,
// so a mistake about the last input still stops the run before the first is repaired. Two maps of
// file identities, one of the inputs and one of the outputs claimed so far, keep the jobs from
// overwriting each other or their sources.
std::vector<Job> plan_jobs(const Options &options) {
    std::string both_driver;
    std::string input_driver;
    std::string output_driver;
    const std::optional<Format> both = named_format(options.format, "--format", false, &both_driver);
    std::optional<Format> input_format = named_format(options.input_format, "--input-format", false, &input_driver);
    std::optional<Format> output_format =
        named_format(options.output_format, "--output-format", true, &output_driver);
    // --format only fills what the more specific option left open: with --format csv
    // --input-format json, inputs are JSON and outputs CSV.
    if (!input_format && input_driver.empty()) {
        input_format = both;
        input_driver = both_driver;
    }
    if (!output_format && output_driver.empty()) {
        output_format = both;
        // The driver was looked up for reading above, so it is looked up again for writing. A
        // format GDAL only reads leaves this empty, and --format then counts for the inputs alone.
        output_driver = both.has_value() ? std::string() : ogr_driver_from_name(options.format, true).value_or("");
    }

    // --out-dir makes a batch even of one input, so naming by stem and the rule about {name} apply
    // to it too.
    const bool batch = options.inputs.size() > 1 || !options.out_dir.empty();
    if (options.inputs.size() > 1 && options.out_dir.empty() && !options.no_output) {
        throw UsageError("several inputs need --out-dir, or --no-output");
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
    // OpenCV decides by the extension, which is already there in the pattern, so one test covers
    // every input.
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
        // Standard input counts as an input file when it is redirected from one.
        const std::optional<FileIdentity> id =
            input == "-" ? identity_of_descriptor(STDIN_FILENO) : identity_of(input);
        if (id) {
            // emplace keeps the first entry, so naming an input twice passes here. The text
            // completes the message "... is the same file as the input plan.csv".
            inputs.emplace(*id, input == "-" ? std::string(standard_input_name) : "the input " + input);
        }
    }
    // Catches a redirection such as "linerepair a.csv >> a.csv". The check of outputs further down
    // passes over "-", so it would not see this.
    if (!options.no_output && (options.output.empty() || options.output == "-") && options.out_dir.empty()) {
        if (const std::optional<FileIdentity> id = identity_of_descriptor(STDOUT_FILENO)) {
            if (const auto same = inputs.find(*id); same != inputs.end()) {
                throw UsageError("standard output is the same file as " + same->second + ": refusing to overwrite it");
            }
        }
    }
    // Outputs of every kind and of every job go in here, so a preview can collide with another
    // input's segments as well as with another preview.
    std::map<FileIdentity, std::string> targets;

    std::vector<Job> jobs;
    for (const std::string &input : options.inputs) {
        // Reading it would work once, but it has no name from which to make that of its output.
        if (batch && input == "-") {
            throw UsageError("standard input cannot be part of a batch");
        }
        Job job;
        job.input = input;
        const std::optional<Format> by_name = input == "-" ? std::nullopt : format_from_path(input);
        const std::optional<std::string> driver_by_name =
            input == "-" || by_name ? std::nullopt : ogr_driver_from_path(input, false);
        // The order of trust is extension, then option, then content: "a.csv" with --input-format
        // json is still read as CSV.
        if (by_name) {
            job.input_format = *by_name;
        } else if (driver_by_name) {
            // The tool's own extensions were tried first, so GDAL gets only what they do not
            // claim.
            job.input_driver = *driver_by_name;
        } else if (input_format) {
            job.input_format = *input_format;
        } else if (!input_driver.empty()) {
            job.input_driver = input_driver;
        } else if (found_by_content(input)) {
            // GDAL's formats from a pipe need --input-format.
            job.input_format = sniff_regular_file(input);
        } else {
            throw UsageError(input + ": unknown format (use .csv, .lines, .json, .geojson, a vector "
                                     "format GDAL reads, or --input-format)");
        }
        if (!job.input_driver.empty()) {
            // Standard input can be read only once: its layer is settled then.
            const std::optional<std::string> problem =
                input == "-" ? std::nullopt : ogr_layer_problem(input, job.input_driver, options.layer);
            if (problem) {
                // Opening the layer now turns a missing or ambiguous one into a usage error
                // instead of a failure in the middle of a batch.
                throw UsageError(*problem);
            }
        } else if (!options.layer.empty() && options.inputs.size() == 1) {
            // Among several inputs --layer concerns the GDAL files and the others pass over it.
            // For a single input that has no layers the option can only be a mistake.
            throw UsageError("--layer picks a layer of a GDAL format, not of " +
                             (job.input_format ? std::string(format_name(*job.input_format))
                                               : std::string("the tool's own formats (a GDAL format from a pipe "
                                                             "needs --input-format)")));
        }
        // "-" would make "-.png" of out/{name}.png.
        const std::string name = input == "-" ? std::string("stdin") : stem_of(input);
        if (batch && !options.no_output) {
            // Only the stem survives, so "a/x.csv" and "b/x.csv" both aim at x in the output
            // directory. The map of targets below refuses the second.
            job.output = options.out_dir + "/" + name;
            if (output_format) {
                job.output_format = *output_format;
            } else if (!output_driver.empty()) {
                job.output_driver = output_driver;
            } else {
                // With no output format asked for, the input's format and driver are taken over
                // together. Both may be empty for a pipe, which is the case of
                // output_needs_extension.
                job.output_format = job.input_format;
                job.output_driver = job.input_driver;
            }
            if (!job.output_driver.empty()) {
                job.output += ogr_extension(job.output_driver);
            } else if (job.output_format) {
                job.output += format_extension(*job.output_format);
            } else {
                job.output_needs_extension = true;
            }
        } else if (!options.no_output) {
            job.output = options.output.empty() ? "-" : options.output;
            const std::optional<Format> by_extension =
                job.output == "-" ? std::nullopt : format_from_path(job.output);
            const std::optional<std::string> driver_by_extension =
                job.output == "-" || by_extension ? std::nullopt : ogr_driver_from_path(job.output, true);
            std::error_code no_directory;
            // The error_code overload does not throw; a path that is missing or cannot be looked
            // at counts as no directory and fails later, when it is opened.
            if (job.output != "-" && std::filesystem::is_directory(job.output, no_directory)) {
                throw UsageError("-o " + job.output + ": is a directory (--out-dir writes into a directory)");
            }
            if (by_extension) {
                // As with inputs, the extension beats the option: -o a.json stays JSON whatever
                // --output-format says.
                job.output_format = *by_extension;
            } else if (driver_by_extension) {
                job.output_driver = *driver_by_extension;
            } else if (output_format) {
                job.output_format = *output_format;
            } else if (!output_driver.empty()) {
                job.output_driver = output_driver;
            } else if (job.output == "-") {
                job.output_format = job.input_format;  // nothing yet: the input's, once found
                job.output_driver = job.input_driver;
            } else if (is_device_or_pipe(job.output)) {
                // A device or pipe has no extension to go by, so it gets text unless an option
                // says otherwise.
                job.output_format = Format::csv;
            } else {
                throw UsageError(job.output + ": unknown format (use .csv, .lines, .json, .geojson, a vector "
                                              "format GDAL writes, or --output-format)");
            }
        }
        job.debug_image = with_name(options.debug_image, name);
        job.preview = with_name(options.preview, name);
        job.report = with_name(options.report, name);
        // The repaired file may replace its own input: the input is read
        // whole before anything is written, and the replacement is atomic.
        const std::optional<FileIdentity> own_input =
            input == "-" ? identity_of_descriptor(STDIN_FILENO) : identity_of(input);
        // Holds pointers into job, so these checks must be finished before the job is moved into
        // the list.
        const std::pair<const std::string *, const char *> outputs[] = {
            {&job.output, batch ? "--out-dir output" : "-o"},
            {&job.debug_image, "--debug-image"},
            {&job.preview, "--preview"},
            {&job.report, "--report"}};
        for (const auto &[path, option] : outputs) {
            if (path->empty() || *path == "-") {
                continue;
            }
            // A device or pipe has no identity, which lets several outputs share /dev/null.
            const std::optional<FileIdentity> id = identity_of(*path);
            if (!id) {
                continue;
            }
            // Writing over the input is allowed only to the segments' output, only for this job's
            // own input and only in the same format and driver. A conversion onto its source, or a
            // preview aimed at it, is refused below.
            const bool in_place = path == &job.output && own_input && *own_input == *id &&
                                  job.output_format == job.input_format && job.output_driver == job.input_driver;
            if (const auto same = inputs.find(*id); same != inputs.end() && !in_place) {
                throw UsageError(std::string(option) + " " + *path + " is the same file as " + same->second +
                                 ": refusing to overwrite it");
            }
            // emplace changes nothing when the file is claimed already, and the old entry supplies
            // the other spelling. The message shows one path if both are spelled alike, else both.
            if (const auto [other, fresh] = targets.emplace(*id, *path); !fresh) {
                throw UsageError("two outputs would be written to " +
                                 (other->second == *path ? *path : other->second + " and " + *path));
            }
        }
        // Covers what is known to be binary by now. When the format still depends on the content,
        // run_job makes the check after reading.
        if (job.output == "-" && (job.output_format == Format::lines || !job.output_driver.empty()) &&
            isatty(STDOUT_FILENO)) {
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
    // A slash behind the last dot means that the dot belongs to a directory, as in "out.d/image",
    // and the file has no extension.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) {
        return nullptr;
    }
    std::string extension = path.substr(dot + 1);
    // Through unsigned char because tolower is undefined for negative values, which a plain char
    // can hold for bytes above 127.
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

// Gives back the exit status. One file's failure does not stop the others; a directory that cannot
// be created stops the run before any file is touched.
int run_jobs(const std::vector<Job> &jobs, const Options &options) {
    Console console(options.quiet, isatty(STDERR_FILENO) != 0);
    // A batch creates the directories it writes into, as --out-dir names
    // them and as the images' patterns ('previews/{name}.png') do.
    std::vector<std::string> directories;
    if (!options.out_dir.empty()) {
        directories.push_back(options.out_dir);
    }
    if (jobs.size() > 1 || !options.out_dir.empty()) {
        for (const std::string *pattern : {&options.preview, &options.debug_image}) {
            const std::size_t slash = pattern->rfind('/');
            // Only a directory in front of the placeholder is created: "previews/{name}.png" gives
            // "previews", while in "{name}/p.png" the slash comes after it and nothing is added. A
            // slash in first place is the root, which needs no creating.
            if (slash != std::string::npos && slash > 0 &&
                pattern->find(name_placeholder) > slash) {
                directories.push_back(pattern->substr(0, slash));
            }
        }
    }
    for (const std::string &directory : directories) {
        std::error_code error;
        // A directory that exists already is no error.
        std::filesystem::create_directories(directory, error);
        if (error) {
            console.error(directory + ": cannot create the directory: " + error.message());
            return exit_failure;
        }
    }
    if (const char *format = lossy_format(options.debug_image)) {
        console.warning("--debug-image " + options.debug_image + ": " + format +
                        " is lossy and changes the index colours; use .png to keep them exact");
    }
    console.start_files(jobs.size());
    // More threads than files would find nothing to do: -j 8 with 3 files uses 3.
    const std::size_t thread_count =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(options.jobs, 1)), jobs.size());
    // Files repaired at once share the cores rather than each taking all.
    Options per_file = options;
    if (per_file.threads < 0) {
        // hardware_concurrency may return 0 when it does not know, hence the lower bound of 1.
        const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
        // With 8 cores and 3 files at once each repair gets 8 / 3 = 2 threads. With more files
        // than cores the quotient is 0 and is raised to 1. A count given by --threads is used as
        // it is.
        per_file.threads = static_cast<int>(std::max<std::size_t>(1, cores / std::max<std::size_t>(thread_count, 1)));
    }
    // The next job to hand out. The atomic increment gives each index to one worker only, and a
    // worker held up by a long file does not delay the rest.
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> failed{0};
    // The loop each thread runs. An exception leaving a std::thread would end the program, so
    // failures are turned into a message and a count here.
    const auto worker = [&]() {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            const std::string name = jobs[i].input == "-" ? standard_input_name : jobs[i].input;
            try {
                const Counts counts = run_job(jobs[i], per_file, console);
                if (options.stats || options.verbose) {
                    console.report(describe_counts(name, counts, options.drop_points));
                }
            } catch (const BrokenPipe &) {
                console.close();
                // With the reader gone the remaining files are given up too, whichever worker
                // noticed it. The bar is cleared first, because the process ends in this call.
                remove_pending_files_and_die(SIGPIPE);
            } catch (const std::bad_alloc &) {
                // Tested before std::exception, its base class, whose message would not name the
                // file.
                console.error(name + ": out of memory");
                ++failed;
            } catch (const std::exception &e) {
                console.error(e.what());
                ++failed;
            }
            console.finished_file();
        }
    };
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread works as well: 3 at once means two extra threads, and
    // a single file starts none.
    for (std::size_t t = 1; t < thread_count; ++t) {
        threads.emplace_back(worker);
    }
    worker();
    // The workers use local variables by reference and add to failed, so all must be done before
    // the summary and the return.
    for (std::thread &t : threads) {
        t.join();
    }
    console.close();
    if ((jobs.size() > 1 || !options.out_dir.empty()) && !options.quiet) {
        std::cerr << "linerepair: " << jobs.size() - failed << " repaired, " << failed << " failed\n";
    }
    return failed > 0 ? exit_failure : 0;
}

// CLI11's help with its type and constraint fragments ("TEXT",
// "INT:POSITIVE", "Excludes: --quiet", "REQUIRED") left out: each option
// shows its own placeholder, and its description says the rest.
class HelpFormatter : public CLI::Formatter {
public:
    // Empty for flags and for options without an option_text, so their line shows the name alone.
    std::string make_option_opts(const CLI::Option *option) const override {
        const std::string &text = option->get_option_text();
        return text.empty() ? std::string() : " " + text;
    }
    // Prints the positional argument as [FILE...], since it may be left out or repeated.
    std::string make_option_usage(const CLI::Option *option) const override {
        return "[" + option->get_name() + "...]";
    }
};

constexpr const char *help_footer = R"(Formats, by extension, else by --input-format or --output-format:
  .csv      x1,y1,x2,y2 per line, an optional header; further columns are carried
  .lines    32-byte records of four little-endian float64: x1, y1, x2, y2
  .json     an array of [x1, y1, x2, y2]
  .geojson  LineString and MultiLineString features; properties are carried
  .gpkg .shp .fgb .dxf ...  every vector format of GDAL: lines with their
            fields and coordinate system (--layer picks a layer)
  Columns, properties and GDAL's fields carry over between these formats;
  what a conversion drops is said in a warning.
  An input without an extension (-, /dev/fd/N, a pipe) is recognised by its
  content (GDAL's formats need --input-format). With no FILE, segments are
  read from standard input when it is not a terminal; standard output gets
  the input's format.

Examples:
  linerepair plan.csv -o repaired.csv
  linerepair scan.lines -t 2 -o repaired.geojson --preview preview.png
  linerepair plans/*.geojson --out-dir repaired -j 0 --stats
  linerepair roads.shp -o roads_repaired.fgb
  linerepair plans/*.lines --no-output --stats --preview 'previews/{name}.png'
  detector | linerepair > repaired.lines

Exit status:
  0  every input was repaired and written
  1  an input could not be read, repaired or written (the others go on)
  2  a usage error: nothing was read or written

See linerepair(1) for more.)";

std::string version_text() {
    // The first number comes from the header this was compiled with, the second from the library
    // at run time; the two can differ when the library is shared.
    return std::string("linerepair ") + LINEREPAIR_VERSION_STRING + " (library " + linerepair_version() + ")";
}

}  // namespace
}  // namespace linerepair_cli

int main(int argc, char **argv) {
    using namespace linerepair_cli;
    // Comes before anything that can make a temporary file, so a signal at any later moment finds
    // the clean-up in place.
    remove_pending_files_on_signals();
    ::signal(SIGPIPE, SIG_IGN);
    ogr_setup();
    Options options;
    CLI::App app{"Repairs line segment sets: trims hidden segments, snaps nearby endpoints and "
                 "attaches dangling ends.",
                 "linerepair"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.footer(help_footer);
    // Gives CLI11's own errors the same prefix and closing hint as a UsageError reported further
    // down.
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return "linerepair: " + printable(e.what(), 200) + "\nRun with --help for more information.\n";
    });
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", version_text, "Print the tool's and the library's version and exit");
    app.add_option("FILE", options.inputs,
                   "Segment files (.csv, .lines, .json, .geojson, and through GDAL .gpkg, .shp, .fgb, "
                   ".dxf and every vector format it reads); - or none reads standard input");
    app.add_option("-o,--output", options.output,
                   "Output file, format by extension (a device or pipe: CSV); - or no -o writes "
                   "standard output")
        ->option_text("FILE");
    app.add_flag("--no-output", options.no_output,
                 "Write no segments: for runs that make only a preview, report, debug image or counts");
    app.add_option("--out-dir", options.out_dir,
                   "Directory for the outputs of several inputs (one file per input, same name)")
        ->option_text("DIR");
    app.add_option("-t,--threshold", options.threshold,
                   "Snapping and attachment distance in pixels, default 3 (the last one given counts); "
                   "a negative one acts as its absolute value, nan disables snapping")
        ->check(CLI::Validator(
            // CLI11 reads an empty value as 0, which would silently disable snapping.
            [](std::string &value) {
                // A validator returns its complaint, and an empty string means that the value is
                // accepted.
                return value.find_first_not_of(" \t") == std::string::npos ? std::string("needs a number")
                                                                          : std::string();
            },
            ""))
        ->option_text("DISTANCE")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--input-format", options.input_format,
                   "csv, lines, json, geojson or a GDAL vector format (gpkg, shp, fgb, dxf, ...): the "
                   "format of inputs without a known extension (GDAL's formats from standard input "
                   "need it)")
        ->option_text("FORMAT");
    app.add_option("--output-format", options.output_format,
                   "csv, lines, json, geojson or a GDAL vector format: the format of -, of outputs "
                   "without a known extension and of --out-dir outputs")
        ->option_text("FORMAT");
    app.add_option("--format", options.format, "Sets both --input-format and --output-format")
        ->option_text("FORMAT");
    app.add_option("--layer", options.layer, "The layer to repair of a file in a GDAL format of several layers")
        ->option_text("NAME");
    // Kept so that --topology-only can exclude it: with the drawing skipped there is no
    // index-colour image to write.
    CLI::Option *debug_image = app.add_option(
        "--debug-image", options.debug_image,
                   "Write the index-colour drawing to this image ({name} = input name in batches)")
        ->option_text("IMAGE");
    app.add_option("--preview", options.preview,
                   "Write a preview picture, .png or .svg ({name} = input name in batches)")
        ->option_text("IMAGE");
    app.add_option("--report", options.report,
                   "Write an HTML page that shows the input, the result and every change, to pan, "
                   "zoom and inspect in a browser ({name} = input name in batches)")
        ->option_text("HTML");
    app.add_option("--preview-width", options.preview_width,
                   "Scale the whole preview to this many pixels wide, from " + std::to_string(preview_min_width) +
                       " (its margins and one pixel) to " + std::to_string(preview_max_side) +
                       " (default: one pixel per unit, scaled down to fit " +
                       std::to_string(preview_default_side) + " pixels)")
        ->check(CLI::Range(preview_min_width, preview_max_side))
        ->option_text("PIXELS");
    app.add_flag("--skip-invalid", options.skip_invalid,
                 "Leave out CSV rows, JSON items and GeoJSON features that cannot be read (an empty part, "
                 "a Point), each named in a warning, and count the features of a GDAL layer that are no "
                 "lines (points, polygons), instead of refusing the file");
    app.add_flag("--drop-points", options.drop_points,
                 "Leave out records whose two ends are equal (segments snapping collapsed)");
    app.add_flag("--topology-only", options.topology_only,
                 "Skip the drawing and trimming: only snap and attach ends, on the coordinates as "
                 "given (for clean vector input; the drawing hides short segments under later ones)")
        ->excludes(debug_image);
    app.add_flag("--stats", options.stats,
                 "Print counts in and out, records hidden, pieces added, passes and the time taken");
    CLI::Option *quiet = app.add_flag("-q,--quiet", options.quiet,
                                      "Print errors only: no warnings, progress or summary");
    app.add_flag("-v,--verbose", options.verbose, "Print the counts of every file")
        ->excludes(quiet);
    app.add_option("-j,--jobs", options.jobs, "Files repaired in parallel, default 1; 0 is one per core")
        ->option_text("N");
    // The check refuses negative numbers, so the default of -1 cannot be typed and marks the
    // option as not given.
    app.add_option("--threads", options.threads,
                   "Threads drawing, trimming and sorting the endpoints of one file, 0 for one per core "
                   "(default: the cores shared "
                   "among the files repaired at once; any count gives the same result)")
        ->check(CLI::NonNegativeNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // exit prints the help, the version or the error, and returns 0 for the first two. CLI11's
        // various error codes are folded into the single status for usage errors.
        const int code = app.exit(e);
        return code == 0 ? 0 : exit_usage;
    }
    try {
        // Checked by hand after parsing, because -j 0 has a meaning and the message can explain
        // it.
        if (options.jobs < 0) {
            throw UsageError("-j " + std::to_string(options.jobs) +
                             ": the number of files at once must be 0 (one per core) or more");
        }
        if (options.jobs == 0) {
            options.jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        }
        if (options.inputs.empty()) {
            if (isatty(STDIN_FILENO)) {
                // At a terminal the tool would seem to hang while it waited for typed segments. An
                // explicit - is still obeyed, since the list is then not empty.
                throw UsageError("no input: name a segment file, or pipe segments into standard input");
            }
            options.inputs.push_back("-");
        }
        // The whole plan is made before the first job starts, so every UsageError comes before any
        // output is written.
        const std::vector<Job> jobs = plan_jobs(options);
        return run_jobs(jobs, options);
    } catch (const UsageError &e) {
        std::cerr << "linerepair: " << printable(e.what(), 4096) << "\nRun with --help for more information.\n";
        return exit_usage;
    } catch (const std::exception &e) {
        // Failures that are not the command line's, such as an InputError raised while looking at
        // the first bytes of an input.
        std::cerr << "linerepair: " << printable(e.what(), 4096) << '\n';
        return exit_failure;
    }
}

