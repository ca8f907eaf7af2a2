// Readers and writers of the segment file formats the command-line tool
// knows: CSV, raw Line2d records, JSON arrays and GeoJSON. Readers report
// malformed input as InputError naming the file, the line or record, and
// what is wrong; what a record carries besides its coordinates (CSV
// columns, GeoJSON properties) is kept for the rows that descend from it.
#ifndef LINEREPAIR_APPS_SEGMENT_IO_H
#define LINEREPAIR_APPS_SEGMENT_IO_H

#include <cstddef>
#include <cstdint>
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
// The format of bytes read from a source without an extension (standard
// input, /dev/fd/N, a pipe), from its first few kilobytes: text that
// opens with '{' is GeoJSON, with '[' JSON, other text CSV (empty
// included), and anything else raw records. A UTF-16 or UTF-32 text is
// CSV, so that its reader names the encoding.
Format sniff_format(std::string_view bytes);
// Whether bytes read as UTF-8 text without control bytes other than tab,
// newline and carriage return (a sequence cut at the end counts as text).
bool looks_like_text(std::string_view bytes);
std::string_view format_name(Format format);
std::string_view format_extension(Format format);

// A failure the user can fix in their input; the message is complete
// ("plan.csv:7: expected 4 numbers, found 3").
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where a record came from. CSV: line is the 1-based line and offset the
// byte where the record starts. GeoJSON: item is the feature, part the
// line of a MultiLineString (no_part for a LineString), position the
// index of the record's first end.
struct Origin {
    static constexpr std::uint32_t no_part = 0xffffffffu;
    std::uint64_t item = 0;
    std::uint64_t offset = 0;
    std::uint32_t part = no_part;
    std::uint32_t position = 0;
};

struct SegmentList {
    // How the GeoJSON document held its lines, for naming places in it.
    enum class Root { collection, feature, geometry };

    std::string source_name;
    Format format = Format::csv;
    Root root = Root::collection;
    std::vector<Line2d> lines;
    // Empty for the formats whose record index is the position itself.
    std::vector<Origin> origin;
    // What each record carries to its output rows: CSV, the text after the
    // fourth field, from its comma on, as written; GeoJSON, the feature's
    // properties as JSON. carried_of maps a record to its entry; all empty
    // when nothing is carried.
    std::vector<std::string> carried;
    std::vector<std::uint32_t> carried_of;
    std::string carried_header;  // CSV: the header's columns after y2
    std::size_t skipped_features = 0;  // GeoJSON: features with a null geometry
    // With skip_invalid: why each record or feature that could not be read
    // was left out, as the message that would have refused the file.
    std::vector<std::string> skipped;
    // CSV: the text read, from which a refused number is quoted as written.
    std::string text;

    // "plan.csv:7", "plan.lines: record 3", "plan.json: [3]",
    // "plan.geojson: features[2]".
    std::string describe_record(std::size_t index) const;
    // One coordinate in the file's own terms: "line 7, field 4 (y2)",
    // "record 3, y2", "[3][3] (y2)", "features[2].geometry.coordinates[1][1] (y2)".
    std::string describe_field(std::size_t index, int field) const;
    // The coordinate as the user wrote it (CSV), else its shortest decimal.
    std::string written_value(std::size_t index, int field) const;
};

// For raw records the drawing pass refused: when the first refused record
// reads, as eight float32, as ordinary coordinates, a hint that names the
// layout ("... (numpy dtype '<f8')"), else "".
std::string float32_hint(const SegmentList &list);

// Reads a whole file's bytes; source_name names it in messages. With
// skip_invalid, a CSV record, JSON item or GeoJSON feature that cannot be
// read is left out and listed in skipped, where it would otherwise refuse
// the file; a file that is no document at all is still refused.
SegmentList read_segments(std::string bytes, Format format, const std::string &source_name,
                          bool skip_invalid = false);

// Where writers put their bytes, in pieces of about a megabyte.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void put(std::string_view bytes) = 0;
};

// Writes count records. With carried_from and sources (sources[j] the
// input record of output j), each output row gets what its source record
// carried, when the output format is the one it was read from.
void write_segments(ByteSink &out, Format format, const Line2d *lines, std::size_t count,
                    const SegmentList *carried_from = nullptr, const std::int32_t *sources = nullptr);

// Shortest decimal that reads back to the same double.
std::string format_double(double value);

// Text fit for a terminal: control bytes, NULs and bytes that are not
// UTF-8 become escapes (\n, \0, \x1b, \xff), and past limit characters the
// rest becomes "...".
std::string printable(std::string_view text, std::size_t limit = 60);

}  // namespace linerepair_cli

#endif
