// The vector formats of the installed GDAL (GeoPackage, Shapefile, DXF,
// FlatGeobuf and the rest) for the command-line tool. CSV, raw records,
// JSON and GeoJSON stay with segment_io; this file reads any OGR layer of
// lines into the same SegmentList and writes repaired segments as two-point
// LineStrings that keep their source feature's fields and the layer's
// coordinate system. GDAL's headers stay inside ogr_io.cpp.
#ifndef LINEREPAIR_APPS_OGR_IO_H
#define LINEREPAIR_APPS_OGR_IO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linerepair.h"
#include "segment_io.h"

namespace linerepair_cli {

// GDAL's warnings of one file (a value cut to fit, a field renamed), each
// with its place: the first few whole, the rest counted.
struct GdalWarnings {
    static constexpr std::size_t kept = 3;
    std::vector<std::string> first;
    std::size_t count = 0;
    void add(std::string text);
};

// Registers GDAL's drivers and silences GDAL's default error handler, so
// that its messages reach the user only through the tool's own. Call once,
// from main, before any other thread starts.
void ogr_setup();

// The GDAL driver (its short name, "GPKG") that reads, or writes, a file
// by its extension: .gpkg, .shp, .dxf, .fgb and every other extension a
// vector driver of the installed GDAL claims. The tool's own extensions
// (.csv, .json, .geojson, .lines) are never claimed here.
std::optional<std::string> ogr_driver_from_path(std::string_view path, bool writing);
// The driver a --format name means: its short name in any case ("gpkg",
// "ESRI Shapefile") or one of its extensions ("shp").
std::optional<std::string> ogr_driver_from_name(std::string_view name, bool writing);
// The extension outputs of the driver get in --out-dir: ".gpkg".
std::string ogr_extension(const std::string &driver);
// "GeoPackage", "ESRI Shapefile": the driver's long name for messages.
std::string ogr_format_title(const std::string &driver);

// Why --layer cannot settle the layer of path, as a usage message, or
// nothing when it can (also when the file cannot be opened: reading it
// reports that). Without a layer name, a file of several layers needs one.
std::optional<std::string> ogr_layer_problem(const std::string &path, const std::string &driver,
                                             const std::string &layer);

struct OgrReadOptions {
    std::string driver;
    std::string layer;          // empty: the file's only layer
    bool skip_invalid = false;  // skip and count features that are not lines
    // Standard input's bytes, to be read in place of the file; the path
    // then only names them.
    const std::string *bytes = nullptr;
};

// One layer read: its segments and, for writing, the fields of each
// feature and the layer's coordinate system.
class OgrInput {
public:
    OgrInput();
    OgrInput(OgrInput &&) noexcept;
    OgrInput &operator=(OgrInput &&) noexcept;
    ~OgrInput();

    // source_name set; format unused: describe places with the functions below.
    SegmentList list;
    std::string layer_name;
    std::size_t skipped_empty = 0;    // features with no geometry
    std::size_t skipped_invalid = 0;  // with --skip-invalid: features that are no lines
    std::vector<std::string> skipped_types;  // their types, each once
    bool had_z = false;        // Z values were read (and ignored)
    bool had_nonzero_z = false;
    bool had_m = false;
    GdalWarnings warnings;
    bool has_fields() const;

    // "roads.shp: layer roads, feature 7"
    std::string describe_record(std::size_t index) const;
    // "layer roads, feature 7, part 1, point 3 (y)"
    std::string describe_field(std::size_t index, int field) const;

    struct Data;
    std::unique_ptr<Data> data;
};

// The fields a CSV or GeoJSON input carries (list.carried), as the fields
// of a GDAL output: each name a field, typed by the values it has
// (Integer, Integer64, Real, String, boolean Integer; objects and arrays
// as JSON strings). The result serves only as write()'s source of fields.
// crs is a GeoJSON document's old-style "crs" member's name
// ("urn:ogc:def:crs:EPSG::25832", as ogr2ogr writes it), or empty: the
// result's coordinate system. Throws InputError for a name GDAL does not know.
OgrInput ogr_fields_of_carried(const SegmentList &list, const std::string &crs);
// That name, from the document's bytes; empty without one.
std::string geojson_crs_name(std::string_view bytes);
// A GDAL layer's fields as carried fields, for the tool's CSV and GeoJSON
// writers: a list whose carried entries are the features' fields.
SegmentList carried_fields_of(const OgrInput &input);

// What the reading left out or ignored: warnings for what changes the
// drawing or leaves data out (Z values that are not 0, measures, features
// skipped), notes for --verbose.
struct OgrNote {
    bool warning = false;
    std::string text;
};
std::vector<OgrNote> ogr_reading_notes(const OgrInput &input);

// Reads the layer of a file; throws InputError naming the file, the layer,
// the feature and GDAL's reason.
OgrInput read_ogr(const std::string &path, const OgrReadOptions &options);

// The library's "lines[17].y2 is NaN" in the file's terms.
std::string ogr_in_file_terms(const OgrInput &input, const std::string &message);

// An output in a GDAL format. GDAL writes the whole dataset into memory
// first (its several files, for Shapefile); each file then goes into a
// PendingFile beside the target, and commit() puts them in place, the
// main file (.shp) last, so that an interrupted run leaves the old output
// or none, and not even a temporary file when it is killed.
class OgrOutput {
public:
    // Sets up the main file at once, so that a target that cannot be
    // written fails before the repair. "-" is standard output, for the
    // formats of one file. Throws std::runtime_error.
    OgrOutput(std::string target, std::string driver);
    OgrOutput(const OgrOutput &) = delete;
    OgrOutput &operator=(const OgrOutput &) = delete;
    ~OgrOutput();

    const std::string &target() const { return target_; }

    // Writes count segments as two-point LineStrings in a layer named
    // layer_name. With from and sources, output j gets the fields of the
    // feature that input record sources[j] came from, and the layer has
    // from's coordinate system. Throws std::runtime_error with GDAL's reason.
    void write(const std::string &layer_name, const Line2d *lines, std::size_t count, const OgrInput *from,
               const std::int32_t *sources);
    // What the format could not hold: fields of the source, and
    // coordinates that read back otherwise than written (a warning: DXF
    // is text of 15 significant digits, where a double needs up to 17).
    std::vector<OgrNote> notes() const;
    // Companion files (.dbf, .prj) first, then the main one; removes the
    // old companions the new set lacks (a .prj, a stale spatial index).
    // Standard output gets the main file's bytes here, through the sink
    // (which knows what a reader gone away means).
    void commit(ByteSink &out);

    struct Files;

private:
    std::string target_;
    std::string driver_;
    std::string memory_dir_;
    std::vector<std::string> dropped_fields_;
    std::size_t rounded_coordinates_ = 0;
    GdalWarnings warnings_;
    std::unique_ptr<Files> files_;
};

}  // namespace linerepair_cli

#endif
