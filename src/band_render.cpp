// Rendering in row bands, one per thread, exact by construction: a band's
// pixels receive the same writes, in the same order, as on the single
// canvas, because its thread draws every stroke that can reach them with
// the same cv::line call on a canvas of the same size. Each thread draws on
// a view of its own; the pages wholly inside its band then move into the
// canvas (page tables, no copy), and the band's rows on the two pages it
// shares with its neighbours are copied.
#include "band_render.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <opencv2/imgproc.hpp>

#include "raster.h"

namespace linerepair {
namespace {

constexpr int stroke_thickness = 3;
constexpr int stroke_line_type = 8;
constexpr int canvas_margin = 2;
// A stroke of thickness 3 paints at most 2 pixels beyond its centre line
// (its round caps have radius 2); one more row covers the rounding of the
// polygon's corners. Too large only costs a stroke drawn in vain.
constexpr std::int64_t stroke_reach = 3;
// The drawing cost of a segment, in pixels of its longer span, beyond a
// fixed cost per call.
constexpr std::int64_t call_cost = 8;
// A row of a stroke outside its band may fault in a fresh page, which
// costs about as much as drawing this many pixels.
constexpr double stray_row_cost = 64.0;
// Segments looked at between two looks at the shared state.
constexpr std::uint64_t render_batch = 4096;
// What the strokes outside their bands may hold at once, over all threads,
// as a share of the canvas; a thread gives its pages back beyond its part.
constexpr double stray_share = 0.2;
// Every band reads the whole list and keeps a view of the canvas's size;
// past this many, more threads cost more than they draw.
constexpr int max_bands = 64;
// The finest split of the rows when the work is shared out.
constexpr std::int64_t max_buckets = 65536;

// An anonymous mapping, unmapped when it goes.
class Mapping {
public:
    Mapping() = default;
    Mapping(void *address, std::size_t length) noexcept : address_(address), length_(length) {}
    Mapping(Mapping &&other) noexcept : address_(other.address_), length_(other.length_) {
        other.address_ = nullptr;
    }
    Mapping &operator=(Mapping &&) = delete;
    Mapping(const Mapping &) = delete;
    ~Mapping() {
        if (address_ != nullptr) {
            munmap(address_, length_);
        }
    }
    unsigned char *bytes() const noexcept { return static_cast<unsigned char *>(address_); }

    // Unmaps what is left once [begin, end) has been moved away. Unmapping
    // the whole length instead could hit a mapping another thread has made
    // in the hole meanwhile.
    void unmap_around(std::size_t begin, std::size_t end) noexcept {
        if (begin > 0) {
            munmap(address_, begin);
        }
        if (end < length_) {
            munmap(bytes() + end, length_ - end);
        }
        address_ = nullptr;
    }

private:
    void *address_ = nullptr;
    std::size_t length_ = 0;
};

Mapping map_memory(std::size_t length, int protection, int flags, int fd) {
    void *address = mmap(nullptr, length, protection, flags, fd, 0);
    return address == MAP_FAILED ? Mapping() : Mapping(address, length);
}

// The raster rows a segment's stroke can paint, clamped to the canvas.
struct RowSpan {
    std::int64_t top;
    std::int64_t bottom;
};

RowSpan reach_of(const IntSegment &s, std::int32_t min_y, int rows) {
    const std::int64_t a = std::int64_t{s.first.y} - min_y + canvas_margin;
    const std::int64_t b = std::int64_t{s.second.y} - min_y + canvas_margin;
    return {std::max<std::int64_t>(0, std::min(a, b) - stroke_reach),
            std::min<std::int64_t>(rows - 1, std::max(a, b) + stroke_reach)};
}

std::int64_t work_of(const IntSegment &s) {
    const std::int64_t dx = std::llabs(std::int64_t{s.second.x} - s.first.x);
    const std::int64_t dy = std::llabs(std::int64_t{s.second.y} - s.first.y);
    return call_cost + std::max(dx, dy);
}

// Bytes a stroke may touch on one row outside its band: its run of pixels
// on that row, in whole pages, one page more for a run that straddles two.
std::int64_t stray_bytes_per_row(const IntSegment &s, int cols, std::int64_t page) {
    const std::int64_t dx = std::llabs(std::int64_t{s.second.x} - s.first.x);
    const std::int64_t dy = std::llabs(std::int64_t{s.second.y} - s.first.y);
    const std::int64_t run = std::min<std::int64_t>(cols, dx / std::max<std::int64_t>(dy, 1) + 2 * stroke_reach);
    return (run * 3 / page + 2) * page;
}

struct Band {
    int first_row;
    int end_row;
    std::size_t first_byte;
    std::size_t end_byte;
    // The pages wholly inside the band, [whole_begin, whole_end); empty
    // when the band lies within two pages.
    std::size_t whole_begin;
    std::size_t whole_end;
};

}  // namespace

bool render_in_bands(const std::vector<IntSegment> &segments, int rows, int cols, Raster &raster,
                     Progress &progress, const Parallelism &parallel) {
    const std::size_t n = segments.size();
    const int band_count = std::min({parallel.threads, max_bands, rows});
    const long page_size = sysconf(_SC_PAGESIZE);
    if (band_count < 2 || n == 0 || page_size <= 0) {
        return false;
    }
    const auto page = static_cast<std::size_t>(page_size);
    const std::size_t step = static_cast<std::size_t>(cols) * 3;
    const std::size_t canvas_bytes = static_cast<std::size_t>(rows) * step;
    const std::size_t mapped_bytes = (canvas_bytes + page - 1) / page * page;

    // Band edges where the work is split evenly, each segment's work
    // counted at its middle row, in buckets of rows so that the tally
    // stays small beside a tall, narrow canvas.
    const std::int64_t bucket_rows = (std::int64_t{rows} + max_buckets - 1) / max_buckets;
    std::vector<std::int64_t> bucket_work(static_cast<std::size_t>((rows + bucket_rows - 1) / bucket_rows), 0);
    std::int64_t total_work = 0;
    for (const IntSegment &s : segments) {
        const RowSpan span = reach_of(s, raster.min_y, rows);
        bucket_work[static_cast<std::size_t>((span.top + span.bottom) / 2 / bucket_rows)] += work_of(s);
        total_work += work_of(s);
    }
    std::vector<int> edges{0};
    std::int64_t seen = 0;
    for (std::size_t k = 0; k < bucket_work.size() && static_cast<int>(edges.size()) < band_count; ++k) {
        seen += bucket_work[k];
        if (seen >= total_work / band_count * static_cast<std::int64_t>(edges.size())) {
            edges.push_back(static_cast<int>(std::min<std::int64_t>(rows, (static_cast<std::int64_t>(k) + 1) * bucket_rows)));
        }
    }
    if (edges.back() >= rows) {
        edges.pop_back();
    }
    edges.push_back(rows);
    const std::size_t bands = edges.size() - 1;
    if (bands < 2) {
        return false;
    }

    // What the busiest band draws, strokes reaching into several counted
    // in each with their rows outside it: when threads would not draw at
    // least min_render_gain times faster, one draws alone.
    // Doubles: the rows outside, weighted, could pass 64 bits in sum.
    std::vector<double> band_work(bands, 0.0);
    const auto band_of = [&edges](std::int64_t row) {
        return static_cast<std::size_t>(std::upper_bound(edges.begin(), edges.end(), row) - edges.begin() - 1);
    };
    for (const IntSegment &s : segments) {
        const RowSpan span = reach_of(s, raster.min_y, rows);
        for (std::size_t b = band_of(span.top), last = band_of(span.bottom); b <= last; ++b) {
            const std::int64_t outside = std::max<std::int64_t>(0, edges[b] - span.top) +
                                         std::max<std::int64_t>(0, span.bottom - (edges[b + 1] - 1));
            band_work[b] += static_cast<double>(work_of(s)) + static_cast<double>(outside) * stray_row_cost;
        }
    }
    const double busiest = *std::max_element(band_work.begin(), band_work.end());
    if (busiest * parallel.min_render_gain > static_cast<double>(total_work)) {
        return false;
    }

    Mapping canvas_map = map_memory(mapped_bytes, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1);
    if (canvas_map.bytes() == nullptr) {
        return false;
    }
    std::vector<Band> band_rows;
    std::vector<Mapping> views;
    views.reserve(bands);
    for (std::size_t b = 0; b < bands; ++b) {
        Band band;
        band.first_row = edges[b];
        band.end_row = edges[b + 1];
        band.first_byte = static_cast<std::size_t>(band.first_row) * step;
        band.end_byte = static_cast<std::size_t>(band.end_row) * step;
        band.whole_begin = (band.first_byte + page - 1) / page * page;
        band.whole_end = band.end_byte / page * page;
        if (band.whole_begin >= band.whole_end) {
            band.whole_begin = band.whole_end = band.first_byte;
        }
        views.push_back(map_memory(mapped_bytes, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1));
        if (views.back().bytes() == nullptr) {
            return false;
        }
        band_rows.push_back(band);
    }

    const std::size_t stray_budget = std::max<std::size_t>(
        16 * page, static_cast<std::size_t>(static_cast<double>(canvas_bytes) * stray_share /
                                            static_cast<double>(bands)));
    unsigned char *const canvas_bytes_out = canvas_map.bytes();
    run_tasks(static_cast<int>(bands), bands, progress, render_batch, bands,
              [&](std::size_t b, TaskThread &thread) {
        const Band &band = band_rows[b];
        unsigned char *const view = views[b].bytes();
        std::memset(view + band.first_byte, 255, band.end_byte - band.first_byte);
        cv::Mat canvas(rows, cols, CV_8UC3, view, step);
        // Whole pages outside the band, which hold nothing of it.
        const std::size_t above = band.first_byte / page * page;
        const std::size_t below = (band.end_byte + page - 1) / page * page;
        std::size_t stray = 0;
        for (std::size_t i = 0; i < n; ++i) {
            thread.tick();
            const IntSegment &s = segments[i];
            const RowSpan span = reach_of(s, raster.min_y, rows);
            if (span.bottom < band.first_row || span.top >= band.end_row) {
                continue;
            }
            const ColorKey key = color_key_of_index(static_cast<std::int64_t>(i));
            const cv::Point from(static_cast<int>(std::int64_t{s.first.x} - raster.min_x + canvas_margin),
                                 static_cast<int>(std::int64_t{s.first.y} - raster.min_y + canvas_margin));
            const cv::Point to(static_cast<int>(std::int64_t{s.second.x} - raster.min_x + canvas_margin),
                               static_cast<int>(std::int64_t{s.second.y} - raster.min_y + canvas_margin));
            cv::line(canvas, from, to, cv::Scalar((key >> 16) & 255, (key >> 8) & 255, key & 255, 0),
                     stroke_thickness, stroke_line_type, 0);
            const std::int64_t outside = std::max<std::int64_t>(0, band.first_row - span.top) +
                                         std::max<std::int64_t>(0, span.bottom - (band.end_row - 1));
            if (outside > 0) {
                stray += static_cast<std::size_t>(outside * stray_bytes_per_row(s, cols, page_size));
                if (stray > stray_budget) {
                    // Private pages: what they held is thrown away, and a
                    // later touch maps a fresh zero page.
                    if (above > 0) {
                        madvise(view, above, MADV_DONTNEED);
                    }
                    if (below < mapped_bytes) {
                        madvise(view + below, mapped_bytes - below, MADV_DONTNEED);
                    }
                    stray = 0;
                }
            }
        }
        // The band's rows on the pages it shares with its neighbours, whose
        // own rows on them are theirs to copy.
        std::memcpy(canvas_bytes_out + band.first_byte, view + band.first_byte,
                    band.whole_begin - band.first_byte);
        std::memcpy(canvas_bytes_out + band.whole_end, view + band.whole_end,
                    band.end_byte - band.whole_end);
        // The band's whole pages move into the canvas as they are, without
        // a copy; where the system will not move them, they are copied.
        const std::size_t whole = band.whole_end - band.whole_begin;
        if (whole == 0) {
            return;
        }
        if (mremap(view + band.whole_begin, whole, whole, MREMAP_MAYMOVE | MREMAP_FIXED,
                   canvas_bytes_out + band.whole_begin) == MAP_FAILED) {
            std::memcpy(canvas_bytes_out + band.whole_begin, view + band.whole_begin, whole);
        } else {
            views[b].unmap_around(band.whole_begin, band.whole_end);
        }
    });
    raster.canvas = cv::Mat(rows, cols, CV_8UC3, canvas_map.bytes(), step);
    raster.storage = std::make_shared<Mapping>(std::move(canvas_map));
    return true;
}

}  // namespace linerepair
