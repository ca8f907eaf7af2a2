// The status interface: refused input as statuses with messages, the bits
// of process_lines with the defaults, statistics, sources, dropped points,
// options read by struct_size, and progress with cancellation at any call.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "memory_limit.h"
#include "repair.h"
#include "status_api.h"
#include "test_support.h"

namespace {

using test_support::TempDir;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

const std::string floor_plan = std::string(LINEREPAIR_DATA_DIR) + "/raster_floorplan_house_lsd.lines";

linerepair_options defaults() {
    linerepair_options options;
    linerepair_options_init(&options);
    return options;
}

// What a failed call must leave in the result, whatever failed.
void expect_failed_result(const linerepair_result &r) {
    EXPECT_EQ(r.lines, nullptr);
    EXPECT_EQ(r.sources, nullptr);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.passes, 0);
    EXPECT_EQ(r.hidden, 0);
    EXPECT_EQ(r.added, 0);
    EXPECT_LT(std::strlen(r.message), sizeof r.message);
}

std::vector<Line2d> lines_of(const linerepair_result &r) {
    return std::vector<Line2d>(r.lines, r.lines + r.count);
}

std::vector<std::int32_t> sources_of(const linerepair_result &r) {
    return std::vector<std::int32_t>(r.sources, r.sources + r.count);
}

struct Refusal {
    const char *name;
    std::vector<Line2d> lines;
    bool null_lines;
    linerepair_status status;
    const char *message;  // the whole message, or its start when prefix
    bool prefix;
};

const Refusal refusals[] = {
    {"NaN", {{0, 0, 1, 1}, {0, 0, nan, 1}}, false, LINEREPAIR_INVALID_ARGUMENT,
     "lines[1].x2 is NaN", false},
    {"PlusInfinity", {{0, inf, 1, 1}}, false, LINEREPAIR_INVALID_ARGUMENT, "lines[0].y1 is +inf", false},
    {"MinusInfinity", {{0, 0, 1, 1}, {0, 0, 1, -inf}}, false, LINEREPAIR_INVALID_ARGUMENT,
     "lines[1].y2 is -inf", false},
    {"NullLines", {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}}, true, LINEREPAIR_INVALID_ARGUMENT,
     "lines is null but line_count is 3", false},
    {"TruncationOutsideInt32", {{3e9, 0, 1, 1}}, false, LINEREPAIR_OUT_OF_RANGE,
     "lines[0].x1 = 3000000000 does not fit a 32-bit integer after truncation", false},
    {"SpreadBeyondInt32", {{-2e9, 0, 2e9, 0}}, false, LINEREPAIR_TOO_LARGE,
     "lines[0].x1 = -2000000000 and lines[0].x2 = 2000000000 spread too far in x: the drawing "
     "would be 4000000004 pixels wide, more than 715827882 (a row of the drawing would exceed "
     "2147483647 bytes)",
     false},
    // 7e8 + 4 by 2e9 + 4 pixels passes the size checks but fits no machine's memory.
    {"DrawingLargerThanMemory", {{0, 0, 7e8, 2e9}}, false, LINEREPAIR_OUT_OF_MEMORY,
     "the drawing would be 700000004 by 2000000004 pixels", true},
};

TEST(StatusInterface, RefusedInputGivesStatusAndMessage) {
    for (const Refusal &c : refusals) {
        SCOPED_TRACE(c.name);
        linerepair_options options = defaults();
        options.want_sources = 1;
        linerepair_result r;
        std::memset(&r, 0x5a, sizeof r);  // every field must be written
        const linerepair_status status = linerepair_repair(
            c.null_lines ? nullptr : c.lines.data(), static_cast<std::int32_t>(c.lines.size()),
            &options, &r);
        EXPECT_EQ(status, c.status);
        expect_failed_result(r);
        if (c.prefix) {
            EXPECT_EQ(std::string(r.message).rfind(c.message, 0), 0u) << r.message;
        } else {
            EXPECT_STREQ(r.message, c.message);
        }
        // A failed result may be released, twice even.
        linerepair_result_free(&r);
        linerepair_result_free(&r);
        // Without a result the status comes alone.
        EXPECT_EQ(linerepair_repair(c.null_lines ? nullptr : c.lines.data(),
                                    static_cast<std::int32_t>(c.lines.size()), &options, nullptr),
                  c.status);
    }
}

// topology_only: the records as given, with no drawing to hide, trim or
// stretch them, and coordinates far beyond the 32-bit drawing.
TEST(StatusInterface, TopologyOnlyRunsThePassesOnTheRecordsAsGiven) {
    struct TopologyCase {
        const char *name;
        std::vector<Line2d> lines;
        double threshold;
        linerepair_status status;
        std::vector<Line2d> expected;  // when OK
        const char *message;           // otherwise
    };
    const TopologyCase cases[] = {
        // The drawing would stretch it to (-2,0)-(11,0).
        {"LoneSegmentUnchanged", {{0, 0, 10, 0}}, 3.0, LINEREPAIR_OK, {{0, 0, 10, 0}}, ""},
        // The drawing would hide the first under the second; NaN keeps the
        // passes from cutting the second at its ends.
        {"NothingHidden", {{2, 0, 8, 0}, {0, 0, 10, 0}}, nan, LINEREPAIR_OK,
         {{2, 0, 8, 0}, {0, 0, 10, 0}}, ""},
        // The T-junction of the pipeline tests, a million times larger, with
        // fractions the drawing would truncate.
        {"BeyondTheDrawing", {{0, 0, 1e7, 0}, {5e6 + 0.25, 0.5, 5e6 + 0.25, 1e7}}, 1.0, LINEREPAIR_OK,
         {{0, 0, 5e6 + 0.25, 0}, {5e6 + 0.25, 0, 5e6 + 0.25, 1e7}, {5e6 + 0.25, 0, 1e7, 0}}, ""},
        {"NaN", {{0, 0, 1, 1}, {nan, 0, 1, 1}}, 3.0, LINEREPAIR_INVALID_ARGUMENT, {},
         "lines[1].x1 is NaN"},
        {"Infinite", {{0, 0, 1, -inf}}, 3.0, LINEREPAIR_INVALID_ARGUMENT, {}, "lines[0].y2 is -inf"},
        {"LargestDouble", {{0, 0, 1, std::numeric_limits<double>::max()}}, 3.0, LINEREPAIR_OUT_OF_RANGE,
         {},
         "lines[0].y2 = 1.7976931348623157e+308 is too large for the topology passes, which take 0 "
         "and magnitudes from 2^-450 to 2^510 (about 3.44e-136 to 3.35e153), so that no squared "
         "distance overflows or underflows"},
        // A wall 2^511 long still has a finite squared length, so its
        // T-junction attaches; one twice as long would have taken nothing.
        {"LongestWallTakesItsDanglingEnd", {{-0x1p510, 0, 0x1p510, 0}, {0, 1, 0, 100}}, 3.0,
         LINEREPAIR_OK, {{-0x1p510, 0, 0, 0}, {0, 0, 0, 100}, {0, 0, 0x1p510, 0}}, ""},
        {"WallTooLongForItsSquare", {{-1e154, 0, 1e154, 0}, {0, 1, 0, 100}}, 3.0,
         LINEREPAIR_OUT_OF_RANGE, {},
         "lines[0].x1 = -1e+154 is too large for the topology passes, which take 0 and magnitudes "
         "from 2^-450 to 2^510 (about 3.44e-136 to 3.35e153), so that no squared distance "
         "overflows or underflows"},
        // Ten units apart at a threshold of one, in units of 2^-440: the
        // squares stay normal and nothing snaps. At 1e-170 the squares
        // would underflow to 0 and both segments collapse into one point.
        {"SmallestScaleKeepsDistinctEnds",
         {{0, 0, 100 * 0x1p-440, 0}, {110 * 0x1p-440, 0, 200 * 0x1p-440, 0}}, 0x1p-440, LINEREPAIR_OK,
         {{0, 0, 100 * 0x1p-440, 0}, {110 * 0x1p-440, 0, 200 * 0x1p-440, 0}}, ""},
        {"SquaresWouldUnderflow", {{0, 0, 1e-168, 0}, {1.1e-168, 0, 2e-168, 0}}, 1e-170,
         LINEREPAIR_OUT_OF_RANGE, {},
         "lines[0].x2 = 1e-168 is too small for the topology passes, which take 0 and magnitudes "
         "from 2^-450 to 2^510 (about 3.44e-136 to 3.35e153), so that no squared distance "
         "overflows or underflows"},
    };
    for (const TopologyCase &c : cases) {
        SCOPED_TRACE(c.name);
        linerepair_options options = defaults();
        options.topology_only = 1;
        options.want_sources = 1;
        options.distance_threshold = c.threshold;
        linerepair_result r;
        ASSERT_EQ(linerepair_repair(c.lines.data(), static_cast<std::int32_t>(c.lines.size()),
                                    &options, &r),
                  c.status)
            << r.message;
        if (c.status == LINEREPAIR_OK) {
            EXPECT_EQ(lines_of(r), c.expected);
            EXPECT_EQ(r.hidden, 0);
            EXPECT_EQ(r.sources[0], 0);
        } else {
            expect_failed_result(r);
            EXPECT_STREQ(r.message, c.message);
        }
        linerepair_result_free(&r);
    }
    // Largest and smallest taken, -0.0 beside them, then one step beyond.
    const double limit = 0x1p510;
    const double smallest = 0x1p-450;
    Line2d edge{-limit, limit, smallest, -0.0};
    linerepair_options options = defaults();
    options.topology_only = 1;
    linerepair_result r;
    ASSERT_EQ(linerepair_repair(&edge, 1, &options, &r), LINEREPAIR_OK) << r.message;
    EXPECT_EQ(lines_of(r), std::vector<Line2d>{edge});
    linerepair_result_free(&r);
    edge.x2 = std::nextafter(smallest, 0.0);
    EXPECT_EQ(linerepair_repair(&edge, 1, &options, &r), LINEREPAIR_OUT_OF_RANGE);
    edge.x2 = smallest;
    edge.y1 = std::nextafter(limit, inf);
    EXPECT_EQ(linerepair_repair(&edge, 1, &options, &r), LINEREPAIR_OUT_OF_RANGE);
    // No drawing, so no debug image: asking for one is refused.
    options.debug_image_path = "drawing.png";
    edge.x2 = 1.0;
    EXPECT_EQ(linerepair_repair(&edge, 1, &options, &r), LINEREPAIR_INVALID_ARGUMENT);
    EXPECT_STREQ(r.message, "a debug image needs the drawing, which topology_only skips");
}

// The record count alone can show that a call cannot fit: it is refused
// before a record is read, so one record behind the largest count will do.
TEST(StatusInterface, CountsBeyondPhysicalMemoryAreRefusedBeforeReading) {
    const std::uint64_t physical = linerepair::physical_memory_bytes();
    const std::int32_t count = std::numeric_limits<std::int32_t>::max();
    if (physical == 0 || physical / 104 > static_cast<std::uint64_t>(count)) {
        GTEST_SKIP() << "this machine's memory holds the largest call";
    }
    const Line2d one{0, 0, 1, 0};
    linerepair_result r;
    const linerepair_options plain = defaults();
    // A null array is named first, whatever its count would need.
    EXPECT_EQ(linerepair_repair(nullptr, count, &plain, &r), LINEREPAIR_INVALID_ARGUMENT);
    for (const int topology_only : {0, 1}) {
        SCOPED_TRACE(topology_only);
        linerepair_options options = defaults();
        options.topology_only = topology_only;
        EXPECT_EQ(linerepair_repair(&one, count, &options, &r), LINEREPAIR_OUT_OF_MEMORY);
        const std::string expected = "the repair of 2147483647 records needs at least " +
                                     std::to_string(topology_only ? 2147483647ull * 104 : 2147483647ull * 120) +
                                     " bytes (32 a record for the input, 16 a record while drawing, "
                                     "72 for each of the 2147483647 records the passes work on), more than the " +
                                     std::to_string(physical) + " bytes of physical memory";
        EXPECT_EQ(r.message, expected);
    }
}

TEST(StatusInterface, NullOptionsAndNullResult) {
    const Line2d line{0, 0, 10, 0};
    linerepair_result r;
    EXPECT_EQ(linerepair_repair(&line, 1, nullptr, &r), LINEREPAIR_INVALID_ARGUMENT);
    expect_failed_result(r);
    EXPECT_STREQ(r.message, "options is null");
    EXPECT_EQ(linerepair_repair(&line, 1, nullptr, nullptr), LINEREPAIR_INVALID_ARGUMENT);
    const linerepair_options options = defaults();
    EXPECT_EQ(linerepair_repair(&line, 1, &options, nullptr), LINEREPAIR_OK);
    linerepair_result_free(nullptr);
    linerepair_options_init(nullptr);
}

// Failures that cannot come from the input, through the mapping itself.
TEST(StatusInterface, ExceptionsMapToStatuses) {
    struct Mapping {
        const char *name;
        std::exception_ptr failure;
        linerepair_status status;
        const char *message;
    };
    const Mapping mappings[] = {
        {"BadAlloc", std::make_exception_ptr(std::bad_alloc()), LINEREPAIR_OUT_OF_MEMORY,
         "std::bad_alloc"},
        {"OpenCvError",
         std::make_exception_ptr(cv::Exception(cv::Error::StsNoMem, "no memory", "f", "file.cpp", 7)),
         LINEREPAIR_IMAGE_ERROR, nullptr},
        {"OtherStandardException", std::make_exception_ptr(std::runtime_error("unexpected")),
         LINEREPAIR_INTERNAL_ERROR, "unexpected"},
        {"NotAnException", std::make_exception_ptr(42), LINEREPAIR_INTERNAL_ERROR,
         "an exception of unknown type"},
        {"LongMessageIsCut", std::make_exception_ptr(std::runtime_error(std::string(1000, 'x'))),
         LINEREPAIR_INTERNAL_ERROR, nullptr},
    };
    for (const Mapping &m : mappings) {
        SCOPED_TRACE(m.name);
        char message[256];
        std::memset(message, 'z', sizeof message);
        EXPECT_EQ(linerepair::status_of(m.failure, message, sizeof message), m.status);
        ASSERT_LT(std::strlen(message), sizeof message);
        if (m.message != nullptr) {
            EXPECT_STREQ(message, m.message);
        }
    }
    char message[256];
    linerepair::status_of(mappings[4].failure, message, sizeof message);
    EXPECT_EQ(std::string(message), std::string(255, 'x'));
}

struct ImageFailure {
    const char *name;
    std::string (*make)(const TempDir &dir);
    const char *reason;  // what follows the quoted path
};

const ImageFailure image_failures[] = {
    {"MissingDirectory", [](const TempDir &dir) { return dir.file("missing/out.png"); },
     ": No such file or directory"},
    // cv::imwrite reports success here: the encoder's bytes vanish into
    // the full device, and only the checked close notices.
    {"FullDevice",
     [](const TempDir &dir) {
         const std::string path = dir.file("full.png");
         std::filesystem::create_symlink("/dev/full", path);
         return path;
     },
     ": No space left on device"},
    {"NoWriterForExtension", [](const TempDir &dir) { return dir.file("out.nowriter"); },
     ": no image writer for the extension \".nowriter\""},
    {"NoExtension", [](const TempDir &dir) { return dir.file("out"); },
     ": the path has no extension to choose an image format by"},
};

TEST(StatusInterface, EveryFailedDebugImageWriteIsAnImageError) {
    const std::vector<Line2d> lines = {{0, 0, 20, 10}, {0, 10, 20, 0}};
    for (const ImageFailure &f : image_failures) {
        SCOPED_TRACE(f.name);
        TempDir dir;
        const std::string path = f.make(dir);
        linerepair_options options = defaults();
        options.debug_image_path = path.c_str();
        linerepair_result r;
        EXPECT_EQ(linerepair_repair(lines.data(), 2, &options, &r), LINEREPAIR_IMAGE_ERROR);
        expect_failed_result(r);
        EXPECT_EQ(r.message, "could not write the debug image \"" + path + "\"" + f.reason);
    }
}

TEST(StatusInterface, DebugImageHasTheBytesOfProcessLines) {
    const std::vector<Line2d> lines = test_support::read_lines_file(floor_plan);
    TempDir dir;
    const std::string ours = dir.file("ours.png");
    const std::string theirs = dir.file("theirs.png");
    test_support::repair(lines, 3.0, theirs.c_str());
    linerepair_options options = defaults();
    options.debug_image_path = ours.c_str();
    linerepair_result r;
    ASSERT_EQ(linerepair_repair(lines.data(), static_cast<std::int32_t>(lines.size()), &options, &r),
              LINEREPAIR_OK);
    linerepair_result_free(&r);
    const auto read = [](const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string bytes = read(ours);
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes == read(theirs));
}

TEST(StatusInterface, LongMessageIsCutAndTerminated) {
    TempDir dir;
    const std::string path = dir.file("missing/" + std::string(300, 'd') + ".png");
    const Line2d line{0, 0, 10, 0};
    linerepair_options options = defaults();
    options.debug_image_path = path.c_str();
    linerepair_result r;
    ASSERT_EQ(linerepair_repair(&line, 1, &options, &r), LINEREPAIR_IMAGE_ERROR);
    const std::string full = "could not write the debug image \"" + path + "\"";
    EXPECT_EQ(std::string(r.message), full.substr(0, sizeof r.message - 1));
}

// Same bits as process_lines; passes and convergence as the pipeline
// reports them; hidden and added from the trimmed list, which a NaN
// threshold returns unchanged.
TEST(StatusInterface, DefaultsGiveTheBitsAndCountsOfProcessLines) {
    for (const char *name : {"raster_floorplan_house_lsd.lines", "vector_floorplan_house.lines",
                             "photo_building_lsd.lines"}) {
        const std::vector<Line2d> lines =
            test_support::read_lines_file(std::string(LINEREPAIR_DATA_DIR) + "/" + name);
        const auto n = static_cast<std::int32_t>(lines.size());
        const std::size_t trimmed = test_support::repair(lines, nan).size();
        for (const int max_passes : {LINEREPAIR_MAX_PASSES, 1}) {
            SCOPED_TRACE(std::string(name) + " max_passes " + std::to_string(max_passes));
            std::int32_t count = -1;
            linerepair::PipelineStats stats;
            Line2d *expected = linerepair::run_pipeline(lines.data(), n, 3.0, &count, nullptr,
                                                        max_passes, &stats);
            const std::vector<Line2d> want(expected, expected + count);
            free_lines(expected);

            linerepair_options options = defaults();
            options.max_passes = max_passes;
            linerepair_result r;
            ASSERT_EQ(linerepair_repair(lines.data(), n, &options, &r), LINEREPAIR_OK) << r.message;
            EXPECT_EQ(lines_of(r), want);
            EXPECT_EQ(r.sources, nullptr);
            EXPECT_STREQ(r.message, "");
            EXPECT_EQ(r.passes, stats.passes);
            EXPECT_EQ(r.converged, stats.converged ? 1 : 0);
            EXPECT_EQ(r.hidden, n - static_cast<std::int32_t>(trimmed));
            EXPECT_EQ(r.added, r.count - static_cast<std::int32_t>(trimmed));
            linerepair_result_free(&r);
            EXPECT_EQ(r.lines, nullptr);
        }
    }
}

struct Provenance {
    const char *name;
    std::vector<Line2d> lines;
    double threshold;
    std::vector<std::int32_t> sources;
    std::int32_t hidden;
    std::int32_t added;
};

const Provenance provenance_cases[] = {
    // The end of 1 lands inside 0, which is split: the piece is 0's.
    {"SplitPieceTakesItsTargetsSource", {{0, 0, 10, 0}, {5, 2, 5, 10}}, 1.0, {0, 1, 0}, 0, 1},
    // 0 lies under 1 and is dropped; 2 splits the wall, then 3 splits the
    // piece 2 cut off, whose source is the wall's.
    {"PieceOfAPieceAfterAHiddenRecord",
     {{2, 0, 6, 0}, {0, 0, 40, 0}, {10, 2, 10, 20}, {30, 2, 30, 20}},
     2.5,
     {1, 2, 3, 1, 1},
     1,
     2},
    {"EverythingButTheLastHidden", {{1, 0, 3, 0}, {0, 0, 5, 0}, {-2, 0, 7, 0}}, 0.0, {2}, 2, 0},
    {"EmptyInput", {}, 3.0, {}, 0, 0},
};

TEST(StatusInterface, SourcesNameTheInputRecordOfEveryOutput) {
    for (const Provenance &c : provenance_cases) {
        SCOPED_TRACE(c.name);
        linerepair_options options = defaults();
        options.distance_threshold = c.threshold;
        options.want_sources = 1;
        linerepair_result r;
        ASSERT_EQ(linerepair_repair(c.lines.data(), static_cast<std::int32_t>(c.lines.size()),
                                    &options, &r),
                  LINEREPAIR_OK)
            << r.message;
        ASSERT_NE(r.lines, nullptr);
        ASSERT_NE(r.sources, nullptr);
        EXPECT_EQ(lines_of(r), test_support::repair(c.lines, c.threshold));
        EXPECT_EQ(sources_of(r), c.sources);
        EXPECT_EQ(r.hidden, c.hidden);
        EXPECT_EQ(r.added, c.added);
        linerepair_result_free(&r);
        EXPECT_EQ(r.sources, nullptr);
    }
}

TEST(StatusInterface, DropPointsRemovesZeroLengthRecordsWithTheirSources) {
    // 1 is a point from the start; 2 is short enough that its two ends
    // snap into one centroid (trimming stretches it to 4 pixels).
    const std::vector<Line2d> lines = {{0, 0, 30, 0}, {15, 10, 15, 10}, {60, 10, 61, 10}, {0, 3, 0, 30}};
    const std::vector<Line2d> all = test_support::repair(lines, 5.0);
    linerepair_options options = defaults();
    options.distance_threshold = 5.0;
    options.want_sources = 1;
    linerepair_result full;
    ASSERT_EQ(linerepair_repair(lines.data(), 4, &options, &full), LINEREPAIR_OK);
    options.drop_points = 1;
    linerepair_result dropped;
    ASSERT_EQ(linerepair_repair(lines.data(), 4, &options, &dropped), LINEREPAIR_OK);

    std::vector<Line2d> kept;
    std::vector<std::int32_t> kept_sources;
    for (std::int32_t i = 0; i < full.count; ++i) {
        const Line2d &l = full.lines[i];
        if (!(l.x1 == l.x2 && l.y1 == l.y2)) {
            kept.push_back(l);
            kept_sources.push_back(full.sources[i]);
        }
    }
    EXPECT_EQ(lines_of(full), all);
    EXPECT_EQ(full.count - static_cast<std::int32_t>(kept.size()), 2) << "the case needs two points";
    EXPECT_EQ(lines_of(dropped), kept);
    EXPECT_EQ(sources_of(dropped), kept_sources);
    // added counts the records before dropping.
    EXPECT_EQ(dropped.added, full.added);
    EXPECT_EQ(dropped.hidden, full.hidden);
    linerepair_result_free(&full);
    linerepair_result_free(&dropped);
}

TEST(StatusInterface, OptionsAreReadOnlyAsFarAsStructSizeCovers) {
    const std::vector<Line2d> lines = {{0, 0, 10, 0}, {5, 2, 5, 10}};
    TempDir dir;
    const std::string unwritable = dir.file("missing/out.png");
    struct Coverage {
        const char *name;
        std::size_t struct_size;
        std::int32_t count;  // 2 unsplit, 3 split (threshold 3 reaches the wall)
        bool sources;
    };
    const Coverage coverages[] = {
        {"NothingCoveredMeansDefaults", 0, 3, false},
        {"HalfAThresholdIsNotRead", offsetof(linerepair_options, distance_threshold) + 4, 3, false},
        {"ThresholdAndPassesOnly", offsetof(linerepair_options, debug_image_path), 2, false},
        {"NewerCallerWithALargerStruct", sizeof(linerepair_options) + 64, 2, true},
    };
    for (const Coverage &c : coverages) {
        SCOPED_TRACE(c.name);
        // Every field set away from its default; a path is only given when
        // covered, since it would fail the call.
        linerepair_options options = defaults();
        options.struct_size = static_cast<std::uint32_t>(c.struct_size);
        options.distance_threshold = nan;
        options.want_sources = 1;
        options.debug_image_path =
            c.struct_size > offsetof(linerepair_options, debug_image_path) ? nullptr : unwritable.c_str();
        linerepair_result r;
        ASSERT_EQ(linerepair_repair(lines.data(), 2, &options, &r), LINEREPAIR_OK) << r.message;
        EXPECT_EQ(r.count, c.count);
        EXPECT_EQ(r.sources != nullptr, c.sources);
        linerepair_result_free(&r);
    }
}

struct Calls {
    std::vector<double> fractions;
    std::size_t cancel_at = 0;  // 1-based; 0 never cancels
};

int record_call(double fraction, void *user) {
    auto *calls = static_cast<Calls *>(user);
    calls->fractions.push_back(fraction);
    return calls->fractions.size() == calls->cancel_at ? 1 : 0;
}

linerepair_status repair_with_calls(const std::vector<Line2d> &lines, Calls &calls,
                                    linerepair_result &r, std::chrono::nanoseconds interval) {
    linerepair_options options = defaults();
    options.want_sources = 1;
    options.progress = record_call;
    options.progress_user = &calls;
    return linerepair::repair_with_status(lines.data(), static_cast<std::int32_t>(lines.size()),
                                          &options, &r, interval);
}

TEST(StatusInterface, ProgressRunsFromZeroToOneAndNeverDecreases) {
    const std::vector<Line2d> lines = test_support::read_lines_file(floor_plan);
    for (const auto interval : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(50000000)}) {
        SCOPED_TRACE(interval.count());
        Calls calls;
        linerepair_result r;
        ASSERT_EQ(repair_with_calls(lines, calls, r, interval), LINEREPAIR_OK);
        EXPECT_EQ(lines_of(r), test_support::repair(lines, 3.0));
        linerepair_result_free(&r);
        ASSERT_GE(calls.fractions.size(), 2u);
        EXPECT_EQ(calls.fractions.front(), 0.0);
        EXPECT_EQ(calls.fractions.back(), 1.0);
        for (std::size_t i = 1; i < calls.fractions.size(); ++i) {
            EXPECT_LE(calls.fractions[i - 1], calls.fractions[i]) << "call " << i;
        }
    }
}

// Every call may cancel, the first and the last included, and nothing of
// the call may leak (the suite also runs under ASan). With no interval
// every clock reading reports, so the drawing gives dozens of calls; a
// later run that happens to make fewer than k ends normally.
TEST(StatusInterface, CancelAtEveryProgressCall) {
    const std::vector<Line2d> lines = test_support::read_lines_file(floor_plan);
    const std::vector<Line2d> expected = test_support::repair(lines, 3.0);
    Calls counting;
    linerepair_result r;
    ASSERT_EQ(repair_with_calls(lines, counting, r, std::chrono::nanoseconds(0)), LINEREPAIR_OK);
    linerepair_result_free(&r);
    ASSERT_GT(counting.fractions.size(), 4u);
    std::size_t cancelled = 0;
    for (std::size_t k = 1; k <= counting.fractions.size(); ++k) {
        SCOPED_TRACE(k);
        Calls calls;
        calls.cancel_at = k;
        const linerepair_status status = repair_with_calls(lines, calls, r, std::chrono::nanoseconds(0));
        if (calls.fractions.size() < k) {
            ASSERT_EQ(status, LINEREPAIR_OK);
            EXPECT_EQ(lines_of(r), expected);
            linerepair_result_free(&r);
            continue;
        }
        ++cancelled;
        EXPECT_EQ(calls.fractions.size(), k) << "no call after the one that cancelled";
        EXPECT_EQ(status, LINEREPAIR_CANCELLED);
        expect_failed_result(r);
        EXPECT_STREQ(r.message, "cancelled by the progress callback");
    }
    EXPECT_GT(cancelled, 1u);
}

int cancel_at_end(double fraction, void *) {
    return fraction == 1.0 ? 1 : 0;
}

// What a C++ callback may throw: whatever it is, the call ends as a cancel
// does, with its text, and is not taken for a failure of the library's.
int throw_from_callback(double, void *user) {
    switch (*static_cast<const int *>(user)) {
    case 0: throw std::runtime_error("thrown by the callback");
    case 1: throw std::bad_alloc();
    case 2: throw std::invalid_argument("lines[0].x1 is the caller's");
    default: throw 42;
    }
}

// Through the C function with its real interval: the first and the last
// calls are always made, and an exception from a C++ callback ends the
// call as a cancel.
TEST(StatusInterface, CallbackEndsTheCallFromTheFirstOrLastCall) {
    const std::vector<Line2d> lines = test_support::read_lines_file(floor_plan);
    const auto n = static_cast<std::int32_t>(lines.size());
    linerepair_options options = defaults();
    linerepair_result r;
    options.progress = cancel_at_end;
    EXPECT_EQ(linerepair_repair(lines.data(), n, &options, &r), LINEREPAIR_CANCELLED);
    expect_failed_result(r);
    options.progress = throw_from_callback;
    const char *const messages[] = {"the progress callback threw: thrown by the callback",
                                    "the progress callback threw: std::bad_alloc",
                                    "the progress callback threw: lines[0].x1 is the caller's",
                                    "the progress callback threw: an exception of unknown type"};
    for (int kind = 0; kind < 4; ++kind) {
        options.progress_user = &kind;
        EXPECT_EQ(linerepair_repair(lines.data(), n, &options, &r), LINEREPAIR_CANCELLED);
        expect_failed_result(r);
        EXPECT_STREQ(r.message, messages[kind]);
    }
}

}  // namespace
