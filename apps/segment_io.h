// Readers and writers of the segment file formats the command-line tool
// knows: CSV, raw Line2d records, JSON arrays and GeoJSON. Readers report
// malformed input as InputError naming the file, the line or record, and
// what is wrong.
#ifndef LINEREPAIR_APPS_SEGMENT_IO_H
#define LINEREPAIR_APPS_SEGMENT_IO_H

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "linerepair.h"

namespace linerepair_cli {

enum class Format { csv, lines, json, geojson };

// "csv", "lines", "json", "geojson"; nothing for any other name.
std::optional<Format> format_from_name(std::string_view name);
// By the path's extension: .csv, .lines, .json, .geojson.
std::optional<Format> format_from_path(std::string_view path);
std::string_view format_name(Format format);
std::string_view format_extension(Format format);

// A failure the user can fix in their input; the message is complete
// ("plan.csv:7: expected 4 numbers, found 3").
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Segments read from one source, with where each came from, so that a
// coordinate the library refuses can be reported at its line or record.
struct SegmentList {
    std::string source_name;
    Format format = Format::csv;
    std::vector<Line2d> lines;
    // CSV: the 1-based line number; GeoJSON: the feature index. Empty for
    // the formats whose record index is the position itself.
    std::vector<std::size_t> origin;

    // "plan.csv:7", "plan.lines: record 3", "plan.json: [3]",
    // "plan.geojson: features[2]".
    std::string describe_record(std::size_t index) const;
};

SegmentList read_segments(std::istream &in, Format format, const std::string &source_name);

void write_segments(std::ostream &out, Format format, const Line2d *lines, std::size_t count);

// Shortest decimal that reads back to the same double.
std::string format_double(double value);

}  // namespace linerepair_cli

#endif
