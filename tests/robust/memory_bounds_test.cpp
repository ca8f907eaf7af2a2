// A canvas larger than the process may allocate fails with std::bad_alloc
// (LINEREPAIR_OUT_OF_MEMORY, saying how much the drawing needed) and the
// process goes on working; driven in a child whose address space is
// capped just above what it already uses.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "linerepair.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LINEREPAIR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LINEREPAIR_TEST_SANITIZED 1
#endif
#endif

namespace {

// Child exit codes; anything else, or a signal, is a failure as well.
enum ChildStatus { child_ok = 0, child_no_exception = 1, child_count_written = 2,
                   child_broken_after = 3, child_setup_failed = 4, child_not_bad_alloc = 5,
                   child_wrong_status = 6 };

#ifndef LINEREPAIR_TEST_SANITIZED
std::uint64_t mapped_bytes() {
    unsigned long long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return 0;
    }
    const int read = std::fscanf(statm, "%llu", &pages);
    std::fclose(statm);
    return read == 1 ? pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

int run_capped_child() {
    constexpr std::uint64_t headroom = std::uint64_t{256} << 20;
    const std::uint64_t used = mapped_bytes();
    const rlimit cap{used + headroom, used + headroom};
    if (used == 0 || setrlimit(RLIMIT_AS, &cap) != 0) {
        return child_setup_failed;
    }
    // 30004 by 16004 pixels: 1.4 GB, far above the cap but below the
    // physical memory of any machine this runs on, so the allocation
    // itself must fail.
    const Line2d large[] = {{0, 0, 30000, 16000}};
    std::int32_t out_count = -777;
    try {
        Line2d *result = process_lines(nullptr, large, 1, 2.0, &out_count, nullptr);
        free_lines(result);
        return child_no_exception;
    } catch (const std::bad_alloc &) {
    } catch (const std::exception &) {
        return child_not_bad_alloc;  // OpenCV's own exception, as if an image had failed
    }
    if (out_count != -777) {
        return child_count_written;
    }
    // The status interface says what ran out and how much was needed.
    linerepair_options options;
    linerepair_options_init(&options);
    linerepair_result r;
    if (linerepair_repair(large, 1, &options, &r) != LINEREPAIR_OUT_OF_MEMORY ||
        std::strcmp(r.message, "could not allocate the 1440552048 bytes that the drawing of "
                               "30004 by 16004 pixels needs") != 0) {
        std::fprintf(stderr, "%s\n", r.message);
        return child_wrong_status;
    }
    const Line2d small[] = {{0, 0, 10, 0}, {5, 1, 5, 8}};
    try {
        Line2d *result = process_lines(nullptr, small, 2, 2.0, &out_count, nullptr);
        free_lines(result);
    } catch (const std::exception &) {
        return child_broken_after;
    }
    return out_count == 3 ? child_ok : child_broken_after;
}
#endif

TEST(MemoryBounds, CanvasBeyondAddressSpaceLimitThrowsAndProcessLivesOn) {
#ifdef LINEREPAIR_TEST_SANITIZED
    GTEST_SKIP() << "sanitizer runtimes reserve more address space than any cap allows";
#else
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        _exit(run_capped_child());
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), child_ok);
#endif
}

}  // namespace
