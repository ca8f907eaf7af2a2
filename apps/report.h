// The HTML report of one repair: a single self-contained page (inline
// script and style, nothing fetched) that draws the input and the result
// on a canvas and marks what the repair changed. The page classifies the
// changes itself from what this file packs: the input, the records the
// visibility pass kept (a second repair with snapping disabled), the result
// and every record's source.
#ifndef LINEREPAIR_APPS_REPORT_H
#define LINEREPAIR_APPS_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "linerepair.h"
#include "segment_io.h"

namespace linerepair_cli {

struct ReportRecords {
    const Line2d *lines = nullptr;
    std::size_t count = 0;
    const std::int32_t *sources = nullptr;  // count input indices; NULL for the input itself
};

struct ReportSummary {
    std::string name;              // shown as the page's title
    double threshold = 3.0;
    double milliseconds = -1.0;    // negative: not measured
    std::int32_t passes = 0;
    bool converged = true;
    std::int32_t hidden = 0;
    std::int32_t added = 0;
    bool drop_points = false;
    // The repair skipped the drawing: the page shows every record kept as
    // given, and no visibility pass runs (it would refuse coordinates
    // beyond its 32-bit drawing, and mark records hidden that were not).
    bool topology_only = false;
};

// The bytes the page decodes, before compression: the packing is described
// in report.cpp. Exposed so that tests can compare writers.
std::string pack_report_records(const ReportRecords &input, const ReportRecords &kept,
                                const ReportRecords &result);

// Runs the visibility pass alone on the input (threshold NaN, with sources;
// not for a topology_only repair) and writes the whole page to out. Throws std::runtime_error when that
// repair fails or compression fails, and what the sink throws.
void write_report(ByteSink &out, const ReportRecords &input, const ReportRecords &result,
                  const ReportSummary &summary);

}  // namespace linerepair_cli

#endif
