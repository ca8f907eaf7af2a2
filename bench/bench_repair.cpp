// Benchmarks of the whole repair and of each stage on real segment sets and
// synthetic floor plans of 1k to 1M segments, beside the raster floor (the
// canvas and its cv::line calls alone) and the plain reference stages, and
// of the passes on the crowding families. Peak memory is measured in a
// fresh child process per workload.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "floor_plan.h"
#include "hard_families.h"
#include "linerepair.h"
#include "raster.h"
#include "oracle/reference_stages.h"
#include "repair.h"
#include "test_support.h"
#include "topology_check.h"

namespace {

using linerepair::Point2d;
using linerepair::Segment;
using Lines = std::vector<Line2d>;

constexpr double default_threshold = 3.0;

struct Workload {
    std::string name;
    std::string source;  // a file path, or empty for the synthetic plan
    std::size_t count = 0;
};

// The plan with every third segment swapped for a line of about 1000 px
// through one centre: the drawing of long lines on which threads drawing
// in bands would each draw most strokes, and touch most of the canvas.
Lines long_lines(std::size_t count) {
    Lines lines = linerepair::bench::floor_plan(count);
    double cx = 0.0;
    double cy = 0.0;
    for (const Line2d &l : lines) {
        cx += l.x1;
        cy += l.y1;
    }
    cx /= static_cast<double>(lines.size());
    cy /= static_cast<double>(lines.size());
    for (std::size_t i = 0; i < lines.size(); i += 3) {
        const double angle = static_cast<double>(i) * 0.6180339887498949;
        const double dx = 500.0 * std::cos(angle);
        const double dy = 500.0 * std::sin(angle);
        lines[i] = {cx - dx, cy - dy, cx + dx, cy + dy};
    }
    return lines;
}

// Inputs are built once per workload and shared by its benchmarks.
const Lines &input_of(const Workload &w) {
    static std::map<std::string, std::unique_ptr<Lines>> cache;
    auto &slot = cache[w.name];
    if (!slot) {
        slot = std::make_unique<Lines>(!w.source.empty()                 ? test_support::read_lines_file(w.source)
                                       : w.name.rfind("long_lines", 0) == 0 ? long_lines(w.count)
                                                                         : linerepair::bench::floor_plan(w.count));
    }
    return *slot;
}

std::int32_t count_of(const Lines &lines) {
    return static_cast<std::int32_t>(lines.size());
}

void set_size_counters(benchmark::State &state, const Lines &lines) {
    state.counters["segments"] = static_cast<double>(lines.size());
}

void bm_process_lines(benchmark::State &state, const Workload &w, double threshold) {
    const Lines &lines = input_of(w);
    std::int32_t out_count = 0;
    for (auto _ : state) {
        Line2d *result = process_lines(nullptr, lines.data(), count_of(lines), threshold,
                                       &out_count, nullptr);
        benchmark::DoNotOptimize(result);
        free_lines(result);
    }
    set_size_counters(state, lines);
    state.counters["output"] = out_count;
}

// The status interface's call, which alone takes the threads option.
void bm_repair_threads(benchmark::State &state, const Workload &w, int threads) {
    const Lines &lines = input_of(w);
    linerepair_options options;
    linerepair_options_init(&options);
    options.threads = threads;
    std::int32_t out_count = 0;
    for (auto _ : state) {
        linerepair_result result;
        if (linerepair_repair(lines.data(), count_of(lines), &options, &result) != LINEREPAIR_OK) {
            state.SkipWithError(result.message);
        }
        out_count = result.count;
        linerepair_result_free(&result);
    }
    set_size_counters(state, lines);
    state.counters["output"] = out_count;
    state.counters["threads"] = threads;
}

linerepair::Parallelism on_threads(int threads) {
    linerepair::Parallelism parallel;
    parallel.threads = threads;
    return parallel;
}

void bm_render(benchmark::State &state, const Workload &w, int threads) {
    const Lines &lines = input_of(w);
    linerepair::Progress quiet;
    for (auto _ : state) {
        const linerepair::IntBox box = linerepair::check_lines(lines.data(), count_of(lines));
        const auto segments = linerepair::truncate_lines(lines.data(), count_of(lines));
        const linerepair::Raster raster =
            linerepair::render(segments, box, nullptr, quiet, on_threads(threads));
        benchmark::DoNotOptimize(raster.canvas.data);
    }
    set_size_counters(state, lines);
    state.counters["threads"] = threads;
}

void bm_trim(benchmark::State &state, const Workload &w, int threads) {
    const Lines &lines = input_of(w);
    const linerepair::IntBox box = linerepair::check_lines(lines.data(), count_of(lines));
    const auto segments = linerepair::truncate_lines(lines.data(), count_of(lines));
    linerepair::Progress quiet;
    const linerepair::Raster raster = linerepair::render(segments, box, nullptr, quiet);
    for (auto _ : state) {
        const std::vector<Segment> trimmed =
            linerepair::trim_visible(segments, raster, quiet, nullptr, on_threads(threads));
        benchmark::DoNotOptimize(trimmed.data());
    }
    set_size_counters(state, lines);
    state.counters["threads"] = threads;
}

std::vector<Segment> trimmed_of(const Lines &lines) {
    const linerepair::IntBox box = linerepair::check_lines(lines.data(), count_of(lines));
    const auto segments = linerepair::truncate_lines(lines.data(), count_of(lines));
    linerepair::Progress quiet;
    const linerepair::Raster raster = linerepair::render(segments, box, nullptr, quiet);
    return linerepair::trim_visible(segments, raster, quiet);
}

// Times run(segments) on a fresh copy of the input each iteration; the
// copy is not timed.
template <typename Run>
void time_on_copies(benchmark::State &state, const std::vector<Segment> &input, Run &&run) {
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<Segment> segments = input;
        state.ResumeTiming();
        run(segments);
        benchmark::DoNotOptimize(segments.data());
    }
}

// The repair passes exactly as the pipeline runs them, on the trimmed list.
void bm_passes(benchmark::State &state, const Workload &w, double threshold) {
    const Lines &lines = input_of(w);
    const double squared = threshold * threshold;
    int passes = 0;
    time_on_copies(state, trimmed_of(lines), [&](std::vector<Segment> &segments) {
        passes = linerepair::run_passes(segments, squared, LINEREPAIR_MAX_PASSES).passes;
    });
    set_size_counters(state, lines);
    state.counters["passes"] = passes;
}

// The passes alone through the status interface (topology_only) on the
// trimmed list, with a thread count: the passes' share of a threaded call,
// whatever of them runs on threads.
void bm_topology_threads(benchmark::State &state, const Workload &w, int threads) {
    const Lines &lines = input_of(w);
    Lines trimmed;
    for (const Segment &t : trimmed_of(lines)) {
        trimmed.push_back({t.first.x, t.first.y, t.second.x, t.second.y});
    }
    linerepair_options options;
    linerepair_options_init(&options);
    options.topology_only = 1;
    options.threads = threads;
    std::int32_t out_count = 0;
    int passes = 0;
    for (auto _ : state) {
        linerepair_result result;
        if (linerepair_repair(trimmed.data(), count_of(trimmed), &options, &result) != LINEREPAIR_OK) {
            state.SkipWithError(result.message);
        }
        out_count = result.count;
        passes = result.passes;
        linerepair_result_free(&result);
    }
    set_size_counters(state, lines);
    state.counters["output"] = out_count;
    state.counters["passes"] = passes;
    state.counters["threads"] = threads;
}

// The passes as run_passes runs them, each timed on its own: the first
// pass, and the slowest later pass that changed fewer than 1 % of the
// segments (compared with the list before it, outside the timing).
void bm_pass_costs(benchmark::State &state, const Workload &w) {
    const Lines &lines = input_of(w);
    const std::vector<Segment> trimmed = trimmed_of(lines);
    const double squared = default_threshold * default_threshold;
    double first_ms = 0.0;
    double quiet_ms = 0.0;
    int quiet_passes = 0;
    for (auto _ : state) {
        std::vector<Segment> segments = trimmed;
        test_support::Topology topology(trimmed, squared);
        quiet_ms = 0.0;
        quiet_passes = 0;
        bool changed = true;
        for (int pass = 0; changed && pass < LINEREPAIR_MAX_PASSES; ++pass) {
            const std::vector<Segment> before = topology.list.segments();
            const auto start = std::chrono::steady_clock::now();
            changed = topology.snap();
            changed = topology.attach() || changed;
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            segments = topology.list.segments();
            std::size_t moved = segments.size() - before.size();
            for (std::size_t i = 0; i < before.size(); ++i) {
                moved += std::memcmp(&before[i], &segments[i], sizeof(Segment)) != 0 ? 1 : 0;
            }
            if (pass == 0) {
                first_ms = ms;
            } else if (moved * 100 < before.size()) {
                quiet_ms = std::max(quiet_ms, ms);
                ++quiet_passes;
            }
        }
    }
    set_size_counters(state, lines);
    state.counters["first_pass_ms"] = first_ms;
    state.counters["quiet_pass_ms"] = quiet_ms;
    state.counters["quiet_passes"] = quiet_passes;
    state.counters["quiet_over_first"] = first_ms > 0.0 ? quiet_ms / first_ms : 0.0;
}

// A long pass chain: levers, each a long segment held at its left end by
// a stub, whose free right end lies 1.03 from the lever before it. When a
// lever's free end attaches it tilts, which brings the lever before it
// within the threshold 1 of the next free end; that end lies further left,
// earlier in key order, so it attaches one pass later. One lever per pass.
// A pivoted diagonal starts the chain. Above it, `background` segments of
// the trimmed synthetic plan, which settle in the first passes. The chain
// is drawn at a tenth of the plan's scale (for the threshold 0.1), so that
// it spans about the plan's width and the grids stay as fine as the plan's.
constexpr double chain_scale = 0.1;
std::vector<Segment> pass_chain(std::size_t levers, std::size_t background) {
    std::vector<Segment> out;
    if (background > 0) {
        for (Segment s : trimmed_of(linerepair::bench::floor_plan(background))) {
            s.first.y += 100.0;
            s.second.y += 100.0;
            out.push_back(s);
        }
    }
    const double k = 0.8485;
    const double shift = 90.0 * static_cast<double>(levers);
    const auto mirrored = [shift](Point2d p) { return Point2d{shift - chain_scale * p.x, chain_scale * p.y}; };
    out.push_back({mirrored({-50.0, -50.0}), mirrored({50.0, 50.0})});
    out.push_back({mirrored({50.9, 48.0}), mirrored({50.9, 53.0})});
    const double gap = 1.03;
    double x = k;
    for (std::size_t i = 0; i < levers; ++i) {
        const double y = i % 2 == 0 ? -k : -k + gap;
        const Point2d far{x + (i == 0 ? 1000.0 - k : 1000.0), y};
        out.push_back({mirrored({x, y}), mirrored(far)});
        out.push_back({mirrored(far), mirrored({far.x, i % 2 == 0 ? y - 5.0 : y + 5.0})});
        x += i == 0 ? 900.0 - k : 900.0;
    }
    return out;
}

// The passes with the region walk (automatic, as the pipeline runs them)
// against every key walked in every stage, on the same list.
void bm_walks(benchmark::State &state, const std::vector<Segment> *input, double threshold,
              linerepair::Walk walk) {
    int passes = 0;
    std::uint64_t walked = 0;
    time_on_copies(state, *input, [&](std::vector<Segment> &segments) {
        linerepair::Probe probe;
        probe.walk = walk;
        passes = linerepair::run_passes(segments, threshold * threshold, 1 << 20, nullptr, nullptr, &probe).passes;
        walked = probe.counts.walked_keys;
    });
    state.counters["segments"] = static_cast<double>(input->size());
    state.counters["passes"] = passes;
    state.counters["walked_keys"] = static_cast<double>(walked);
}

// What any index-colour raster pass must pay: the canvas and one cv::line
// per segment, with the same arguments as rendering, and nothing else.
// The canvas comes from malloc, which after a large free reuses the
// process's faulted-in pages; cold, it is mapped afresh every time, so
// that each page faults as in a process's first call.
void bm_raster_floor(benchmark::State &state, const Workload &w, bool cold) {
    const Lines &lines = input_of(w);
    const linerepair::IntBox box = linerepair::check_lines(lines.data(), count_of(lines));
    std::vector<std::pair<cv::Point, cv::Point>> points;
    for (const Line2d &l : lines) {
        points.push_back({{static_cast<int>(l.x1) - box.min_x + 2, static_cast<int>(l.y1) - box.min_y + 2},
                          {static_cast<int>(l.x2) - box.min_x + 2, static_cast<int>(l.y2) - box.min_y + 2}});
    }
    const int rows = box.max_y - box.min_y + 4;
    const int cols = box.max_x - box.min_x + 4;
    const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 3;
    for (auto _ : state) {
        void *mapped = cold ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                            : nullptr;
        if (mapped == MAP_FAILED) {
            state.SkipWithError("cannot map the canvas");
            break;
        }
        cv::Mat canvas = cold ? cv::Mat(rows, cols, CV_8UC3, mapped) : cv::Mat(rows, cols, CV_8UC3);
        canvas.setTo(cv::Scalar(255, 255, 255, 0));
        for (std::size_t i = 0; i < points.size(); ++i) {
            const cv::Scalar colour(static_cast<double>((i >> 16) & 255),
                                    static_cast<double>((i >> 8) & 255),
                                    static_cast<double>(i & 255), 0);
            cv::line(canvas, points[i].first, points[i].second, colour, 3, 8, 0);
        }
        benchmark::DoNotOptimize(canvas.data);
        if (cold) {
            canvas.release();
            munmap(mapped, bytes);
        }
    }
    set_size_counters(state, lines);
    state.counters["canvas_bytes"] = static_cast<double>(rows) * cols * 3;
}

void bm_plain(benchmark::State &state, const Workload &w, double threshold) {
    const Lines &lines = input_of(w);
    int passes = 0;
    for (auto _ : state) {
        const auto result = linerepair::reference::run_pipeline(lines.data(), count_of(lines),
                                                                threshold, LINEREPAIR_MAX_PASSES);
        passes = result.passes;
        benchmark::DoNotOptimize(result.lines.data());
    }
    set_size_counters(state, lines);
    state.counters["passes"] = passes;
}

// The crowding families run through the passes alone: drawing would hide
// all copies but one, and the passes are where crowds used to cost.
struct FamilyRun {
    const linerepair::families::Family *family;
    std::size_t count;
};

void bm_family_passes(benchmark::State &state, FamilyRun run) {
    int passes = 0;
    std::size_t output = 0;
    time_on_copies(state, run.family->make(run.count), [&](std::vector<Segment> &segments) {
        passes = linerepair::run_passes(segments, default_threshold * default_threshold,
                                        LINEREPAIR_MAX_PASSES).passes;
        output = segments.size();
    });
    state.counters["segments"] = static_cast<double>(run.count);
    state.counters["output"] = static_cast<double>(output);
    state.counters["passes"] = passes;
}

void bm_family_plain(benchmark::State &state, FamilyRun run) {
    const double squared = default_threshold * default_threshold;
    int passes = 0;
    time_on_copies(state, run.family->make(run.count), [&](std::vector<Segment> &segments) {
        bool changed = true;
        for (passes = 0; changed && passes < LINEREPAIR_MAX_PASSES; ++passes) {
            changed = linerepair::reference::snap_endpoints(segments, squared);
            if (linerepair::reference::attach_dangling_ends(segments, squared)) {
                changed = true;
            }
        }
    });
    state.counters["segments"] = static_cast<double>(run.count);
    state.counters["passes"] = passes;
}

long high_water_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

std::vector<Workload> workloads();

// Child mode: build one input, note the resident size, run process_lines
// (or, given a thread count, linerepair_repair with it) once and print the
// resident size before and the high-water mark after.
int peak_memory_child(const std::string &name, double threshold, int threads) {
    for (const Workload &w : workloads()) {
        if (w.name != name) {
            continue;
        }
        const Lines &lines = input_of(w);
        // One small call first, so that code pages and allocator arenas
        // that any call faults in are not charged to this one.
        const Lines warm_up = linerepair::bench::floor_plan(200);
        std::int32_t warm_count = 0;
        free_lines(process_lines(nullptr, warm_up.data(), count_of(warm_up), threshold,
                                 &warm_count, nullptr));
        const long before = resident_kib();
        if (threads > 0) {
            linerepair_options options;
            linerepair_options_init(&options);
            options.distance_threshold = threshold;
            options.threads = threads;
            linerepair_result result;
            if (linerepair_repair(lines.data(), count_of(lines), &options, &result) != LINEREPAIR_OK) {
                return 1;
            }
            const long peak = high_water_kib();
            linerepair_result_free(&result);
            std::printf("%ld %ld\n", before, peak);
            return 0;
        }
        std::int32_t out_count = 0;
        Line2d *result = process_lines(nullptr, lines.data(), count_of(lines), threshold,
                                       &out_count, nullptr);
        const long peak = high_water_kib();
        free_lines(result);
        std::printf("%ld %ld\n", before, peak);
        return 0;
    }
    return 1;
}

// Child mode for a family: the same, around one run of the passes.
int family_peak_memory_child(const std::string &name, std::size_t count) {
    for (const linerepair::families::Family &family : linerepair::families::all()) {
        if (family.name != name) {
            continue;
        }
        std::vector<Segment> warm_up = family.make(200);
        linerepair::run_passes(warm_up, default_threshold * default_threshold, LINEREPAIR_MAX_PASSES);
        std::vector<Segment> segments = family.make(count);
        const long before = resident_kib();
        linerepair::run_passes(segments, default_threshold * default_threshold, LINEREPAIR_MAX_PASSES);
        const long peak = high_water_kib();
        std::printf("%ld %ld\n", before, peak);
        return 0;
    }
    return 1;
}

// Runs one child for the peak growth of resident memory during one call and
// reports it against the budget of canvas bytes (of the drawing of these
// lines) plus 200 bytes per segment, and per segment.
void report_peak_memory(benchmark::State &state, const std::string &command, const Lines &lines) {
    const linerepair::IntBox box = linerepair::check_lines(lines.data(), count_of(lines));
    const double canvas = (static_cast<double>(box.max_y) - box.min_y + 4) *
                          (static_cast<double>(box.max_x) - box.min_x + 4) * 3;
    long before = -1;
    long peak = -1;
    for (auto _ : state) {
        FILE *pipe = popen(command.c_str(), "r");
        if (pipe == nullptr || std::fscanf(pipe, "%ld %ld", &before, &peak) != 2) {
            state.SkipWithError("peak memory child failed");
        }
        if (pipe != nullptr) {
            pclose(pipe);
        }
    }
    const double growth = static_cast<double>(peak - before) * 1024.0;
    const double budget = canvas + 200.0 * static_cast<double>(lines.size());
    state.counters["peak_growth_bytes"] = growth;
    state.counters["budget_bytes"] = budget;
    state.counters["growth_over_budget"] = growth / budget;
    state.counters["bytes_per_segment"] = growth / static_cast<double>(lines.size());
    set_size_counters(state, lines);
}

// The whole call on a workload, in a fresh process.
void bm_peak_memory(benchmark::State &state, const Workload &w, double threshold,
                    const std::string &self, int threads) {
    report_peak_memory(state, "'" + self + "' --peak-memory " + w.name + " " + std::to_string(threshold) +
                                  " " + std::to_string(threads),
                       input_of(w));
    if (threads > 0) {
        state.counters["threads"] = threads;
    }
}

// The passes alone on a family. They run after the canvas is released, so
// bytes_per_segment says what the passes take on their own.
void bm_family_peak_memory(benchmark::State &state, FamilyRun run, const std::string &self) {
    Lines lines;
    for (const Segment &s : run.family->make(run.count)) {
        lines.push_back({s.first.x, s.first.y, s.second.x, s.second.y});
    }
    report_peak_memory(state, "'" + self + "' --peak-memory-family " + run.family->name + " " +
                                  std::to_string(run.count),
                       lines);
}

std::vector<Workload> workloads() {
    std::vector<Workload> list;
    // The bundled sets, then the benchmark drawings (data/README.md):
    // detector output on photos, a scan and renderings of a map and a
    // part, and vector exports of a map, plans, a part and a board.
    for (const char *set : {"raster_floorplan_house_lsd", "vector_floorplan_house", "photo_building_lsd",
                            "photo_aerial_lsd", "photo_circuit_board_lsd", "scan_sudoku_lsd",
                            "raster_map_africa_lsd", "raster_part_ctrlbox_lsd", "vector_map_western_europe",
                            "vector_plan_house_plans", "vector_part_isometric", "vector_pcb_coldfire"}) {
        const std::string path = test_support::data_file(std::string(set) + ".lines");
        if (std::ifstream(path)) {
            list.push_back({set, path, 0});
        }
    }
    for (const auto &size : {std::pair<const char *, std::size_t>{"synth_1k", 1000},
                             {"synth_10k", 10000}, {"synth_100k", 100000}, {"synth_1M", 1000000},
                             {"long_lines_100k", 100000}}) {
        list.push_back({size.first, "", size.second});
    }
    return list;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 5 && std::strcmp(argv[1], "--peak-memory") == 0) {
        return peak_memory_child(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
    }
    if (argc == 4 && std::strcmp(argv[1], "--peak-memory-family") == 0) {
        return family_peak_memory_child(argv[2], std::strtoull(argv[3], nullptr, 10));
    }
    const std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    char resolved[4096];
    const ssize_t length = readlink(self.c_str(), resolved, sizeof resolved - 1);
    const std::string exe = length > 0 ? std::string(resolved, static_cast<std::size_t>(length)) : argv[0];

    for (const Workload &w : workloads()) {
        const bool big = w.count >= 100000;
        const auto tune = [big](benchmark::internal::Benchmark *b) {
            b->Unit(benchmark::kMillisecond);
            if (big) {
                b->Iterations(1);
            }
        };
        tune(benchmark::RegisterBenchmark(("process_lines/" + w.name).c_str(), bm_process_lines, w,
                                          default_threshold));
        tune(benchmark::RegisterBenchmark(("render/" + w.name).c_str(), bm_render, w, 1));
        tune(benchmark::RegisterBenchmark(("trim/" + w.name).c_str(), bm_trim, w, 1));
        // The threads option: the whole call, the two raster stages and
        // the passes with one thread and with eight.
        for (const int threads : {1, 8}) {
            const std::string t = "/threads:" + std::to_string(threads);
            tune(benchmark::RegisterBenchmark(("repair/" + w.name + t).c_str(), bm_repair_threads, w, threads));
            tune(benchmark::RegisterBenchmark(("topology/" + w.name + t).c_str(), bm_topology_threads, w,
                                              threads));
            if (threads > 1) {
                tune(benchmark::RegisterBenchmark(("render/" + w.name + t).c_str(), bm_render, w, threads));
                tune(benchmark::RegisterBenchmark(("trim/" + w.name + t).c_str(), bm_trim, w, threads));
            }
            benchmark::RegisterBenchmark(("peak_memory/" + w.name + t).c_str(), bm_peak_memory, w,
                                         default_threshold, exe, threads)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
        tune(benchmark::RegisterBenchmark(("passes/" + w.name).c_str(), bm_passes, w, default_threshold));
        tune(benchmark::RegisterBenchmark(("raster_floor/" + w.name).c_str(), bm_raster_floor, w, false));
        tune(benchmark::RegisterBenchmark(("raster_floor_cold/" + w.name).c_str(), bm_raster_floor, w, true));
        if (w.count >= 100000) {
            tune(benchmark::RegisterBenchmark(("pass_costs/" + w.name).c_str(), bm_pass_costs, w));
        }
        if (w.count == 100000) {
            tune(benchmark::RegisterBenchmark(("process_lines_threshold_x10/" + w.name).c_str(),
                                              bm_process_lines, w, 10 * default_threshold));
        }
        if (w.count == 1000 || w.count == 10000) {
            benchmark::RegisterBenchmark(("plain_process_lines/" + w.name).c_str(), bm_plain, w,
                                         default_threshold)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(w.count == 10000 ? 1 : 3);
        }
        benchmark::RegisterBenchmark(("peak_memory/" + w.name).c_str(), bm_peak_memory, w,
                                     default_threshold, exe, 0)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
    }
    // Each family at two sizes 10x apart; the plain stages, quadratic, at
    // the smaller one. Copies take well under a millisecond at 10k, where
    // the whole list sits in cache, so they start at 100k; nested segments
    // 5 px apart still cost quadratic work, so they start at 1k.
    for (const linerepair::families::Family &family : linerepair::families::all()) {
        const std::size_t small = family.name == "nested_5px"             ? 1000
                                  : family.name.rfind("copies", 0) == 0 ? 100000
                                                                        : 10000;
        for (const std::size_t count : {small, 10 * small}) {
            const FamilyRun run{&family, count};
            const std::string suffix = family.name + "/" + std::to_string(count);
            benchmark::RegisterBenchmark(("family_passes/" + suffix).c_str(), bm_family_passes, run)
                ->Unit(benchmark::kMillisecond);
            if (count == small) {
                benchmark::RegisterBenchmark(("family_plain/" + suffix).c_str(), bm_family_plain, run)
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(1);
            }
            benchmark::RegisterBenchmark(("family_peak_memory/" + suffix).c_str(),
                                         bm_family_peak_memory, run, exe)
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    // Region walk or every key, on the 1M plan (threshold 3) and on long
    // pass chains (the threshold the levers are built for); inputs are
    // made at their first run.
    std::map<std::string, std::vector<Segment>> walk_inputs;
    for (const char *name : {"synth_1M", "chain_100k", "chain_1M"}) {
        for (const auto &walk : {std::make_pair(linerepair::Walk::automatic, "region"),
                                 std::make_pair(linerepair::Walk::every_key, "every_key")}) {
            const std::string input = name;
            benchmark::RegisterBenchmark(("walks/" + input + "/" + walk.second).c_str(),
                                         [input, walk, &walk_inputs](benchmark::State &state) {
                                             std::vector<Segment> &in = walk_inputs[input];
                                             if (in.empty()) {
                                                 in = input == "synth_1M" ? trimmed_of(linerepair::bench::floor_plan(1000000))
                                                      : input == "chain_100k" ? pass_chain(std::getenv("CHAIN_LEVERS") ? std::strtoul(std::getenv("CHAIN_LEVERS"), nullptr, 10) : 300, 100000)
                                                                              : pass_chain(300, 1000000);
                                             }
                                             bm_walks(state, &in, input == "synth_1M" ? 3.0 : chain_scale, walk.first);
                                         })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(1);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
