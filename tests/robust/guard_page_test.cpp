// The input is only read, and only within its bounds: records placed in
// read-only memory that ends right at an inaccessible page repair exactly
// like a normal copy, and an empty input is not read at all.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "linerepair.h"
#include "test_support.h"

namespace {

// Read-only pages holding the records flush against a PROT_NONE page.
class GuardedRecords {
public:
    explicit GuardedRecords(const std::vector<Line2d> &lines) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = lines.size() * sizeof(Line2d);
        data_pages_ = (bytes + page - 1) / page;
        size_ = (data_pages_ + 1) * page;
        void *map = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        base_ = static_cast<unsigned char *>(map);
        guard_ = base_ + data_pages_ * page;
        records_ = guard_ - bytes;
        std::memcpy(records_, lines.data(), bytes);
        if (mprotect(base_, data_pages_ * page, PROT_READ) != 0 ||
            mprotect(guard_, page, PROT_NONE) != 0) {
            munmap(base_, size_);
            throw std::runtime_error("mprotect failed");
        }
    }
    ~GuardedRecords() { munmap(base_, size_); }
    GuardedRecords(const GuardedRecords &) = delete;
    GuardedRecords &operator=(const GuardedRecords &) = delete;

    const Line2d *records() const { return reinterpret_cast<const Line2d *>(records_); }
    const Line2d *guard() const { return reinterpret_cast<const Line2d *>(guard_); }

private:
    unsigned char *base_ = nullptr;
    unsigned char *guard_ = nullptr;
    unsigned char *records_ = nullptr;
    std::size_t data_pages_ = 0;
    std::size_t size_ = 0;
};

TEST(GuardPage, RecordsEndingAtGuardPageRepairLikeACopy) {
    // Both the real drawing and one record, whose page is mostly guard-side.
    const std::vector<std::vector<Line2d>> inputs = {test_support::floor_plan(), {{0.5, 0.5, 30.0, 12.0}}};
    for (const auto &lines : inputs) {
        const GuardedRecords guarded(lines);
        const auto count = static_cast<std::int32_t>(lines.size());
        EXPECT_TRUE(test_support::same_bits(test_support::repair(nullptr, guarded.records(), count, 3.0),
                                      test_support::repair(lines, 3.0)));
    }
}

TEST(GuardPage, EmptyInputIsNotRead) {
    const GuardedRecords guarded({{1, 2, 3, 4}});
    for (const std::int32_t count : {0, -5}) {
        EXPECT_TRUE(test_support::repair(nullptr, guarded.guard(), count, 3.0).empty());
    }
}

}  // namespace
