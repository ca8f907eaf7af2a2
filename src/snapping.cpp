// Clustering and snapping: one loop over the seeds a key source hands it,
// in key order, with one search for the members of each. Every key with its
// cells bucketed, or only the keys of the region of change (change_region.h)
// give the same clusters; members are summed in key order, as a scan over
// the ordered set of endpoints sums them.
#include "snapping.h"

#include <algorithm>
#include <numeric>

namespace linerepair {
namespace {

// Differences below this square to zero or a subnormal, so the cluster
// reach never drops under it, whatever the threshold.
constexpr double underflow_reach = 1e-150;

// Every key of the list, in key order, with the members found in the
// buckets within reach of the seed.
class AllSeeds {
public:
    AllSeeds(SegmentList &list, Snapping::Buckets &buckets) : list_(list), b_(buckets) {
        list.keys().refresh(list.segments(), list.progress(), list.parallelism());
        if (b_.keys_version != list.keys().version()) {
            bucket();
        }
        // The keys stay as they are until the stage writes, after its
        // last seed.
        keys_ = list.keys().points().data();
        count_ = list.keys().points().size();
    }
    std::size_t seed_count() const { return count_; }
    std::uint32_t seed(std::size_t i) const { return static_cast<std::uint32_t>(i); }
    Point2d point(std::uint32_t k) const { return keys_[k]; }
    std::uint32_t first_slot(std::uint32_t k) const { return list_.keys().first_slot(k); }
    std::size_t count() const { return count_; }

    void gather(const Point2d &p, double squared_threshold, std::vector<std::uint32_t> &members) const {
        const CellBox box = reach_box(b_.grid, p, b_.reach);
        for (std::int64_t cy = box.y_lo; cy <= box.y_hi; ++cy) {
            for (std::int64_t cx = box.x_lo; cx <= box.x_hi; ++cx) {
                const std::size_t c = b_.grid.cell(cx, cy);
                for (std::uint32_t r = b_.cell_start[c]; r < b_.cell_start[c + 1]; ++r) {
                    const Point2d &q = keys_[b_.cell_items[r]];
                    const double dx = q.x - p.x;
                    const double dy = q.y - p.y;
                    if (dx * dx + dy * dy <= squared_threshold) {
                        members.push_back(b_.cell_items[r]);
                    }
                }
            }
        }
        // Key order is index order.
        std::sort(members.begin(), members.end());
    }

    template <typename Visit>
    void for_each_mapped_segment(const std::vector<std::uint32_t> &key_cluster, Visit &&visit) const {
        const EndpointKeys &keys = list_.keys();
        Progress &progress = list_.progress();
        const auto n = static_cast<std::uint32_t>(list_.size());
        for (std::uint32_t i = 0; i < n; ++i) {
            progress.pulse();
            const std::uint32_t first = key_cluster[keys.key_of_slot(2 * i)];
            const std::uint32_t second = key_cluster[keys.key_of_slot(2 * i + 1)];
            if (first != no_item || second != no_item) {
                visit(i, first, second);
            }
        }
    }

private:
    // Keys bucketed by cell, in key order inside each bucket: the running
    // sum ends each bucket, and filling from the back moves that to its start.
    void bucket() {
        const std::vector<Point2d> &keys = list_.keys().points();
        Extent extent;
        for (const Point2d &k : keys) {
            extent.add(k);
        }
        // Any member lies within this of its seed on each axis.
        b_.reach = std::max(search_reach(list_.squared_threshold(), extent.scale(), 0.0), underflow_reach);
        b_.grid = make_grid(extent, b_.reach, keys.size());
        const Grid &grid = b_.grid;
        b_.cell_start.assign(grid.cell_count() + 1, 0);
        b_.cell_items.resize(keys.size());
        for (const Point2d &k : keys) {
            ++b_.cell_start[grid.cell_of(k)];
        }
        std::partial_sum(b_.cell_start.begin(), b_.cell_start.end(), b_.cell_start.begin());
        for (std::size_t k = keys.size(); k-- > 0;) {
            b_.cell_items[--b_.cell_start[grid.cell_of(keys[k])]] = static_cast<std::uint32_t>(k);
        }
        b_.keys_version = list_.keys().version();
    }

    SegmentList &list_;
    Snapping::Buckets &b_;
    const Point2d *keys_ = nullptr;
    std::size_t count_ = 0;
};

}  // namespace

bool Snapping::run() {
    // A NaN or negative squared threshold admits no member, not even the
    // seed itself.
    if (list_.size() == 0 || !(list_.squared_threshold() >= 0.0)) {
        return false;
    }
    const StageGuard guard(list_.changes());
    if (region_.open(list_, ChangeLog::Watcher::snapping, {})) {
        RegionSeeds seeds(list_, region_);
        return snap(seeds);
    }
    AllSeeds seeds(list_, buckets_);
    return snap(seeds);
}

template <typename Seeds>
bool Snapping::snap(Seeds &seeds) {
    const double squared_threshold = list_.squared_threshold();
    ChangeLog &changes = list_.changes();
    Progress &progress = list_.progress();
    // Seeds are derived keys; members found beyond them grow the array.
    key_cluster_.assign(seeds.count(), no_item);
    centroids_.clear();
    for (std::size_t i = 0; i < seeds.seed_count(); ++i) {
        progress.tick();
        const std::uint32_t k = seeds.seed(i);
        if (key_cluster_[k] != no_item) {
            continue;
        }
        const Point2d seed = seeds.point(k);
        const std::uint32_t slot = seeds.first_slot(k);
        if (changes.seed_unchanged(seed, slot)) {
            continue;
        }
        members_.clear();
        seeds.gather(seed, squared_threshold, members_);
        // A seed alone is settled: it gathers nothing until a key within
        // reach changes.
        changes.record_seed(slot, members_.size() < 2);
        if (members_.size() < 2) {
            continue;
        }
        double sum_x = 0.0;
        double sum_y = 0.0;
        for (const std::uint32_t m : members_) {
            sum_x += seeds.point(m).x;
            sum_y += seeds.point(m).y;
        }
        const auto count = static_cast<double>(members_.size());
        centroids_.push_back({sum_x / count, sum_y / count});
        // Overlapping clusters: a later seed's centroid wins for the points
        // it takes again. The count of keys only grows.
        key_cluster_.resize(seeds.count(), no_item);
        for (const std::uint32_t m : members_) {
            key_cluster_[m] = static_cast<std::uint32_t>(centroids_.size() - 1);
        }
    }
    list_.counts().walked_keys += seeds.count();
    if (centroids_.empty()) {
        return false;
    }
    seeds.for_each_mapped_segment(key_cluster_, [this](std::uint32_t i, std::uint32_t first, std::uint32_t second) {
        list_.move_ends(i, first != no_item ? &centroids_[first] : nullptr,
                        second != no_item ? &centroids_[second] : nullptr);
    });
    return true;
}

}  // namespace linerepair
