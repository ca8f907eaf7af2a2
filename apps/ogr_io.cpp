// Reading and writing the vector formats of GDAL/OGR. Every GDAL call here
// runs under an error handler of this thread that collects GDAL's messages
// instead of printing them, so that each reaches the user once, prefixed
// with the file, the layer and the feature it is about.
#include "ogr_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <ogr_feature.h>
#include <ogr_geometry.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include <nlohmann/json.hpp>

#include "pending_file.h"

namespace linerepair_cli {
namespace {

// Stands in for the file name in messages when the target is "-", where target_ itself would read
// as a bare dash.
constexpr const char *standard_output = "standard output";

// Each character passes as unsigned char because std::tolower is defined only for EOF and values
// an unsigned char holds; a plain char from a UTF-8 name may be negative. upper() follows the same
// rule.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// GDAL's messages of one scope on this thread. GDAL keeps its handler
// stack per thread, so parallel jobs each see their own.
class ErrorScope {
public:
    // The object's own address is GDAL's user data, so collect() can find it again. Handlers form
    // a stack, so scopes must end in the reverse order of their creation; as local variables they
    // do, and an inner scope takes the messages until it ends.
    ErrorScope() { CPLPushErrorHandlerEx(collect, this); }
    // A copy would pop a handler it never pushed, while GDAL went on reporting to the original's
    // address.
    ErrorScope(const ErrorScope &) = delete;
    ErrorScope &operator=(const ErrorScope &) = delete;
    ~ErrorScope() { CPLPopErrorHandler(); }

    // Stays true until clear(). Callers ask it even after a GDAL call that returned normally,
    // because some failures show up only through the handler.
    bool failed() const { return !failure_.empty(); }
    // The first failure GDAL reported, else fallback.
    std::string reason(const std::string &fallback) const {
        return failure_.empty() ? fallback : clean(failure_);
    }
    // Forgets the failure and leaves the warnings alone. A caller that goes on after a refused
    // call needs this, or the next failed() would blame a later step for the old failure.
    void clear() { failure_.clear(); }
    // The warnings GDAL gave since the last call (a value cut to fit a
    // field, a field name shortened), cleaned up as reasons are, into
    // warnings, each after where. Every one counts: one feature may lose
    // values of several fields.
    void take_warnings(GdalWarnings &warnings, const std::string &where) {
        for (const std::string &text : warnings_) {
            warnings.add(where + ": " + clean(text));
        }
        warnings.count += warnings_uncopied_;
        drop_warnings();
    }
    void drop_warnings() {
        warnings_.clear();
        warnings_uncopied_ = 0;
    }

private:
    // Shortens a GDAL message for the console: first the source location goes, then the middle of
    // a long text. Both reason() and take_warnings() pass their texts through here, so collect()
    // can store them raw.
    static std::string clean(std::string_view message) {
        // Some drivers start with the place in GDAL's own sources
        // ("./ogr/ogrsf_frmts/dxf/ogrdxfdatasource.cpp, 526: "), which
        // says nothing about the user's file.
        std::string_view text = message;
        const std::size_t source = text.find(".cpp, ");
        // The first space must come after the ".cpp, " match, so the match belongs to a path at
        // the very start. In "./a/b.cpp, 526: bad" the first space follows the comma and the
        // prefix goes; "cannot open my.cpp, 3: bad" has an earlier space and stays whole.
        if (source != std::string_view::npos && text.find(' ') > source) {
            const std::size_t colon = text.find(": ", source);
            if (colon != std::string_view::npos) {
                text.remove_prefix(colon + 2);
            }
        }
        // A long value quoted in the middle ("Value 'xxx...' of field f
        // has been truncated") keeps both ends, which say what happened.
        constexpr std::size_t head = 100;
        constexpr std::size_t tail = 120;
        // The margin of 20 keeps a cut from saving next to nothing. A text of 240 bytes stays
        // whole; one of 241 keeps bytes 0 to 99 and the last 120, so 21 bytes give way to "...".
        if (text.size() > head + tail + 20) {
            std::size_t cut_head = head;
            std::size_t cut_tail = text.size() - tail;
            const auto continuation = [&](std::size_t i) {
                return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
            };
            // UTF-8 continuation bytes have the form 10xxxxxx. The head's end moves back and the
            // tail's start moves forward past them, so neither piece holds half a character and
            // both can only get shorter.
            while (cut_head > 0 && continuation(cut_head)) {
                --cut_head;
            }
            while (cut_tail < text.size() && continuation(cut_tail)) {
                ++cut_tail;
            }
            return printable(text.substr(0, cut_head), head) + "..." +
                   printable(text.substr(cut_tail), tail + 1);
        }
        return printable(text, head + tail + 20);
    }

    // GDAL calls this for each message while the scope is on top of the stack. CE_Failure and
    // CE_Fatal count as failures, of which the first is kept since later ones often just follow
    // from it; levels below CE_Warning are ignored.
    static void CPL_STDCALL collect(CPLErr level, CPLErrorNum, const char *message) {
        auto *self = static_cast<ErrorScope *>(CPLGetErrorHandlerUserData());
        if (self == nullptr) {
            return;
        }
        // A failure needs a text that is not empty, because failed() tests failure_ for emptiness.
        // Without the substitute, a failure reported with no message would pass unnoticed.
        const char *text = message != nullptr && *message != '\0' ? message : "unknown error";
        if (level >= CE_Failure) {
            if (self->failure_.empty()) {
                self->failure_ = text;
            }
        } else if (level == CE_Warning) {
            // Only the first few are ever shown; the rest are counted.
            if (self->warnings_.size() < GdalWarnings::kept) {
                self->warnings_.emplace_back(text);
            } else {
                ++self->warnings_uncopied_;
            }
        }
    }

    std::string failure_;
    std::vector<std::string> warnings_;
    std::size_t warnings_uncopied_ = 0;
};

// Both driver lookups return nothing for these names, so a path ending in .csv or a format given
// as "GeoJSON" does not select GDAL's driver of that name. Expects lower case.
bool is_tool_format(const std::string &extension) {
    return extension == "csv" || extension == "json" || extension == "geojson" || extension == "lines";
}

// Raster-only drivers drop out here. Writing asks for GDAL_DCAP_CREATE because OgrOutput::write
// builds its dataset with Create(); a driver that can only copy an existing dataset does not fit.
bool driver_fits(GDALDriver *driver, bool writing) {
    if (driver->GetMetadataItem(GDAL_DCAP_VECTOR) == nullptr) {
        return false;
    }
    return !writing || driver->GetMetadataItem(GDAL_DCAP_CREATE) != nullptr;
}

// Extensions in lower case without a dot, in the driver's own order, which matters because
// ogr_extension() takes the first. The list is separated by spaces; a driver that has just the
// single-extension item gives that one, and one with neither gives an empty vector.
std::vector<std::string> extensions_of(GDALDriver *driver) {
    std::vector<std::string> out;
    const char *list = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
    if (list == nullptr) {
        list = driver->GetMetadataItem(GDAL_DMD_EXTENSION);
    }
    std::istringstream words(list == nullptr ? "" : list);
    for (std::string word; words >> word;) {
        out.push_back(lower(word));
    }
    return out;
}

// Extensions that say too little to pick a format by: a file out.txt is
// not taken for a VDV or Geoconcept export unless the user names that.
bool is_generic_extension(const std::string &extension) {
    return extension == "txt" || extension == "xml" || extension == "map" || extension == "db" ||
           extension == "sql" || extension == "dat";
}

// Expects lower case and no dot. Where several drivers claim an extension, the first registered
// one that fits wins, so a driver that only reads is passed over when writing. The result is
// GDAL's own spelling of the driver name.
std::optional<std::string> driver_for_extension(const std::string &extension, bool writing) {
    if (extension.empty() || is_tool_format(extension) || is_generic_extension(extension)) {
        return std::nullopt;
    }
    GDALDriverManager *manager = GetGDALDriverManager();
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver *driver = manager->GetDriver(i);
        if (!driver_fits(driver, writing)) {
            continue;
        }
        for (const std::string &e : extensions_of(driver)) {
            if (e == extension) {
                return std::string(driver->GetDescription());
            }
        }
    }
    return std::nullopt;
}

// A feature definition is counted by reference, and each OGRFeature made from it holds a reference
// too. Release() gives up one and deletes at zero, where a plain delete would leave such features
// with a dangling definition. A new definition starts at zero, so whoever fills this pointer calls
// Reference() first.
struct FeatureDefnRelease {
    void operator()(OGRFeatureDefn *defn) const { defn->Release(); }
};
// Unlike a feature definition, a spatial reference starts with one reference, which new and
// Clone() hand to the caller. The pointer takes over that one, so no Reference() call goes with
// it.
struct SpatialReferenceRelease {
    void operator()(OGRSpatialReference *srs) const { srs->Release(); }
};

// wkbFlatten removes the Z and M variants, so a Point with Z is "a Point" as well. The article is
// part of the title because it is set into the sentence "... is a Polygon, not a LineString or
// MultiLineString".
const char *geometry_title(OGRwkbGeometryType type) {
    switch (wkbFlatten(type)) {
    case wkbPoint: return "a Point";
    case wkbMultiPoint: return "a MultiPoint";
    case wkbPolygon: return "a Polygon";
    case wkbMultiPolygon: return "a MultiPolygon";
    case wkbGeometryCollection: return "a GeometryCollection";
    case wkbCircularString: return "a CircularString";
    case wkbCompoundCurve: return "a CompoundCurve";
    case wkbCurvePolygon: return "a CurvePolygon";
    case wkbMultiCurve: return "a MultiCurve";
    case wkbMultiSurface: return "a MultiSurface";
    case wkbPolyhedralSurface: return "a PolyhedralSurface";
    case wkbTIN: return "a TIN";
    case wkbTriangle: return "a Triangle";
    default: return "a geometry of another type";
    }
}

}  // namespace

// The count goes on after the texts stop being kept, so count minus first.size() is how many
// warnings have no text.
void GdalWarnings::add(std::string text) {
    if (first.size() < kept) {
        first.push_back(std::move(text));
    }
    ++count;
}

namespace {

// With 12 warnings counted and 5 texts kept, this gives 5 notes and a sixth that says "7 more
// warnings from GDAL".
void add_notes(const GdalWarnings &warnings, const std::string &name, std::vector<OgrNote> &notes) {
    for (const std::string &text : warnings.first) {
        notes.push_back({true, text});
    }
    if (warnings.count > warnings.first.size()) {
        const std::size_t more = warnings.count - warnings.first.size();
        notes.push_back({true, name + ": " + std::to_string(more) + " more " + (more == 1 ? "warning" : "warnings") +
                                   " from GDAL"});
    }
}

}  // namespace

// An origin's item is a slot in these vectors. After read_ogr, fids has one element per slot and
// features runs parallel to it if defn is set. After ogr_fields_of_carried, fids is empty and
// features alone is filled, so describe_record and describe_field, which look up fids, do not work
// on such an input.
struct OgrInput::Data {
    // The fields of each feature that gave records, without geometry;
    // empty when the layer has no fields.
    std::unique_ptr<OGRFeatureDefn, FeatureDefnRelease> defn;
    std::vector<OGRFeatureUniquePtr> features;
    std::vector<GIntBig> fids;  // per feature that gave records
    // Null when the layer or document names no coordinate system; the output layer is then created
    // without one.
    std::unique_ptr<OGRSpatialReference, SpatialReferenceRelease> srs;
};

// The constructor, moves and destructor are defined here because unique_ptr needs the complete
// type Data to delete it. A moved-from OgrInput has a null data pointer, and has_fields() must not
// be called on it.
OgrInput::OgrInput() : data(std::make_unique<Data>()) {}
OgrInput::OgrInput(OgrInput &&) noexcept = default;
OgrInput &OgrInput::operator=(OgrInput &&) noexcept = default;
OgrInput::~OgrInput() = default;

// Both tests are needed: read_layer leaves defn null for a layer without fields, while
// ogr_fields_of_carried makes a definition even when there are no names to put in it.
bool OgrInput::has_fields() const {
    return data->defn && data->defn->GetFieldCount() > 0;
}

// Goes from the record to its slot through origin, then from the slot to the feature id through
// fids. An index outside either vector throws std::out_of_range.
std::string OgrInput::describe_record(std::size_t index) const {
    return list.source_name + ": layer " + printable(layer_name, 80) + ", feature " +
           std::to_string(data->fids.at(list.origin.at(index).item));
}

// The four fields of a record are x and y of its first point, then x and y of its second. A record
// at position p joins points p and p + 1, counted from 0, so position 4 with field 3 gives 4 + 3 /
// 2 = 5 and an odd field: "point 5 (y)".
std::string OgrInput::describe_field(std::size_t index, int field) const {
    const Origin &o = list.origin.at(index);
    std::string out = "layer " + printable(layer_name, 80) + ", feature " + std::to_string(data->fids.at(o.item));
    if (o.part != Origin::no_part) {
        out += ", part " + std::to_string(o.part);
    }
    return out + ", point " + std::to_string(o.position + static_cast<std::uint32_t>(field / 2)) + " (" +
           (field % 2 == 0 ? "x" : "y") + ")";
}

// Must run before the other functions here: until the drivers are registered, no lookup finds one
// and no file opens.
void ogr_setup() {
    GDALAllRegister();
    // Messages of scopes without a collector (there should be none) are
    // dropped rather than printed past the tool's console.
    CPLSetErrorHandler(CPLQuietErrorHandler);
}

std::optional<std::string> ogr_driver_from_path(std::string_view path, bool writing) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "data.d/roads" has no extension,
    // "data.d/roads.GPKG" looks up "gpkg". A trailing dot leaves an empty extension, which
    // driver_for_extension turns down.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return std::nullopt;
    }
    return driver_for_extension(lower(path.substr(dot + 1)), writing);
}

// Accepts a driver's name in either case, or else an extension; the name is tried first. What
// comes back is GDAL's spelling, and this matters later, because OgrOutput compares it exactly
// with "GPKG", "FlatGeobuf" and "ESRI Shapefile".
std::optional<std::string> ogr_driver_from_name(std::string_view name, bool writing) {
    if (is_tool_format(lower(name))) {
        return std::nullopt;
    }
    GDALDriverManager *manager = GetGDALDriverManager();
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver *driver = manager->GetDriver(i);
        if (driver_fits(driver, writing) && EQUAL(driver->GetDescription(), std::string(name).c_str())) {
            return std::string(driver->GetDescription());
        }
    }
    return driver_for_extension(lower(name), writing);
}

// The driver's first extension with its dot, or an empty string when the driver is unknown or
// names none, so the result can be appended to a name as it is.
std::string ogr_extension(const std::string &driver) {
    GDALDriver *d = GetGDALDriverManager()->GetDriverByName(driver.c_str());
    const std::vector<std::string> extensions = d == nullptr ? std::vector<std::string>() : extensions_of(d);
    return extensions.empty() ? std::string() : "." + extensions.front();
}

std::string ogr_format_title(const std::string &driver) {
    GDALDriver *d = GetGDALDriverManager()->GetDriverByName(driver.c_str());
    const char *title = d == nullptr ? nullptr : d->GetMetadataItem(GDAL_DMD_LONGNAME);
    return title == nullptr ? driver : std::string(title);
}

bool ogr_driver_is_shapefile(const std::string &driver) {
    return driver == "ESRI Shapefile";
}

namespace {

// An empty driver name lets GDAL try all its vector drivers; otherwise only the named one may open
// the file. GDAL can return null here without reporting an error, which is why read_layer passes a
// fallback text to reason().
GDALDatasetUniquePtr open_vector(const std::string &path, const std::string &driver) {
    const char *const drivers[] = {driver.c_str(), nullptr};
    return GDALDatasetUniquePtr(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY,
                                                  driver.empty() ? nullptr : drivers, nullptr, nullptr));
}

std::string layer_list(GDALDataset &ds) {
    std::string names;
    for (int i = 0; i < ds.GetLayerCount(); ++i) {
        names += (i == 0 ? "" : ", ") + printable(ds.GetLayer(i)->GetName(), 80);
    }
    return names;
}

// The layer options pick, or a message saying why there is none.
OGRLayer *pick_layer(GDALDataset &ds, const std::string &path, const std::string &layer, std::string &problem) {
    // A named layer must exist, and without a name there must be exactly one layer, so that none
    // is picked silently. The dataset owns the returned layer, which is valid only while ds is
    // open. problem is set just when the result is null.
    if (!layer.empty()) {
        if (OGRLayer *found = ds.GetLayerByName(layer.c_str())) {
            return found;
        }
        problem = path + ": no layer " + printable(layer, 80) + " (its layers: " + layer_list(ds) + ")";
        return nullptr;
    }
    if (ds.GetLayerCount() == 1) {
        return ds.GetLayer(0);
    }
    problem = ds.GetLayerCount() == 0
                  ? path + ": no layer to read (is the file complete?)"
                  : path + " has " + std::to_string(ds.GetLayerCount()) + " layers (" + layer_list(ds) +
                        "): pick one with --layer";
    return nullptr;
}

// Turns features into records, one per segment, appending to list.lines and list.origin in step.
// While a feature is being read its records already carry the slot fids.size(), which keep() fills
// afterwards. So keep() must run exactly when a feature leaves records behind, or the slots of
// later records would point at the wrong feature.
class Reader {
public:
    Reader(OgrInput &input, bool skip_invalid) : input_(input), skip_invalid_(skip_invalid) {}

    // Adds the records of one feature, or counts it as skipped.
    void feature(const OGRFeature &f, const std::string &where) {
        const OGRGeometry *g = f.GetGeometryRef();
        if (g == nullptr) {
            ++input_.skipped_empty;
            return;
        }
        const OGRwkbGeometryType type = wkbFlatten(g->getGeometryType());
        if (type != wkbLineString && type != wkbMultiLineString) {
            refuse(where + " is " + geometry_title(type) + ", not a LineString or MultiLineString",
                   geometry_title(type));
            return;
        }
        input_.had_z = input_.had_z || g->Is3D();
        input_.had_m = input_.had_m || g->IsMeasured();
        // Marks where this feature's records begin, both for undoing them and for telling whether
        // there were any.
        const std::size_t first = input_.list.lines.size();
        try {
            if (type == wkbLineString) {
                line_string(*g->toLineString(), Origin::no_part, where);
            } else {
                const OGRMultiLineString &multi = *g->toMultiLineString();
                for (int part = 0; part < multi.getNumGeometries(); ++part) {
                    line_string(*multi.getGeometryRef(part), static_cast<std::uint32_t>(part),
                                where + ", part " + std::to_string(part));
                }
            }
        } catch (const InputError &) {
            // A bad part condemns the whole feature. If 10 records existed before and two parts
            // added 6 before the third turned out too short, both vectors go back from 16 to 10,
            // so nothing of the feature remains half read.
            if (!skip_invalid_) {
                throw;
            }
            input_.list.lines.resize(first);
            input_.list.origin.resize(first);
            // The message can be empty because skip_invalid_ is true at this point, so refuse()
            // only counts and does not throw.
            refuse(std::string(), "a line of fewer than 2 points");
            return;
        }
        if (input_.list.lines.size() == first) {
            ++input_.skipped_empty;  // an empty MultiLineString
            return;
        }
        keep(f);
    }

private:
    // Throws, or with skip_invalid_ counts the feature and returns, so callers must return after
    // it. Each reason enters skipped_types once, in order of first appearance, however many
    // features share it.
    void refuse(const std::string &message, const char *what) {
        if (!skip_invalid_) {
            throw InputError(message + " (--skip-invalid skips such features)");
        }
        ++input_.skipped_invalid;
        if (std::find(input_.skipped_types.begin(), input_.skipped_types.end(), what) ==
            input_.skipped_types.end()) {
            input_.skipped_types.emplace_back(what);
        }
    }

    void line_string(const OGRLineString &line, std::uint32_t part, const std::string &where) {
        const int n = line.getNumPoints();
        // An empty LineString has n = 0 and is refused here as invalid, whereas a MultiLineString
        // without parts adds no records and is counted with the features without geometry.
        if (n < 2) {
            throw InputError(where + ": a line needs at least 2 points, this one has " + std::to_string(n));
        }
        // The slot keep() will fill once the feature is complete. It is the same for all parts of
        // a MultiLineString, since fids does not grow until then.
        const std::uint64_t item = input_.data->fids.size();
        // n points give n - 1 records: a line of 4 points becomes the segments 0-1, 1-2 and 2-3,
        // at positions 0, 1 and 2.
        for (int p = 1; p < n; ++p) {
            input_.list.lines.push_back({line.getX(p - 1), line.getY(p - 1), line.getX(p), line.getY(p)});
            Origin origin;
            origin.item = item;
            origin.part = part;
            origin.position = static_cast<std::uint32_t>(p - 1);
            input_.list.origin.push_back(origin);
        }
        // One Z other than 0 in the whole input is enough for the warning in ogr_reading_notes, so
        // the scan stops at the first and later lines are not searched again.
        if (line.Is3D() && !input_.had_nonzero_z) {
            for (int p = 0; p < n; ++p) {
                if (line.getZ(p) != 0.0) {
                    input_.had_nonzero_z = true;
                    break;
                }
            }
        }
    }

    // The feature's fields, for the outputs that descend from its records.
    void keep(const OGRFeature &f) {
        // The id is stored before the test for fields, so fids counts slots even for a layer
        // without fields, while features stays empty then.
        input_.data->fids.push_back(f.GetFID());
        if (!input_.data->defn) {
            return;
        }
        // The copy is built on the input's own definition. The feature GDAL handed out refers to
        // the layer's definition, which belongs to a dataset that read_layer closes before it
        // returns.
        OGRFeatureUniquePtr copy(new OGRFeature(input_.data->defn.get()));
        std::vector<int> identity(static_cast<std::size_t>(input_.data->defn->GetFieldCount()));
        // SetFieldsFrom takes, for each source field, its index in the destination. The own
        // definition was copied field by field in the same order, so field i maps to i.
        for (std::size_t i = 0; i < identity.size(); ++i) {
            identity[i] = static_cast<int>(i);
        }
        copy->SetFieldsFrom(&f, identity.data(), TRUE);
        copy->SetFID(f.GetFID());
        input_.data->features.push_back(std::move(copy));
    }

    OgrInput &input_;
    bool skip_invalid_;
};

}  // namespace

// Checks the choice of layer without reading features. A file that does not open gives no answer
// here either; read_ogr reports that with its reason, and the scope keeps GDAL's messages about it
// from showing twice.
std::optional<std::string> ogr_layer_problem(const std::string &path, const std::string &driver,
                                             const std::string &layer) {
    ErrorScope errors;
    const GDALDatasetUniquePtr ds = open_vector(path, driver);
    if (!ds) {
        return std::nullopt;
    }
    std::string problem;
    // A file without layers is damaged rather than asked about wrongly:
    // reading it reports that.
    if (ds->GetLayerCount() == 0 || pick_layer(*ds, path, layer, problem) != nullptr) {
        return std::nullopt;
    }
    return problem;
}

namespace {

// path is what GDAL opens, name what messages call it.
OgrInput read_layer(const std::string &path, const std::string &name, const OgrReadOptions &options) {
    // Declared before the dataset so that it is destroyed after it: whatever GDAL says while
    // closing the file still lands in this scope.
    ErrorScope errors;
    OgrInput input;
    input.list.source_name = name;
    const std::string title = ogr_format_title(options.driver);
    struct stat info {};
    // Asking the system first gives a plain reason such as a missing file or denied permission, in
    // place of a driver's complaint. Input from memory exists only in GDAL's file system, where
    // stat() would not find it.
    if (options.bytes == nullptr && ::stat(path.c_str(), &info) != 0) {
        throw InputError(name + ": cannot open: " + std::strerror(errno));
    }
    const GDALDatasetUniquePtr ds = open_vector(path, options.driver);
    if (!ds) {
        throw InputError(name + ": cannot read as " + title + ": " + errors.reason("not a file of this format"));
    }
    std::string problem;
    OGRLayer *layer = pick_layer(*ds, name, options.layer, problem);
    if (layer == nullptr) {
        throw InputError(problem);
    }
    input.layer_name = layer->GetName();
    const std::string layer_where = name + ": layer " + printable(input.layer_name, 80);
    OGRFeatureDefn *defn = layer->GetLayerDefn();
    // An own copy of the field definitions, since the layer's go away with the dataset. It has no
    // geometry type, so the kept features hold attributes alone; the coordinates live in
    // list.lines.
    if (defn->GetFieldCount() > 0) {
        input.data->defn.reset(new OGRFeatureDefn(input.layer_name.c_str()));
        input.data->defn->Reference();
        input.data->defn->SetGeomType(wkbNone);
        for (int i = 0; i < defn->GetFieldCount(); ++i) {
            input.data->defn->AddFieldDefn(defn->GetFieldDefn(i));
        }
    }
    // Cloned because the layer's object belongs to the dataset, which closes at the end of this
    // function.
    if (const OGRSpatialReference *srs = layer->GetSpatialRef()) {
        input.data->srs.reset(srs->Clone());
    }
    // Failures and warnings from opening the file and reading its structure are settled before the
    // loop; otherwise they would be pinned on the first feature.
    if (errors.failed()) {
        throw InputError(layer_where + ": " + errors.reason(""));
    }
    errors.take_warnings(input.warnings, layer_where);
    Reader reader(input, options.skip_invalid);
    layer->ResetReading();
    GIntBig last = OGRNullFID;
    while (true) {
        OGRFeatureUniquePtr f(layer->GetNextFeature());
        // GetNextFeature returns null both at the end of the layer and after an error, and only
        // the handler tells them apart. So this test comes before the one for null; the other way
        // round, a file damaged in the middle would pass as a shorter one.
        if (errors.failed()) {
            // GDAL names the field when a value is at fault; the feature is
            // the one it was reading, after the last one read whole.
            const std::string at = f                   ? ", feature " + std::to_string(f->GetFID())
                                   : last != OGRNullFID ? ", after feature " + std::to_string(last)
                                                        : ", its first feature";
            throw InputError(layer_where + at + ": " + errors.reason(""));
        }
        if (!f) {
            break;
        }
        if (f->GetFID() == OGRNullFID) {
            f->SetFID(last == OGRNullFID ? 0 : last + 1);  // a format without ids: the feature's place
        }
        last = f->GetFID();
        const std::string where = layer_where + ", feature " + std::to_string(last);
        // Taken before the feature is processed, so that each warning carries the id of the
        // feature whose reading caused it and none is carried over to the next.
        errors.take_warnings(input.warnings, where);
        reader.feature(*f, where);
    }
    // A reader that meets a damaged record (a .shp whose offsets lead into
    // garbage) may hand out the feature without its geometry, which would
    // pass for an empty drawing.
    if (input.list.lines.empty() && input.skipped_empty > 0 && input.skipped_invalid == 0) {
        throw InputError(layer_where + ": none of its " + std::to_string(input.skipped_empty) +
                         " features has a geometry (is the file damaged?)");
    }
    // OgrOutput::write receives record numbers as std::int32_t, with negative ones meaning no
    // source, so each record must have an index in that range.
    if (input.list.lines.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw InputError(name + ": " + std::to_string(input.list.lines.size()) +
                         " segments, more than one call can take");
    }
    return input;
}

}  // namespace

OgrInput read_ogr(const std::string &path, const OgrReadOptions &options) {
    if (options.bytes == nullptr) {
        return read_layer(path, path, options);
    }
    // Standard input is read whole and handed to GDAL as a file in memory,
    // since most of its readers seek.
    std::ostringstream name;
    // The address of the byte buffer sets this name apart from those of other buffers being read
    // at the same time. The extension is added because some drivers recognize their files by it.
    name << "/vsimem/linerepair-input-" << static_cast<const void *>(options.bytes) << "/input"
         << ogr_extension(options.driver);
    const std::string memory = name.str();
    // FALSE leaves the bytes with the caller: GDAL reads them in place, so they must outlive this
    // call. The const_cast holds because open_vector opens read-only. Closing the handle leaves
    // the file in memory for read_layer to open by name.
    VSIFCloseL(VSIFileFromMemBuffer(memory.c_str(),
                                    reinterpret_cast<GByte *>(const_cast<char *>(options.bytes->data())),
                                    static_cast<vsi_l_offset>(options.bytes->size()), FALSE));
    // Removes the name on return and on an exception alike. By then read_layer has closed its
    // dataset, so nothing has the file open any more.
    struct Unlink {
        const std::string &path;
        ~Unlink() { VSIUnlink(path.c_str()); }
    } unlink_memory{memory};
    try {
        return read_layer(memory, path, options);
    } catch (const InputError &e) {
        // GDAL names the file it opened in some of its messages.
        std::string message = e.what();
        // The search goes on behind the inserted path, so a path that itself contained the memory
        // name would not be replaced again without end.
        for (std::size_t at = message.find(memory); at != std::string::npos; at = message.find(memory, at)) {
            message.replace(at, memory.size(), path);
            at += path.size();
        }
        throw InputError(message);
    }
}

namespace {

using json = nlohmann::json;

// What the values of one carried field need of a field type.
struct KeyTypes {
    bool boolean = false;
    bool integer = false;
    bool wide = false;  // an integer beyond 32 bits
    bool huge = false;  // an integer beyond 64 bits
    bool real = false;
    bool text = false;
    bool structured = false;  // an object or an array

    // The narrowest type that holds every value noted in the column. Integers and reals count as
    // one kind: 1 and 2.5 give a Real. true and 3 are two kinds and give a String, and a column of
    // nulls has no kind and gives a String too.
    OGRFieldType type() const {
        const int kinds = int(boolean) + int(integer || real) + int(text) + int(structured);
        if (kinds != 1 || text || structured) {
            return OFTString;
        }
        if (real) {
            return OFTReal;
        }
        if (huge) {
            // As a Real every integer past 2^53 of the column would lose
            // digits (IDs of 64 bits without sign, say); text keeps them.
            return OFTString;
        }
        return wide ? OFTInteger64 : OFTInteger;
    }
    // type() yields OFTInteger with boolean set only if the column has nothing but booleans, so no
    // number is ever labelled true or false. The JSON subtype likewise needs a column of objects
    // and arrays alone; one plain text among them makes it an ordinary String.
    OGRFieldSubType subtype() const {
        const OGRFieldType t = type();
        if (t == OFTInteger && boolean) {
            return OFSTBoolean;
        }
        return t == OFTString && structured && !text && !boolean && !integer && !real ? OFSTJSON : OFSTNone;
    }
};

// A number's text as an integer of 64 bits, when it is one: JSON's
// syntax without a fraction or exponent, and in range.
std::optional<std::int64_t> integer_of(const std::string &text) {
    // "12" gives 12, while "12.0" and "1e3" give nothing even though their values are whole: how a
    // number is written decides its type. "9223372036854775808" gives nothing as well, being one
    // past the largest 64-bit value.
    if (text.find_first_of(".eE") != std::string::npos) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Adds one value to what is known of its column. "7" sets integer; "2147483648" also sets wide;
// "18446744073709551615" fails integer_of without having a fraction or exponent, so it sets
// integer and huge; "1e3" sets real. A null asks for nothing and leaves the flags as they are.
void note_value(KeyTypes &types, const FieldValue &value) {
    switch (value.kind) {
    case FieldValue::Kind::null: break;
    case FieldValue::Kind::boolean: types.boolean = true; break;
    case FieldValue::Kind::string: types.text = true; break;
    case FieldValue::Kind::json: types.structured = true; break;
    case FieldValue::Kind::number:
        if (const std::optional<std::int64_t> i = integer_of(value.text)) {
            types.integer = true;
            // The limits are those of a 32-bit integer. The lower one is written as -0x7fffffff -
            // 1 because the literal 0x80000000 is unsigned, and negating it would not give a
            // negative number.
            types.wide = types.wide || *i > 0x7fffffff || *i < -0x7fffffff - 1;
        } else if (value.text.find_first_of(".eE") == std::string::npos) {
            types.integer = true;
            types.huge = true;
        } else {
            types.real = true;  // a fraction or an exponent
        }
        break;
    }
}

// type is the column's, while value.kind is this value's own, and the two can differ. The String
// test comes before those by kind, so that in a mixed column true and 3 are stored as the texts
// "true" and "3", with a number's digits as they were written.
void set_field(OGRFeature &feature, int index, OGRFieldType type, const FieldValue &value) {
    if (value.kind == FieldValue::Kind::null) {
        feature.SetFieldNull(index);
    } else if (type == OFTString) {
        feature.SetField(index, value.text.c_str());
    } else if (value.kind == FieldValue::Kind::boolean) {
        feature.SetField(index, value.text == "true" ? 1 : 0);
    } else if (type == OFTReal) {
        double real = 0.0;
        // The readers took only numbers a double holds.
        (void)std::from_chars(value.text.data(), value.text.data() + value.text.size(), real);
        feature.SetField(index, real);
    } else {
        // type() picks an integer type only if each number in the column passed integer_of, so the
        // fallback 0 is not reached for them. A value beyond 32 bits has made the field an
        // OFTInteger64, so a plain OFTInteger field is not given one too large for it.
        feature.SetField(index, static_cast<GIntBig>(integer_of(value.text).value_or(0)));
    }
}

// A GDAL field's value as the tool's CSV and GeoJSON writers carry it.
FieldValue value_of(const OGRFeature &feature, int i, const OGRFieldDefn &field) {
    using Kind = FieldValue::Kind;
    // A field that was never set and one set to null both become null; the carried form has no way
    // to tell them apart.
    if (!feature.IsFieldSetAndNotNull(i)) {
        return {Kind::null, std::string()};
    }
    switch (field.GetType()) {
    case OFTInteger:
        if (field.GetSubType() == OFSTBoolean) {
            return {Kind::boolean, feature.GetFieldAsInteger(i) != 0 ? "true" : "false"};
        }
        return {Kind::number, std::to_string(feature.GetFieldAsInteger(i))};
    case OFTInteger64: return {Kind::number, std::to_string(static_cast<long long>(feature.GetFieldAsInteger64(i)))};
    case OFTReal: {
        const double value = feature.GetFieldAsDouble(i);
        if (!std::isfinite(value)) {
            return {Kind::null, std::string()};  // no JSON number
        }
        std::string text = format_double(value);
        // integer_of rejects a text with a dot, so "3.0" is noted as real if the values come back
        // through ogr_fields_of_carried. A bare "3" in each row would turn a Real column into an
        // Integer one. "1e+20" has its exponent already and is left alone.
        if (text.find_first_of(".e") == std::string::npos) {
            text += ".0";  // read back as a real, not an integer
        }
        return {Kind::number, std::move(text)};
    }
    // Strings, dates, lists and the other types go out as GDAL's text for them. A JSON field that
    // holds a bare number or word stays a string. The nesting is measured before json::accept, so
    // a text that is too deep is not parsed at all.
    default: {
        std::string text = feature.GetFieldAsString(i);
        // A JSON field's array or object stays one, when it would still
        // fit inside a FeatureCollection's nesting.
        const std::size_t start = text.find_first_not_of(" \t\r\n");
        if (field.GetSubType() == OFSTJSON && start != std::string::npos && (text[start] == '[' || text[start] == '{') &&
            text.find('\0') == std::string::npos && deepest_nesting(text) + 4 <= max_json_nesting && json::accept(text)) {
            return {Kind::json, std::move(text)};
        }
        return {Kind::string, std::move(text)};
    }
    }
}

}  // namespace

std::string geojson_crs_name(std::string_view bytes) {
    // Read already by the tool's reader: a document that fails here has
    // failed there first.
    const json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
    // With exceptions turned off, a failed parse gives a discarded value, which is not an object
    // either. Each level is checked for its type before it is searched, and an empty result means
    // that the document names no coordinate system.
    if (!doc.is_object()) {
        return std::string();
    }
    const auto crs = doc.find("crs");
    if (crs == doc.end() || !crs->is_object()) {
        return std::string();
    }
    const auto properties = crs->find("properties");
    if (properties == crs->end() || !properties->is_object()) {
        return std::string();
    }
    const auto name = properties->find("name");
    return name != properties->end() && name->is_string() ? name->get<std::string>() : std::string();
}

// The reverse of carried_fields_of: typed GDAL features made from fields the tool's own readers
// carried. The result has no lines; it holds the definition, features, origins and coordinate
// system that OgrOutput::write takes from its from argument.
OgrInput ogr_fields_of_carried(const SegmentList &list, const std::string &crs) {
    OgrInput input;
    input.list.source_name = list.source_name;
    if (!crs.empty()) {
        ErrorScope errors;
        input.data->srs.reset(new OGRSpatialReference());
        // Keeps x as easting or longitude and y as northing or latitude. Without it GDAL would
        // follow the authority's axis order, which for EPSG:4326 puts latitude first.
        input.data->srs->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
        if (input.data->srs->SetFromUserInput(crs.c_str()) != OGRERR_NONE) {
            throw InputError(list.source_name + ": crs.properties.name " + printable(crs, 80) +
                             " is no coordinate system GDAL knows: " + errors.reason("unknown name"));
        }
    }
    const CarriedFields &carried = list.carried;
    // Two passes are needed: a column's type depends on all its values, and the definition must be
    // complete before features are created from it. A single 2.5 in the last entry makes the whole
    // column Real. Each field.column must be a valid index into carried.names.
    std::vector<KeyTypes> types(carried.names.size());
    for (const CarriedFields::Entry &entry : carried.entries) {
        for (const CarriedFields::Field &field : entry) {
            note_value(types[field.column], field.value);
        }
    }
    input.data->defn.reset(new OGRFeatureDefn("fields"));
    input.data->defn->Reference();
    input.data->defn->SetGeomType(wkbNone);
    for (std::size_t k = 0; k < carried.names.size(); ++k) {
        OGRFieldDefn field(carried.names[k].c_str(), types[k].type());
        field.SetSubType(types[k].subtype());
        input.data->defn->AddFieldDefn(&field);
    }
    for (const CarriedFields::Entry &entry : carried.entries) {
        OGRFeatureUniquePtr feature(new OGRFeature(input.data->defn.get()));
        for (const CarriedFields::Field &field : entry) {
            const int k = static_cast<int>(field.column);
            set_field(*feature, k, types[field.column].type(), field.value);
        }
        input.data->features.push_back(std::move(feature));
    }
    // Records without an entry get a feature of unset fields.
    input.data->features.emplace_back(new OGRFeature(input.data->defn.get()));
    // The slot of the blank feature just added. With 3 entries, slots 0 to 2 hold their fields and
    // slot 3 is the blank one, so each record has a valid slot and write() needs no special case
    // for records without an entry.
    const std::uint64_t none = carried.entries.size();
    input.list.origin.resize(carried.entry_of.size());
    for (std::size_t i = 0; i < carried.entry_of.size(); ++i) {
        input.list.origin[i].item = carried.entry_of[i] == CarriedFields::no_entry ? none : carried.entry_of[i];
    }
    return input;
}

// Turns GDAL fields into the form the tool's CSV and GeoJSON writers take. Entries are made in the
// order of features, so an origin's item serves as the entry number unchanged. Without fields the
// list stays empty, entry_of included.
SegmentList carried_fields_of(const OgrInput &input) {
    SegmentList list;
    list.source_name = input.list.source_name;
    list.format = Format::geojson;
    if (!input.has_fields()) {
        return list;
    }
    const OGRFeatureDefn &defn = *input.data->defn;
    CarriedFields &carried = list.carried;
    for (int i = 0; i < defn.GetFieldCount(); ++i) {
        carried.names.emplace_back(defn.GetFieldDefn(i)->GetNameRef());
    }
    for (const OGRFeatureUniquePtr &feature : input.data->features) {
        CarriedFields::Entry entry;
        for (int i = 0; i < defn.GetFieldCount(); ++i) {
            // Null fields are entered as well, so each entry has all the columns in the order of
            // names.
            entry.push_back({static_cast<std::uint32_t>(i), value_of(*feature, i, *defn.GetFieldDefn(i))});
        }
        carried.entries.push_back(std::move(entry));
    }
    carried.entry_of.resize(input.list.origin.size());
    for (std::size_t i = 0; i < input.list.origin.size(); ++i) {
        // Fits for an input from read_ogr: each slot there has at least one record, and read_layer
        // caps the records at the 32-bit maximum.
        carried.entry_of[i] = static_cast<std::uint32_t>(input.list.origin[i].item);
    }
    return list;
}

std::vector<OgrNote> ogr_reading_notes(const OgrInput &input) {
    std::vector<OgrNote> notes;
    const std::string where = input.list.source_name + ": layer " + printable(input.layer_name, 80) + ": ";
    // M values are reported whatever they are, Z values by whether one differs from 0. An input
    // with M and all-zero Z therefore says "M values ignored", and the milder note below, the one
    // here flagged false, appears only when there is no M.
    if (input.had_nonzero_z || input.had_m) {
        notes.push_back({true, where + (input.had_nonzero_z && input.had_m ? "Z and M values"
                                        : input.had_m                      ? "M values"
                                                                           : "Z values") +
                                   " ignored: the repair is planar, and the output has x and y only"});
    } else if (input.had_z) {
        notes.push_back({false, where + "Z values (all 0) ignored"});
    }
    if (input.skipped_empty > 0) {
        notes.push_back({true, where + std::to_string(input.skipped_empty) +
                                    (input.skipped_empty == 1 ? " feature" : " features") +
                                    " without geometry skipped"});
    }
    if (input.skipped_invalid > 0) {
        std::string types;
        for (const std::string &type : input.skipped_types) {
            types += (types.empty() ? "" : ", ") + type;
        }
        notes.push_back({true, where + std::to_string(input.skipped_invalid) +
                                   (input.skipped_invalid == 1 ? " feature that is not a line"
                                                               : " features that are not lines") +
                                   " skipped (" + types + ")"});
    }
    add_notes(input.warnings, input.list.source_name, notes);
    return notes;
}

// Rewrites references to record numbers, which mean nothing to someone looking at the file, as
// layer, feature and point. Text between the references is copied as it is, and each search starts
// at the end of the last reference, so replaced text is not searched again. A message without
// references just gets the source name in front.
std::string ogr_in_file_terms(const OgrInput &input, const std::string &message) {
    std::string out;
    std::size_t i = 0;
    while (const std::optional<CoordinateReference> ref =
               find_coordinate_reference(message, i, input.list.lines.size())) {
        out.append(message, i, ref->at - i);
        out += input.describe_field(ref->index, ref->field);
        i = ref->end;
    }
    out.append(message, i, std::string::npos);
    return input.list.source_name + ": " + out;
}

struct OgrOutput::Files {
    // The main file, set up by the constructor; the companions once written.
    std::optional<PendingFile> main;
    std::vector<std::unique_ptr<PendingFile>> companions;
    std::string main_bytes_path;  // in memory, for standard output
    std::vector<std::string> stale;  // old companions to remove
};

namespace {

// Shapefile's companions: what a new set may lack of an old one.
constexpr const char *shapefile_companions[] = {".shx", ".dbf", ".prj", ".cpg", ".qix", ".sbn", ".sbx", ".qpj"};

// The extension keeps its dot and its case, and the two parts together are the path again:
// "d/roads.SHP" gives "d/roads" and ".SHP". write() relies on this when it takes extension.size()
// off the target to name the companions.
std::string stem_and_extension(const std::string &path, std::string &extension) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        extension.clear();
        return path;
    }
    extension = path.substr(dot);
    return path.substr(0, dot);
}

// write() may take fewer bytes than offered, so the loop advances by what was really written, and
// a call interrupted by a signal is repeated. Pieces are at most 1 MiB: 2.5 MiB goes out in at
// least three calls.
void put_all(int fd, const GByte *bytes, vsi_l_offset size, const std::string &name) {
    while (size > 0) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<vsi_l_offset>(size, 1 << 20));
        const ssize_t n = ::write(fd, bytes, chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(name + ": cannot write: " + std::strerror(errno));
        }
        bytes += n;
        size -= static_cast<vsi_l_offset>(n);
    }
}

}  // namespace

namespace {

// How many coordinates the written file does not give back as written:
// DXF is text of 15 significant digits, MapInfo a grid of integers, where
// a double needs up to 17 digits. Read back in order; a feature missing
// or of another shape counts all four. A format GDAL writes but cannot
// read (an SQL dump) is not judged.
std::size_t coordinates_changed(const std::string &path, const Line2d *lines, std::size_t count) {
    // No driver is named, so GDAL recognizes the file by itself, as it would for someone who opens
    // it later.
    const GDALDatasetUniquePtr ds = open_vector(path, std::string());
    OGRLayer *layer = ds && ds->GetLayerCount() > 0 ? ds->GetLayer(0) : nullptr;
    if (layer == nullptr) {
        return 0;
    }
    std::size_t changed = 0;
    std::size_t j = 0;
    // Lines and features are paired by position, which holds only if the format keeps the order of
    // writing. j advances after a mismatch too, so one odd feature does not shift the pairs behind
    // it.
    for (OGRFeatureUniquePtr f(layer->GetNextFeature()); f && j < count; f.reset(layer->GetNextFeature()), ++j) {
        const OGRGeometry *g = f->GetGeometryRef();
        const OGRLineString *line =
            g != nullptr && wkbFlatten(g->getGeometryType()) == wkbLineString ? g->toLineString() : nullptr;
        if (line == nullptr || line->getNumPoints() != 2) {
            changed += 4;
            continue;
        }
        const double written[4] = {lines[j].x1, lines[j].y1, lines[j].x2, lines[j].y2};
        const double read[4] = {line->getX(0), line->getY(0), line->getX(1), line->getY(1)};
        for (int k = 0; k < 4; ++k) {
            changed += read[k] == written[k] ? 0 : 1;
        }
    }
    // Features missing at the end count in full. With 100 lines written, 98 read back and one
    // coordinate off among them, the result is 1 + 4 * 2 = 9.
    return changed + 4 * (count - j);
}

}  // namespace

OgrOutput::OgrOutput(std::string target, std::string driver)
    : target_(std::move(target)), driver_(std::move(driver)), files_(std::make_unique<Files>()) {
    // These checks come before the pending file is set up, so a target that is turned down leaves
    // nothing behind. A Shapefile needs the .shp ending because its companions are named by
    // exchanging it.
    if (ogr_driver_is_shapefile(driver_)) {
        std::string extension;
        (void)stem_and_extension(target_, extension);
        if (target_ == "-") {
            throw std::runtime_error(std::string(standard_output) + ": a Shapefile is several files: use -o");
        }
        if (lower(extension) != ".shp") {
            throw std::runtime_error(target_ + ": a Shapefile output needs a name ending in .shp");
        }
    }
    // For standard output main stays empty, and the finished bytes wait in GDAL's memory until
    // commit().
    if (target_ != "-") {
        files_->main.emplace(target_, PendingFile::Access::descriptor);
    }
    std::ostringstream dir;
    // The object's address keeps outputs that exist at the same time in separate directories.
    dir << "/vsimem/linerepair-" << static_cast<const void *>(this);
    memory_dir_ = dir.str();
}

// Frees the dataset in memory after success and failure alike. It cannot go earlier, because
// commit() still reads from it for standard output.
OgrOutput::~OgrOutput() {
    VSIRmdirRecursive(memory_dir_.c_str());
}

// Builds the whole dataset in memory, then copies its files into pending ones, so an exception on
// the way leaves the target as it was until commit(). sources[j] is the record of from that line j
// descends from, negative if none. With from or sources null, the features carry no fields.
void OgrOutput::write(const std::string &layer_name, const Line2d *lines, std::size_t count, const OgrInput *from,
                      const std::int32_t *sources) {
    ErrorScope errors;
    const std::string title = ogr_format_title(driver_);
    GDALDriver *driver = GetGDALDriverManager()->GetDriverByName(driver_.c_str());
    if (driver == nullptr) {
        throw std::runtime_error(target_ + ": this GDAL has no " + title + " driver");
    }
    std::string extension;
    // Only the file name goes into the memory path: "out/roads.gpkg" gives the stem "roads" and
    // the extension ".gpkg". "-" has no usable name, so it gets a neutral one.
    const std::size_t slash = target_.rfind('/');
    std::string stem = stem_and_extension(target_.substr(slash == std::string::npos ? 0 : slash + 1), extension);
    if (target_ == "-") {
        stem = "output";
    }
    // GDAL wants its own extension on the name it writes (GeoPackage warns
    // without one); the target may have another, or none (a device).
    const std::vector<std::string> own = extensions_of(driver);
    // "roads.GPKG" keeps its extension, since the comparison ignores case. "roads.bak" is built as
    // "roads.gpkg" in memory, and its bytes still end up in "roads.bak".
    const std::string memory_extension =
        !extension.empty() && std::find(own.begin(), own.end(), lower(extension.substr(1))) != own.end()
            ? extension
            : ogr_extension(driver_);
    VSIMkdir(memory_dir_.c_str(), 0700);
    const std::string memory_path = memory_dir_ + "/" + stem + memory_extension;
    // Zero width, height and bands with an unknown pixel type is how GDAL is asked for a dataset
    // without a raster.
    GDALDatasetUniquePtr ds(driver->Create(memory_path.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!ds) {
        throw std::runtime_error(target_ + ": cannot create the " + title + ": " + errors.reason("unknown reason"));
    }
    errors.take_warnings(warnings_, target_);
    CPLStringList layer_options;
    if (driver_ == "FlatGeobuf") {
        // A spatial index sorts the features along a curve; the order of
        // the segments is part of what the repair made.
        layer_options.SetNameValue("SPATIAL_INDEX", "NO");
    }
    const bool carry = from != nullptr && sources != nullptr && from->has_fields();
    // The driver describes its layer options in XML, and this looks for one called FID. GDAL warns
    // about options a driver does not know, so the name is set only where it is understood.
    const char *creation_options = driver->GetMetadataItem(GDAL_DS_LAYER_CREATIONOPTIONLIST);
    if (carry && creation_options != nullptr && std::strstr(creation_options, "name='FID'") != nullptr) {
        // A carried field named like the feature id column ("fid", as
        // CSV and GeoJSON exports of a GeoPackage have) would become the
        // ids, and the two pieces of a split segment share one: the id
        // column gets a name of its own instead.
        const OGRFeatureDefn &source = *from->data->defn;
        std::string fid = "fid";
        // Looks for a name no carried field uses: with "fid" and "fid_1" taken, the column becomes
        // "fid_2". GetFieldIndex ignores case, so a field "FID" counts as taken too.
        for (int n = 1; source.GetFieldIndex(fid.c_str()) >= 0; ++n) {
            fid = "fid_" + std::to_string(n);
        }
        if (fid != "fid") {
            layer_options.SetNameValue("FID", fid.c_str());
        }
    }
    OGRSpatialReference *srs = from != nullptr ? from->data->srs.get() : nullptr;
    OGRLayer *layer = ds->CreateLayer(layer_name.c_str(), srs, wkbLineString, layer_options.List());
    if (layer == nullptr) {
        throw std::runtime_error(target_ + ": cannot create the layer " + printable(layer_name, 80) + ": " +
                                 errors.reason("unknown reason"));
    }
    // For each source field, its index in the output layer, or -1 to leave it out; this is the
    // form SetFieldsFrom expects. Each pass of the loop must add exactly one element, refused
    // fields included, or the later fields would land in the wrong columns.
    std::vector<int> field_map;
    if (carry) {
        const OGRFeatureDefn &source = *from->data->defn;
        for (int i = 0; i < source.GetFieldCount(); ++i) {
            OGRFieldDefn field(source.GetFieldDefn(i));
            // The field count before and after shows whether the layer really gained a field.
            // Going from 3 to 4 means the new one is at index 3, whatever name the format gave it.
            const int before = layer->GetLayerDefn()->GetFieldCount();
            if (layer->CreateField(&field, TRUE) != OGRERR_NONE) {
                dropped_fields_.emplace_back(field.GetNameRef());
                field_map.push_back(-1);
                // A refused field is survivable and gets a note of its own. If the failure stayed
                // recorded, the check after the first CreateFeature would abort the whole output.
                errors.clear();
                errors.drop_warnings();
                continue;
            }
            errors.take_warnings(warnings_, target_ + ": field " + printable(field.GetNameRef(), 80));
            const int after = layer->GetLayerDefn()->GetFieldCount();
            // A format with fixed fields (DXF) accepts its own without
            // adding them; a short-named one (Shapefile) may rename them.
            field_map.push_back(after > before ? after - 1 : layer->GetLayerDefn()->GetFieldIndex(field.GetNameRef()));
        }
    }
    // Formats with transactions get all features in one; the others are written without, and then
    // nothing is committed below.
    const bool transaction = ds->TestCapability(ODsCTransactions) && ds->StartTransaction() == OGRERR_NONE;
    for (std::size_t j = 0; j < count; ++j) {
        OGRFeature feature(layer->GetLayerDefn());
        if (carry) {
            const std::size_t source = static_cast<std::size_t>(sources[j]);
            // The sign is tested on the original value, because a negative number cast to
            // std::size_t becomes a huge one. A line without a source is still written, with its
            // fields unset.
            if (sources[j] >= 0 && source < from->list.origin.size()) {
                // Pieces of one split segment have the same source and so the same slot, and each
                // receives a full copy of the attributes.
                const std::size_t slot = static_cast<std::size_t>(from->list.origin[source].item);
                feature.SetFieldsFrom(from->data->features.at(slot).get(), field_map.data(), TRUE);
            }
        }
        OGRLineString line;
        // FALSE skips zeroing the points, as both are set right after. The setPoint calls with x
        // and y keep the line two-dimensional.
        line.setNumPoints(2, FALSE);
        line.setPoint(0, lines[j].x1, lines[j].y1);
        line.setPoint(1, lines[j].x2, lines[j].y2);
        feature.SetGeometry(&line);
        // Either sign counts: an error code, or a failure that was only reported to the handler.
        if (layer->CreateFeature(&feature) != OGRERR_NONE || errors.failed()) {
            throw std::runtime_error(target_ + ": cannot write feature " + std::to_string(j) + ": " +
                                     errors.reason("unknown reason"));
        }
        errors.take_warnings(warnings_, target_ + ": feature " + std::to_string(j));
    }
    if (transaction && ds->CommitTransaction() != OGRERR_NONE) {
        throw std::runtime_error(target_ + ": cannot write: " + errors.reason("unknown reason"));
    }
    ds.reset();  // formats such as FlatGeobuf write their file on closing
    // reset() returns nothing, so an error while the file is finished can be seen only through the
    // handler.
    if (errors.failed()) {
        throw std::runtime_error(target_ + ": cannot write: " + errors.reason(""));
    }
    errors.take_warnings(warnings_, target_);
    // GeoPackage, Shapefile and FlatGeobuf store the doubles themselves
    // (the tests read them back); the read-back check would cost a GeoPackage
    // of 100 000 segments 0.4 s.
    if (driver_ != "GPKG" && driver_ != "ESRI Shapefile" && driver_ != "FlatGeobuf") {
        // Reads the file back, so it must come after the dataset is closed. Warnings from this
        // reading concern the check and not the output, and are dropped.
        rounded_coordinates_ = coordinates_changed(memory_path, lines, count);
        errors.drop_warnings();
    }

    // Into the pending files beside the target, the main one last.
    char **names = VSIReadDir(memory_dir_.c_str());
    // TRUE hands the array from VSIReadDir to the list, which frees it. A null array counts as an
    // empty list.
    const CPLStringList listed(names, TRUE);
    const std::string main_name = stem + memory_extension;
    std::set<std::string> written;
    for (int i = 0; i < listed.size(); ++i) {
        const std::string name = listed[i];
        const std::string memory = memory_dir_ + "/" + name;
        vsi_l_offset size = 0;
        // FALSE leaves the buffer with the memory file, so commit() can fetch it again and nothing
        // is freed here. A directory has no buffer and is passed over.
        const GByte *bytes = VSIGetMemFileBuffer(memory.c_str(), &size, FALSE);
        if (bytes == nullptr) {
            continue;
        }
        if (EQUAL(name.c_str(), main_name.c_str())) {  // Shapefile writes out.SHP as out.shp
            files_->main_bytes_path = memory;
            if (files_->main) {
                put_all(files_->main->fd(), bytes, size, target_);
            }
            continue;
        }
        // Any second file rules out standard output, whichever is listed first. Nothing has been
        // put out yet, since that happens in commit().
        if (target_ == "-") {
            throw std::runtime_error(std::string(standard_output) + ": " + title + " is several files: use -o");
        }
        std::string companion_extension;
        (void)stem_and_extension(name, companion_extension);
        written.insert(lower(companion_extension));
        // The companion takes the target's directory and stem: "out/roads.shp" and ".dbf" give
        // "out/roads.dbf". A target without an extension simply gets the companion's appended.
        const std::string path = target_.substr(0, target_.size() - extension.size()) + companion_extension;
        files_->companions.push_back(std::make_unique<PendingFile>(path, PendingFile::Access::descriptor));
        put_all(files_->companions.back()->fd(), bytes, size, path);
    }
    // Tells a format that makes a directory, whose main name has no buffer, from a driver that
    // left no main file at all.
    if (files_->main_bytes_path.empty()) {
        VSIStatBufL info;
        if (VSIStatL(memory_path.c_str(), &info) == 0 && VSI_ISDIR(info.st_mode)) {
            throw std::runtime_error(target_ + ": " + title + " is a directory, which the tool does not write as "
                                               "an output (GeoPackage keeps layers in one file)");
        }
        throw std::runtime_error(target_ + ": GDAL wrote no " + main_name);
    }
    // Lists companions on disk that the new set does not replace, in lower and upper case. If an
    // old .sbn exists and GDAL wrote none this time, it is noted here and removed in commit().
    // lstat also finds a symbolic link whose target is gone.
    if (ogr_driver_is_shapefile(driver_)) {
        const std::string base = target_.substr(0, target_.size() - extension.size());
        for (const char *companion : shapefile_companions) {
            for (const std::string &variant : {std::string(companion), upper(companion)}) {
                struct stat info {};
                if (written.count(companion) == 0 && ::lstat((base + variant).c_str(), &info) == 0) {
                    files_->stale.push_back(base + variant);
                }
            }
        }
    }
}

// Call it after write(), which fills in the counts, dropped fields and warnings used here.
std::vector<OgrNote> OgrOutput::notes() const {
    std::vector<OgrNote> notes;
    const std::string title = ogr_format_title(driver_);
    if (rounded_coordinates_ > 0) {
        notes.push_back({true, target_ + ": " + title + " does not hold every double exactly: " +
                                   std::to_string(rounded_coordinates_) +
                                   (rounded_coordinates_ == 1 ? " coordinate" : " coordinates") +
                                   " read back otherwise than written"});
    }
    if (!dropped_fields_.empty()) {
        std::string fields;
        for (const std::string &field : dropped_fields_) {
            fields += (fields.empty() ? "" : ", ") + printable(field, 80);
        }
        notes.push_back({true, target_ + ": " + title + " cannot hold the fields " + fields + ": left out"});
    }
    add_notes(warnings_, target_, notes);
    return notes;
}

// Makes the result of a successful write() visible; main_bytes_path and the pending files are set
// there. For standard output the bytes go to the sink in pieces of at most 1 MiB.
void OgrOutput::commit(ByteSink &out) {
    if (target_ == "-") {
        vsi_l_offset size = 0;
        const GByte *bytes = VSIGetMemFileBuffer(files_->main_bytes_path.c_str(), &size, FALSE);
        const char *text = reinterpret_cast<const char *>(bytes);
        for (vsi_l_offset at = 0; at < size;) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<vsi_l_offset>(size - at, 1 << 20));
            out.put(std::string_view(text + at, chunk));
            at += chunk;
        }
        return;
    }
    // Companions go first and the main file last, so a new .shp does not appear before the files
    // that belong to it. An exception on the way leaves the main file uncommitted.
    for (const std::unique_ptr<PendingFile> &companion : files_->companions) {
        companion->commit();
    }
    // A stale index or projection beside the new .shp would describe the
    // old features.
    for (const std::string &stale : files_->stale) {
        // A file that is already gone is no error. On a file system that ignores case, ".qix" and
        // ".QIX" are both listed but are one file, and the second unlink then finds nothing.
        if (::unlink(stale.c_str()) != 0 && errno != ENOENT) {
            throw std::runtime_error(stale + ": cannot remove the old file: " + std::strerror(errno));
        }
    }
    files_->main->commit();
}

}  // namespace linerepair_cli
