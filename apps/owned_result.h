// The tool's one owner of a linerepair_result, and the second call that
// the preview and the report make for what the visibility pass alone left
// of each record.
#ifndef LINEREPAIR_APPS_OWNED_RESULT_H
#define LINEREPAIR_APPS_OWNED_RESULT_H

#include <cstddef>
#include <cstdint>
#include <limits>

#include "linerepair.h"

namespace linerepair_cli {

// Owns one result of linerepair_repair: released when it goes.
struct OwnedResult {
    linerepair_result result{};
    OwnedResult() = default;
    OwnedResult(const OwnedResult &) = delete;
    OwnedResult &operator=(const OwnedResult &) = delete;
    ~OwnedResult() { linerepair_result_free(&result); }
};

// The visibility pass on its own, with sources: a NaN threshold turns
// snapping and attaching off, so each record's trimmed stretch is what the
// topology passes started from. Callers have refused counts past int32.
inline linerepair_status repair_visibility_only(const Line2d *lines, std::size_t count, OwnedResult &out) {
    linerepair_options options;
    linerepair_options_init(&options);
    options.distance_threshold = std::numeric_limits<double>::quiet_NaN();
    options.want_sources = 1;
    return linerepair_repair(lines, static_cast<std::int32_t>(count), &options, &out.result);
}

}  // namespace linerepair_cli

#endif  // LINEREPAIR_APPS_OWNED_RESULT_H
