// linerepair: the command-line tool. Reads segments (CSV, raw records, JSON,
// GeoJSON), repairs them with one process_lines call per file, writes the
// result atomically, and optionally a debug image, a preview and counts.
// Exit status: 0 done, 1 a file could not be repaired, 2 usage error.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "linerepair.h"
#include "pending_file.h"
#include "preview.h"
#include "segment_io.h"

namespace linerepair_cli {
namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr const char *name_placeholder = "{name}";

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Options {
    std::vector<std::string> inputs;
    std::string output;
    std::string out_dir;
    std::string format;
    std::string debug_image;
    std::string preview;
    double threshold = 3.0;
    int preview_width = 0;
    int jobs = 1;
    bool stats = false;
};

// One file's work, with every path settled before anything runs.
struct Job {
    std::string input;
    Format input_format = Format::csv;
    std::string output;  // "-" is standard output
    Format output_format = Format::csv;
    std::string debug_image;
    std::string preview;
};

struct Counts {
    std::size_t in = 0;
    std::size_t out = 0;
    long long removed = 0;
    long long added = 0;
    double milliseconds = 0.0;
};

bool ends_with(const std::string &s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

using Result = std::unique_ptr<Line2d[], void (*)(Line2d *)>;

Result call_library(const std::vector<Line2d> &lines, double threshold, const char *debug_image,
                    std::int32_t &count) {
    const std::unique_ptr<RepairProcessor, void (*)(RepairProcessor *)> processor(
        create_repair_processor(), destroy_repair_processor);
    return Result(process_lines(processor.get(), lines.data(), static_cast<std::int32_t>(lines.size()),
                                threshold, &count, debug_image),
                  free_lines);
}

// The library names a refused record as "lines[17].y2 is NaN"; the user
// knows it as a line or record of their file.
[[noreturn]] void report_refusal(const SegmentList &list, const std::exception &e) {
    const std::string message = e.what();
    const std::string prefix = "lines[";
    if (message.compare(0, prefix.size(), prefix) == 0) {
        const std::size_t close = message.find(']');
        if (close != std::string::npos) {
            try {
                const std::size_t index = std::stoul(message.substr(prefix.size(), close - prefix.size()));
                if (index < list.lines.size()) {
                    std::string rest = message.substr(close + 1);
                    if (!rest.empty() && rest.front() == '.') {
                        rest.erase(0, 1);
                    }
                    throw InputError(list.describe_record(index) + ": " + rest);
                }
            } catch (const std::logic_error &) {
                // Not a record number after all: report the message as it is.
            }
        }
    }
    throw InputError(list.source_name + ": " + message);
}

SegmentList read_input(const Job &job) {
    if (job.input == "-") {
        return read_segments(std::cin, job.input_format, "<stdin>");
    }
    std::ifstream in(job.input, std::ios::binary);
    if (!in) {
        throw InputError(job.input + ": cannot open for reading");
    }
    return read_segments(in, job.input_format, job.input);
}

Counts run_job(const Job &job, const Options &options) {
    const SegmentList list = read_input(job);
    if (list.lines.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw InputError(list.source_name + ": " + std::to_string(list.lines.size()) +
                         " segments, more than one call can take");
    }

    std::optional<PendingFile> debug_file;
    if (!job.debug_image.empty()) {
        debug_file.emplace(job.debug_image);
    }
    std::int32_t count = 0;
    Counts counts;
    counts.in = list.lines.size();
    const auto start = std::chrono::steady_clock::now();
    Result repaired(nullptr, free_lines);
    try {
        repaired = call_library(list.lines, options.threshold,
                                debug_file ? debug_file->temp_path().c_str() : nullptr, count);
    } catch (const std::invalid_argument &e) {
        report_refusal(list, e);
    } catch (const std::out_of_range &e) {
        report_refusal(list, e);
    } catch (const std::length_error &e) {
        report_refusal(list, e);
    }
    counts.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    counts.out = static_cast<std::size_t>(count);

    if (debug_file && !debug_file->writes_in_place()) {
        // The library ignores a failed image write; an empty file shows it.
        std::ifstream check(debug_file->temp_path(), std::ios::binary | std::ios::ate);
        if (!check || check.tellg() <= 0) {
            throw std::runtime_error(job.debug_image + ": cannot write the debug image");
        }
    }

    if (options.stats) {
        // The interface returns no counts. A NaN threshold disables snapping
        // and attachment, so that call returns the trimmed list alone; the
        // passes only ever add pieces to it.
        std::int32_t trimmed = 0;
        call_library(list.lines, std::numeric_limits<double>::quiet_NaN(), nullptr, trimmed);
        counts.removed = static_cast<long long>(counts.in) - trimmed;
        counts.added = static_cast<long long>(counts.out) - trimmed;
    }

    std::optional<PendingFile> output_file;
    if (!job.output.empty() && job.output != "-") {
        output_file.emplace(job.output);
        std::ofstream out(output_file->temp_path(), std::ios::binary | std::ios::trunc);
        write_segments(out, job.output_format, repaired.get(), counts.out);
        out.close();
        if (!out) {
            throw std::runtime_error(job.output + ": cannot write the file");
        }
    }

    std::optional<PendingFile> preview_file;
    if (!job.preview.empty()) {
        preview_file.emplace(job.preview);
        const PreviewKind kind = ends_with(job.preview, ".svg") ? PreviewKind::svg : PreviewKind::png;
        try {
            write_preview(preview_file->temp_path(), kind, list.lines, repaired.get(), counts.out,
                          options.preview_width);
        } catch (const cv::Exception &e) {
            throw std::runtime_error(job.preview + ": cannot write the preview: " + e.msg);
        } catch (const std::runtime_error &e) {
            throw std::runtime_error(job.preview + ": cannot write the preview: " + e.what());
        }
    }

    // Standard output cannot be taken back, so it comes after everything
    // that may still fail, and every file is complete before the first rename.
    if (job.output == "-") {
        write_segments(std::cout, job.output_format, repaired.get(), counts.out);
        std::cout.flush();
        if (!std::cout) {
            throw std::runtime_error("cannot write to standard output");
        }
    }
    for (std::optional<PendingFile> *file : {&output_file, &debug_file, &preview_file}) {
        if (*file) {
            (*file)->commit();
        }
    }
    return counts;
}

// Serialises messages and the progress bar of parallel jobs on stderr.
class Console {
public:
    Console(std::size_t total, bool progress) : total_(total), progress_(progress) {}

    void message(const std::string &text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        clear_bar();
        std::cerr << text << '\n';
        draw_bar();
    }

    void finished_one() {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++done_;
        clear_bar();
        draw_bar();
    }

    void close() {
        const std::lock_guard<std::mutex> lock(mutex_);
        clear_bar();
        std::cerr.flush();
    }

private:
    void clear_bar() {
        if (progress_) {
            std::cerr << "\r\033[K";
        }
    }

    void draw_bar() {
        if (!progress_) {
            return;
        }
        constexpr std::size_t bar_width = 30;
        const std::size_t filled = total_ == 0 ? bar_width : done_ * bar_width / total_;
        std::cerr << '[' << std::string(filled, '#') << std::string(bar_width - filled, ' ') << "] "
                  << done_ << '/' << total_ << " files" << std::flush;
    }

    std::mutex mutex_;
    std::size_t total_;
    std::size_t done_ = 0;
    bool progress_;
};

std::string describe_counts(const std::string &name, const Counts &c) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(1);
    text << name << ": " << c.in << " in, " << c.out << " out, " << c.removed << " removed, "
         << c.added << " added by splits, " << c.milliseconds << " ms";
    return text.str();
}

Format resolve_format(const std::string &path, const Options &options, const char *role) {
    if (!options.format.empty() && (path == "-" || !format_from_path(path))) {
        return *format_from_name(options.format);
    }
    if (const std::optional<Format> f = format_from_path(path)) {
        return *f;
    }
    if (path == "-") {
        throw UsageError(std::string("standard ") + role + " needs --format");
    }
    throw UsageError(path + ": unknown format (use .csv, .lines, .json, .geojson or --format)");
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
    const std::size_t at = pattern.find(name_placeholder);
    if (at != std::string::npos) {
        pattern.replace(at, std::char_traits<char>::length(name_placeholder), name);
    }
    return pattern;
}

void check_image_path(const std::string &path, const char *option, bool batch) {
    if (path.empty()) {
        return;
    }
    if (batch && path.find(name_placeholder) == std::string::npos) {
        throw UsageError(std::string(option) + " with several inputs needs " + name_placeholder +
                         " in the path, e.g. out/" + name_placeholder + ".png");
    }
}

std::vector<Job> plan_jobs(const Options &options) {
    if (!options.format.empty() && !format_from_name(options.format)) {
        throw UsageError("--format must be csv, lines, json or geojson");
    }
    const bool batch = options.inputs.size() > 1 || !options.out_dir.empty();
    if (options.inputs.size() > 1 && options.out_dir.empty()) {
        throw UsageError("several inputs need --out-dir");
    }
    if (batch && !options.output.empty()) {
        throw UsageError("-o and --out-dir exclude each other");
    }
    check_image_path(options.debug_image, "--debug-image", batch);
    check_image_path(options.preview, "--preview", batch);
    if (!options.debug_image.empty() && !cv::haveImageWriter(options.debug_image)) {
        throw UsageError("--debug-image: no image writer for " + options.debug_image);
    }
    if (!options.preview.empty()) {
        if (!ends_with(options.preview, ".png") && !ends_with(options.preview, ".svg")) {
            throw UsageError("--preview must name a .png or .svg file");
        }
    }

    std::vector<Job> jobs;
    std::set<std::string> targets;
    for (const std::string &input : options.inputs) {
        if (batch && input == "-") {
            throw UsageError("standard input cannot be part of a batch");
        }
        Job job;
        job.input = input;
        job.input_format = resolve_format(input, options, "input");
        const std::string name = stem_of(input);
        if (batch) {
            job.output_format = options.format.empty() ? job.input_format : *format_from_name(options.format);
            job.output = options.out_dir + "/" + name + std::string(format_extension(job.output_format));
        } else {
            job.output = options.output.empty() ? "-" : options.output;
            job.output_format = job.output == "-" && options.format.empty()
                                    ? job.input_format
                                    : resolve_format(job.output, options, "output");
        }
        job.debug_image = with_name(options.debug_image, name);
        job.preview = with_name(options.preview, name);
        for (const std::string *path : {&job.output, &job.debug_image, &job.preview}) {
            if (!path->empty() && *path != "-" && !targets.insert(*path).second) {
                throw UsageError("two outputs would be written to " + *path);
            }
        }
        if (job.output == "-" && job.output_format == Format::lines && isatty(STDOUT_FILENO)) {
            throw UsageError("refusing to write binary records to a terminal: use -o or --format");
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

int run_jobs(const std::vector<Job> &jobs, const Options &options) {
    if (!options.out_dir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(options.out_dir, error);
        if (error) {
            std::cerr << options.out_dir << ": cannot create the directory: " << error.message() << '\n';
            return exit_failure;
        }
    }
    Console console(jobs.size(), jobs.size() > 1 && isatty(STDERR_FILENO));
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto worker = [&]() {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            try {
                const Counts counts = run_job(jobs[i], options);
                if (options.stats) {
                    console.message(describe_counts(jobs[i].input, counts));
                }
            } catch (const std::bad_alloc &) {
                console.message(jobs[i].input + ": out of memory");
                failed = true;
            } catch (const std::exception &e) {
                console.message(e.what());
                failed = true;
            }
            console.finished_one();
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
    return failed ? exit_failure : 0;
}

}  // namespace
}  // namespace linerepair_cli

int main(int argc, char **argv) {
    using namespace linerepair_cli;
    Options options;
    CLI::App app{"Repairs line segment sets: trims hidden segments, snaps nearby endpoints and "
                 "attaches dangling ends.",
                 "linerepair"};
    app.set_version_flag("--version", std::string(LINEREPAIR_VERSION_STRING));
    app.add_option("inputs", options.inputs,
                   "Segment files (.csv, .lines, .json, .geojson); - reads standard input")
        ->required();
    app.add_option("-o,--output", options.output,
                   "Output file, format by extension; - or no -o writes standard output");
    app.add_option("--out-dir", options.out_dir,
                   "Directory for the outputs of several inputs (one file per input, same name)");
    app.add_option("-t,--threshold", options.threshold,
                   "Snapping and attachment distance in pixels")
        ->capture_default_str();
    app.add_option("--format", options.format,
                   "csv, lines, json or geojson: the format of - and of outputs without a known "
                   "extension");
    app.add_option("--debug-image", options.debug_image,
                   "Write the index-colour drawing to this image ({name} = input name in batches)");
    app.add_option("--preview", options.preview,
                   "Write a preview picture, .png or .svg ({name} = input name in batches)");
    app.add_option("--preview-width", options.preview_width,
                   "Scale the preview to this many pixels wide (default: one pixel per unit)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--stats", options.stats,
                 "Print counts in and out, segments removed, pieces added and the time taken");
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
        std::cerr << "linerepair: " << e.what() << "\nRun with --help for more information.\n";
        return exit_usage;
    }
}
