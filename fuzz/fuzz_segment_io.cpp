// Fuzz entry for the tool's four readers. The first byte picks the format,
// the rest is the file. Every input a reader accepts is written in all four
// formats and read back, and must give the same doubles bit for bit; CSV
// and GeoJSON must also give back what each record carried, whichever of
// the two it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "segment_io.h"

namespace {

using linerepair_cli::ByteSink;
using linerepair_cli::Format;
using linerepair_cli::InputError;
using linerepair_cli::SegmentList;

class StringSink : public ByteSink {
public:
    void put(std::string_view bytes) override { text.append(bytes.data(), bytes.size()); }
    std::string text;
};

constexpr Format formats[] = {Format::csv, Format::lines, Format::json, Format::geojson};

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Only finite coordinates reach a writer in the tool: the library refuses
// the rest before anything is written, and JSON has no spelling for them.
bool all_finite(const std::vector<Line2d> &lines) {
    for (const Line2d &l : lines) {
        for (const double v : {l.x1, l.y1, l.x2, l.y2}) {
            if (!(v - v == 0.0)) {
                return false;
            }
        }
    }
    return true;
}

using linerepair_cli::FieldValue;
using Kind = FieldValue::Kind;

// A record's fields by name; a missing one and null are the same, as a CSV
// row has every column.
std::map<std::string, FieldValue> fields_of(const SegmentList &list, std::size_t record) {
    std::map<std::string, FieldValue> fields;
    if (const auto *entry = list.carried.of(record)) {
        for (const auto &field : *entry) {
            if (field.value.kind != Kind::null) {
                fields[list.carried.names[field.column]] = field.value;
            }
        }
    }
    return fields;
}

// Numbers and JSON text as values: GeoJSON gives "1E5" back as 100000.0.
// A string that is itself an array or object in JSON comes back from CSV
// as that value, since a CSV field holds no type.
bool same_value(const FieldValue &a, const FieldValue &b, Format through) {
    if (a.kind == Kind::string && b.kind == Kind::json && through == Format::csv) {
        return a.text == b.text;
    }
    if (a.kind != b.kind) {
        return false;
    }
    if (a.kind == Kind::number || a.kind == Kind::json) {
        return nlohmann::json::parse(a.text) == nlohmann::json::parse(b.text);
    }
    return a.text == b.text;
}

bool same_fields(const SegmentList &list, const SegmentList &back, std::size_t record, Format through) {
    const auto a = fields_of(list, record);
    const auto b = fields_of(back, record);
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto &[name, value] : a) {
        const auto other = b.find(name);
        if (other == b.end() || !same_value(value, other->second, through)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const Format format = formats[data[0] % 4];
    SegmentList list;
    try {
        list = linerepair_cli::read_segments(std::string(reinterpret_cast<const char *>(data) + 1, size - 1),
                                             format, "fuzz");
    } catch (const InputError &) {
        return 0;
    }
    if (!all_finite(list.lines)) {
        return 0;
    }
    std::vector<std::int32_t> identity(list.lines.size());
    for (std::size_t i = 0; i < identity.size(); ++i) {
        identity[i] = static_cast<std::int32_t>(i);
    }
    for (const Format out : formats) {
        StringSink sink;
        linerepair_cli::write_segments(sink, out, list.lines.data(), list.lines.size(), &list,
                                       identity.data());
        const SegmentList back = linerepair_cli::read_segments(sink.text, out, "written");
        require(back.lines.size() == list.lines.size());
        require(list.lines.empty() ||
                std::memcmp(back.lines.data(), list.lines.data(), list.lines.size() * sizeof(Line2d)) == 0);
        if (linerepair_cli::carries_fields(out)) {
            for (std::size_t i = 0; i < list.lines.size(); ++i) {
                require(same_fields(list, back, i, out));
            }
        }
    }
    return 0;
}
