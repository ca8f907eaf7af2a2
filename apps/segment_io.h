// Readers and writers of the segment file formats the command-line tool
// knows: CSV, raw Line2d records, JSON arrays and GeoJSON. Readers report
// malformed input as InputError naming the file, the line or record, and
// what is wrong; what a record carries besides its coordinates (CSV
// columns, GeoJSON properties) is kept, as named fields, for the rows that
// descend from it, in whichever of the two formats they are written.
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

// One value a record carries besides its coordinates. Scalars keep their
// text as read, so that writing them back changes nothing: a number in
// JSON's number syntax as written, a string as its characters; an array
// or object is its JSON text.
struct FieldValue {
    enum class Kind : std::uint8_t { null, boolean, number, string, json };
    Kind kind = Kind::null;
    std::string text;  // boolean: "true" or "false"; null: empty
};

// What the records of a file carry: a table of field names and, per entry,
// the fields it has, each a column of that table and a value, in the order
// read. Records share entries (a GeoJSON feature's segments have one), and
// a record without an entry carries nothing. Readers fill it; a writer of
// a format with attributes writes, for each output row, the entry of the
// record it descends from.
struct CarriedFields {
    struct Field {
        std::uint32_t column;
        FieldValue value;
    };
    using Entry = std::vector<Field>;
    static constexpr std::uint32_t no_entry = 0xffffffffu;

    std::vector<std::string> names;  // unique, in the order first met
    std::vector<Entry> entries;
    std::vector<std::uint32_t> entry_of;  // per record; empty when nothing is carried

    bool empty() const { return names.empty(); }
    // The entry of a record, or nullptr.
    const Entry *of(std::size_t record) const {
        return record < entry_of.size() && entry_of[record] != no_entry ? &entries[entry_of[record]] : nullptr;
    }
};

// Arrays and objects inside each other, at most, in a JSON document; a
// JSON value carried in a CSV field may nest that many levels less the
// four that GeoJSON puts around a property.
constexpr std::size_t max_json_nesting = 512;

struct SegmentList {
    // How the GeoJSON document held its lines, for naming places in it.
    enum class Root { collection, feature, geometry };

    std::string source_name;
    Format format = Format::csv;
    Root root = Root::collection;
    std::vector<Line2d> lines;
    // Empty for the formats whose record index is the position itself.
    std::vector<Origin> origin;
    // CSV: the columns after y2 (named by the header, else field_5, ...);
    // GeoJSON: the features' properties.
    CarriedFields carried;
    // Read but not carried, for the warnings: CSV values past the header's
    // last column; GeoJSON properties that are no object, and values
    // nested too deeply to be written inside a FeatureCollection.
    std::size_t unnamed_values = 0;
    std::size_t unusable_properties = 0;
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

// How deeply the arrays and objects of a JSON text nest, outside strings.
std::size_t deepest_nesting(std::string_view text);

// One "lines[17].y2" in a message of the library: the record and field it
// names, and where it stands in the message.
struct CoordinateReference {
    std::size_t at = 0;   // the "l" of "lines["
    std::size_t end = 0;  // just past the field name
    std::size_t index = 0;
    int field = 0;        // 0 to 3: x1, y1, x2, y2
};

// The first reference at or after from to a record below count; nothing
// when there is none.
std::optional<CoordinateReference> find_coordinate_reference(std::string_view message, std::size_t from,
                                                             std::size_t count);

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

// Whether a format has somewhere to put carried fields: CSV and GeoJSON.
bool carries_fields(Format format);

// Writes count records. With carried_from and sources (sources[j] the
// input record of output j), each output row of CSV or GeoJSON gets what
// its source record carried: CSV a column per name (a value that is an
// array or object as its JSON text), GeoJSON a property per field.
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
