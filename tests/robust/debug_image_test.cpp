// Debug image paths that cannot be written leave the repair result intact;
// an extension OpenCV has no writer for raises OpenCV's own exception,
// unchanged, before out_count is touched.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "linerepair.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// The diagonals meet at (10, 5). The upright at x = 3 runs from y = 1 to 9 and so crosses both, at
// y = 1.5 and 8.5, while the short piece at y = 5 touches neither.
const std::vector<Line2d> crossing = {
    {0, 0, 20, 10}, {0, 10, 20, 0}, {5, 5, 6, 5}, {3, 1, 3, 9}};

// Whatever an earlier run left is removed first, since the cases rely on an empty directory:
// "missing" must not exist and "taken.png" must still be free to create.
fs::path scratch_dir(const std::string &name) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("debug_image_" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The lambdas in the table capture nothing, so they convert to this plain function pointer.
struct UnwritablePath {
    const char *name;
    // Builds the path inside a fresh scratch directory.
    fs::path (*make)(const fs::path &dir);
};

const UnwritablePath unwritable_paths[] = {
    {"MissingDirectory", [](const fs::path &dir) { return dir / "missing" / "deeper" / "out.png"; }},
    // A regular file as parent fails with ENOTDIR, for root too.
    {"ParentIsRegularFile",
     [](const fs::path &dir) {
         // The temporary stream is destroyed at the end of this statement, so the file is closed
         // and on disk before the path below it is used.
         std::ofstream(dir / "plain.txt") << "not a directory";
         return dir / "plain.txt" / "out.png";
     }},
    {"DirectoryAsPath",
     [](const fs::path &dir) {
         fs::create_directory(dir / "taken.png");
         return dir / "taken.png";
     }},
};

TEST(DebugImage, UnwritablePathsLeaveResultIntact) {
    const std::vector<Line2d> expected = test_support::repair(crossing, 3.0);
    for (const UnwritablePath &p : unwritable_paths) {
        SCOPED_TRACE(p.name);
        const fs::path path = p.make(scratch_dir(p.name));
        EXPECT_TRUE(test_support::same_bits(test_support::repair(crossing, 3.0, path.c_str()), expected));
        // A plain exists check would fail for DirectoryAsPath, where the directory itself is still
        // there afterwards.
        EXPECT_FALSE(fs::is_regular_file(path));
    }
}

TEST(DebugImage, ExtensionWithoutWriterRaisesOpenCvException) {
    const fs::path dir = scratch_dir("no_writer");
    // One name has an unknown extension, the other has none at all.
    for (const char *name : {"out.nowriter", "no_extension"}) {
        SCOPED_TRACE(name);
        const fs::path path = dir / name;
        // No real count is negative, so finding -777 afterwards shows that the call did not write
        // it.
        std::int32_t out_count = -777;
        bool thrown = false;
        try {
            Line2d *result = process_lines(nullptr, crossing.data(),
                                           static_cast<std::int32_t>(crossing.size()), 3.0,
                                           &out_count, path.c_str());
            // Reached only if nothing was thrown; the array is still released, and thrown stays
            // false so that the check below fails.
            free_lines(result);
        } catch (const cv::Exception &e) {
            thrown = true;
            EXPECT_EQ(e.code, cv::Error::StsError);
            EXPECT_NE(e.err.find("could not find a writer for the specified extension"),
                      std::string::npos)
                << e.err;
        }
        EXPECT_TRUE(thrown);
        EXPECT_EQ(out_count, -777);
        EXPECT_FALSE(fs::exists(path));
    }
}

}  // namespace
