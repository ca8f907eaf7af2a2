// The four segment formats of the command-line tool. JSON and GeoJSON are
// parsed with nlohmann-json; CSV and the raw records are simple enough to
// read by hand, with std::from_chars for exact numbers.
#include "segment_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace linerepair_cli {

namespace {

static_assert(sizeof(Line2d) == 32, "a raw record is four doubles without padding");

using nlohmann::json;

constexpr std::size_t record_size = sizeof(Line2d);

std::string_view trim(std::string_view s) {
    const auto not_space = [](char c) { return c != ' ' && c != '\t' && c != '\r'; };
    while (!s.empty() && !not_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && !not_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::vector<std::string_view> split_fields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(trim(line.substr(start, comma - start)));
        if (comma == std::string_view::npos) {
            return fields;
        }
        start = comma + 1;
    }
}

bool is_header(const std::vector<std::string_view> &fields) {
    static constexpr std::array<std::string_view, 4> names{"x1", "y1", "x2", "y2"};
    if (fields.size() != names.size()) {
        return false;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!equals_ignoring_case(fields[i], names[i])) {
            return false;
        }
    }
    return true;
}

SegmentList read_csv(std::istream &in, SegmentList list) {
    std::string line;
    std::size_t line_number = 0;
    bool header_allowed = true;
    while (std::getline(in, line)) {
        ++line_number;
        std::string_view content = trim(line);
        // Spreadsheets often start their CSV files with a UTF-8 byte order mark.
        constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
        if (line_number == 1 && content.substr(0, byte_order_mark.size()) == byte_order_mark) {
            content = trim(content.substr(byte_order_mark.size()));
        }
        if (content.empty() || content.front() == '#') {
            continue;
        }
        const std::vector<std::string_view> fields = split_fields(content);
        const std::string where = list.source_name + ":" + std::to_string(line_number) + ": ";
        if (header_allowed && is_header(fields)) {
            header_allowed = false;
            continue;
        }
        header_allowed = false;
        if (fields.size() != 4) {
            throw InputError(where + "expected 4 comma-separated numbers, found " +
                             std::to_string(fields.size()) + " fields");
        }
        std::array<double, 4> v{};
        for (std::size_t i = 0; i < 4; ++i) {
            const std::string_view f = fields[i];
            const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), v[i]);
            const std::string quoted = "field " + std::to_string(i + 1) + " ('" + std::string(f) + "')";
            if (ec == std::errc::result_out_of_range) {
                throw InputError(where + quoted + " is out of the range of a double");
            }
            if (ec != std::errc() || end != f.data() + f.size() || f.empty()) {
                throw InputError(where + quoted + " is not a number");
            }
        }
        list.lines.push_back({v[0], v[1], v[2], v[3]});
        list.origin.push_back(line_number);
    }
    if (in.bad()) {
        throw InputError(list.source_name + ": read error after line " + std::to_string(line_number));
    }
    return list;
}

SegmentList read_records(std::istream &in, SegmentList list) {
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        throw InputError(list.source_name + ": read error");
    }
    const std::size_t count = bytes.size() / record_size;
    if (bytes.size() % record_size != 0) {
        throw InputError(list.source_name + ": record " + std::to_string(count) + " (byte " +
                         std::to_string(count * record_size) + ") is truncated: the size, " +
                         std::to_string(bytes.size()) + " bytes, is not a multiple of " +
                         std::to_string(record_size));
    }
    list.lines.resize(count);
    if (count > 0) {
        std::memcpy(list.lines.data(), bytes.data(), bytes.size());
    }
    return list;
}

json parse_json(std::istream &in, const std::string &source_name) {
    try {
        return json::parse(in);
    } catch (const json::parse_error &e) {
        // Keep the position and reason, drop the library's exception tag.
        std::string reason = e.what();
        const std::string marker = "parse error at ";
        const std::size_t at = reason.find(marker);
        if (at != std::string::npos) {
            reason = reason.substr(at + marker.size());
        }
        throw InputError(source_name + ": " + reason);
    } catch (const json::exception &e) {
        std::string reason = e.what();
        if (!reason.empty() && reason.front() == '[') {
            reason.erase(0, std::min(reason.size(), reason.find("] ") + 2));
        }
        throw InputError(source_name + ": " + reason);
    }
}

double number_at(const json &value, const std::string &where) {
    if (!value.is_number()) {
        throw InputError(where + " is " + std::string(value.type_name()) + ", not a number");
    }
    return value.get<double>();
}

SegmentList read_json(std::istream &in, SegmentList list) {
    const json doc = parse_json(in, list.source_name);
    if (!doc.is_array()) {
        throw InputError(list.source_name + ": expected an array of [x1, y1, x2, y2], found " +
                         std::string(doc.type_name()));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const std::string where = list.source_name + ": [" + std::to_string(i) + "]";
        const json &item = doc[i];
        if (!item.is_array() || item.size() != 4) {
            throw InputError(where + ": expected [x1, y1, x2, y2], found " +
                             (item.is_array() ? "an array of " + std::to_string(item.size())
                                              : std::string(item.type_name())));
        }
        list.lines.push_back({number_at(item[0], where + "[0]"), number_at(item[1], where + "[1]"),
                              number_at(item[2], where + "[2]"), number_at(item[3], where + "[3]")});
    }
    return list;
}

const json &member(const json &object, const char *key, const std::string &where) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw InputError(where + ": missing \"" + key + "\"");
    }
    return *it;
}

SegmentList read_geojson(std::istream &in, SegmentList list) {
    const json doc = parse_json(in, list.source_name);
    if (!doc.is_object() || doc.value("type", json()) != "FeatureCollection") {
        throw InputError(list.source_name + ": expected a GeoJSON FeatureCollection");
    }
    const json &features = member(doc, "features", list.source_name);
    if (!features.is_array()) {
        throw InputError(list.source_name + ": \"features\" is not an array");
    }
    for (std::size_t f = 0; f < features.size(); ++f) {
        const std::string where = list.source_name + ": features[" + std::to_string(f) + "]";
        const json &feature = features[f];
        if (!feature.is_object()) {
            throw InputError(where + " is not an object");
        }
        const json &geometry = member(feature, "geometry", where);
        if (!geometry.is_object() || geometry.value("type", json()) != "LineString") {
            throw InputError(where + ": geometry is not a LineString");
        }
        const json &coordinates = member(geometry, "coordinates", where + ".geometry");
        if (!coordinates.is_array() || coordinates.size() < 2) {
            throw InputError(where + ": a LineString needs at least 2 positions");
        }
        // A longer LineString is a polyline: one segment per pair of
        // consecutive positions.
        std::array<double, 2> previous{};
        for (std::size_t p = 0; p < coordinates.size(); ++p) {
            const std::string at = where + ".geometry.coordinates[" + std::to_string(p) + "]";
            const json &position = coordinates[p];
            if (!position.is_array() || position.size() < 2) {
                throw InputError(at + ": a position needs x and y");
            }
            const std::array<double, 2> current{number_at(position[0], at + "[0]"),
                                                number_at(position[1], at + "[1]")};
            if (p > 0) {
                list.lines.push_back({previous[0], previous[1], current[0], current[1]});
                list.origin.push_back(f);
            }
            previous = current;
        }
    }
    return list;
}

void write_csv(std::ostream &out, const Line2d *lines, std::size_t count) {
    out << "x1,y1,x2,y2\n";
    for (std::size_t i = 0; i < count; ++i) {
        const Line2d &l = lines[i];
        out << format_double(l.x1) << ',' << format_double(l.y1) << ',' << format_double(l.x2)
            << ',' << format_double(l.y2) << '\n';
    }
}

void write_json(std::ostream &out, const Line2d *lines, std::size_t count) {
    out << '[';
    for (std::size_t i = 0; i < count; ++i) {
        const Line2d &l = lines[i];
        out << (i == 0 ? "\n  [" : ",\n  [") << format_double(l.x1) << ", " << format_double(l.y1)
            << ", " << format_double(l.x2) << ", " << format_double(l.y2) << ']';
    }
    out << (count == 0 ? "]\n" : "\n]\n");
}

void write_geojson(std::ostream &out, const Line2d *lines, std::size_t count) {
    out << "{\"type\": \"FeatureCollection\", \"features\": [";
    for (std::size_t i = 0; i < count; ++i) {
        const Line2d &l = lines[i];
        out << (i == 0 ? "\n" : ",\n")
            << "  {\"type\": \"Feature\", \"properties\": {}, \"geometry\": "
               "{\"type\": \"LineString\", \"coordinates\": [["
            << format_double(l.x1) << ", " << format_double(l.y1) << "], [" << format_double(l.x2)
            << ", " << format_double(l.y2) << "]]}}";
    }
    out << (count == 0 ? "]}\n" : "\n]}\n");
}

}  // namespace

std::optional<Format> format_from_name(std::string_view name) {
    for (const Format f : {Format::csv, Format::lines, Format::json, Format::geojson}) {
        if (equals_ignoring_case(name, format_name(f))) {
            return f;
        }
    }
    return std::nullopt;
}

std::optional<Format> format_from_path(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    const std::size_t slash = path.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
        return std::nullopt;
    }
    return format_from_name(path.substr(dot + 1));
}

std::string_view format_name(Format format) {
    switch (format) {
    case Format::csv: return "csv";
    case Format::lines: return "lines";
    case Format::json: return "json";
    case Format::geojson: return "geojson";
    }
    return "csv";
}

std::string_view format_extension(Format format) {
    switch (format) {
    case Format::csv: return ".csv";
    case Format::lines: return ".lines";
    case Format::json: return ".json";
    case Format::geojson: return ".geojson";
    }
    return ".csv";
}

std::string SegmentList::describe_record(std::size_t index) const {
    switch (format) {
    case Format::csv:
        return source_name + ":" + std::to_string(origin.at(index));
    case Format::lines:
        return source_name + ": record " + std::to_string(index);
    case Format::json:
        return source_name + ": [" + std::to_string(index) + "]";
    case Format::geojson:
        return source_name + ": features[" + std::to_string(origin.at(index)) + "]";
    }
    return source_name;
}

SegmentList read_segments(std::istream &in, Format format, const std::string &source_name) {
    SegmentList list;
    list.source_name = source_name;
    list.format = format;
    switch (format) {
    case Format::csv: return read_csv(in, std::move(list));
    case Format::lines: return read_records(in, std::move(list));
    case Format::json: return read_json(in, std::move(list));
    case Format::geojson: return read_geojson(in, std::move(list));
    }
    return list;
}

void write_segments(std::ostream &out, Format format, const Line2d *lines, std::size_t count) {
    switch (format) {
    case Format::csv: write_csv(out, lines, count); break;
    case Format::lines:
        out.write(reinterpret_cast<const char *>(lines),
                  static_cast<std::streamsize>(count * record_size));
        break;
    case Format::json: write_json(out, lines, count); break;
    case Format::geojson: write_geojson(out, lines, count); break;
    }
}

std::string format_double(double value) {
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;  // 32 characters hold any double's shortest form.
    return std::string(buffer.data(), end);
}

}  // namespace linerepair_cli
