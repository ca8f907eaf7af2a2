// Packs a repair for the HTML report and fills the page's template.
//
// The packing, little-endian, before zlib compression and base64:
//   "LRR1", then u32 N (input records), S (records the visibility pass
//   kept), M (result records), P (distinct points), E (points written out);
//   the E written points as exact doubles: all x, then all y, each array split into
//   its eight byte planes (every value's byte 0, then every byte 1, ...),
//   which lets zlib squeeze the sign, exponent and the zero low mantissa
//   bytes of float32-born coordinates;
//   then unsigned LEB128 varints:
//     2N input ends: 0 = the next new point, 1 + p = point p again;
//     S sources of the kept records, then M sources of the result, each as
//       zigzag(source - previous source - 1), previous starting at -1;
//     2S kept ends and then 2M result ends, each 0 or 1 = the same point as
//       end 1 or 2 of its reference (for a kept record its input record, for
//       a result record the kept record of its source), 2 = the next written
//       point, 3 = a new point of whole numbers given by two more varints,
//       zigzag(x - trunc(rx)) and zigzag(y - trunc(ry)) with (rx, ry) the
//       reference's end of the same number, 4 + p = point p again.
// The visibility pass works in whole pixels, so its ends are whole numbers
// near the input's: code 3 carries them in a byte or two where a written
// point takes sixteen. Points are numbered in the order they first appear
// in that walk (input ends, kept ends, result ends), written or not, and
// are equal when their bits are equal, so the page compares ends by number.
// Every coordinate crosses as its exact double, and the page reads them
// back bit for bit.
#include "report.h"

#include "owned_result.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace linerepair_cli {

extern const char *const report_template;

namespace {

struct PointKey {
    std::uint64_t x;
    std::uint64_t y;
    bool operator==(const PointKey &o) const { return x == o.x && y == o.y; }
};

struct PointHash {
    std::size_t operator()(const PointKey &k) const {
        std::uint64_t h = k.x * 0x9E3779B97F4A7C15ULL;
        h ^= (k.y + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2));
        h *= 0xBF58476D1CE4E5B9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
};

std::uint64_t bits(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

class Points {
public:
    explicit Points(std::size_t expected) { ids_.reserve(expected); }

    // The point's number, and whether it is new. A new point is written
    // out unless the caller can describe it otherwise (written false).
    std::pair<std::uint32_t, bool> add(double x, double y, bool written = true) {
        const auto [it, fresh] = ids_.emplace(PointKey{bits(x), bits(y)}, static_cast<std::uint32_t>(ids_.size()));
        if (fresh && written) {
            xs_.push_back(x);
            ys_.push_back(y);
        }
        return {it->second, fresh};
    }
    std::size_t size() const { return ids_.size(); }
    std::size_t written() const { return xs_.size(); }
    const std::vector<double> &xs() const { return xs_; }
    const std::vector<double> &ys() const { return ys_; }

private:
    std::unordered_map<PointKey, std::uint32_t, PointHash> ids_;
    std::vector<double> xs_;
    std::vector<double> ys_;
};

void put_varint(std::string &out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

void put_u32(std::string &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

void put_sources(std::string &out, const ReportRecords &records) {
    std::int64_t previous = -1;
    for (std::size_t i = 0; i < records.count; ++i) {
        put_varint(out, zigzag(static_cast<std::int64_t>(records.sources[i]) - previous - 1));
        previous = records.sources[i];
    }
}

void put_planes(std::string &out, const std::vector<double> &values) {
    const std::size_t start = out.size();
    out.resize(start + values.size() * 8);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint64_t b = bits(values[i]);
        for (std::size_t plane = 0; plane < 8; ++plane) {
            out[start + plane * values.size() + i] = static_cast<char>((b >> (8 * plane)) & 0xFF);
        }
    }
}

// A whole number that code 3 can carry exactly: within 2^52 of zero (so
// the page's doubles add it up exactly), not -0, as is the reference.
bool whole_near(double v, double reference) {
    constexpr double limit = 4503599627370496.0;  // 2^52
    return v == std::trunc(v) && std::fabs(v) < limit && std::fabs(reference) < limit &&
           !(v == 0.0 && std::signbit(v));
}

// Walks the ends of records whose reference records (reference_lines, with
// their point numbers in reference_ids, two a record) are named by
// reference_of, appending their codes.
void put_referenced_ends(std::string &codes, Points &points, const ReportRecords &records,
                         const std::vector<std::int64_t> &reference_of, const Line2d *reference_lines,
                         const std::vector<std::uint32_t> &reference_ids, std::vector<std::uint32_t> &ids) {
    ids.resize(2 * records.count);
    for (std::size_t i = 0; i < records.count; ++i) {
        const Line2d &l = records.lines[i];
        const std::int64_t reference = reference_of.at(static_cast<std::size_t>(records.sources[i]));
        for (int end = 0; end < 2; ++end) {
            const double x = end == 0 ? l.x1 : l.x2;
            const double y = end == 0 ? l.y1 : l.y2;
            const Line2d *near = reference >= 0 ? &reference_lines[static_cast<std::size_t>(reference)] : nullptr;
            const bool whole = near && whole_near(x, end == 0 ? near->x1 : near->x2) &&
                               whole_near(y, end == 0 ? near->y1 : near->y2);
            const auto [id, fresh] = points.add(x, y, !whole);
            ids[2 * i + static_cast<std::size_t>(end)] = id;
            if (reference >= 0 && reference_ids[2 * static_cast<std::size_t>(reference)] == id) {
                put_varint(codes, 0);
            } else if (reference >= 0 && reference_ids[2 * static_cast<std::size_t>(reference) + 1] == id) {
                put_varint(codes, 1);
            } else if (fresh && !whole) {
                put_varint(codes, 2);
            } else if (fresh) {
                put_varint(codes, 3);
                put_varint(codes, zigzag(static_cast<std::int64_t>(x) -
                                         static_cast<std::int64_t>(std::trunc(end == 0 ? near->x1 : near->x2))));
                put_varint(codes, zigzag(static_cast<std::int64_t>(y) -
                                         static_cast<std::int64_t>(std::trunc(end == 0 ? near->y1 : near->y2))));
            } else {
                put_varint(codes, 4 + static_cast<std::uint64_t>(id));
            }
        }
    }
}

void check_sources(const ReportRecords &records, std::size_t limit, const char *what) {
    for (std::size_t i = 0; i < records.count; ++i) {
        if (records.sources[i] < 0 || static_cast<std::size_t>(records.sources[i]) >= limit) {
            throw std::runtime_error(std::string("the ") + what + " names input record " +
                                     std::to_string(records.sources[i]) + ", which does not exist");
        }
    }
}

std::string base64(const unsigned char *data, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (i < size) {
        const std::uint32_t v = (data[i] << 16) | (i + 1 < size ? data[i + 1] << 8 : 0);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < size ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string compress(const std::string &raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    if (::compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(raw.data()),
                    static_cast<uLong>(raw.size()), 6) != Z_OK) {
        throw std::runtime_error("cannot compress the report's data");
    }
    out.resize(size);
    return out;
}

// Text for HTML, and for a JSON string inside a script element.
std::string escaped(const std::string &text, bool json) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += json ? "&" : "&amp;"; break;
        case '<': out += json ? "\\u003c" : "&lt;"; break;
        case '>': out += json ? "\\u003e" : "&gt;"; break;
        case '"': out += json ? "\\\"" : "&quot;"; break;
        case '\\': out += json ? "\\\\" : "\\"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += json ? std::string("\\u00") + hex[(c >> 4) & 15] + hex[c & 15] : std::string(" ");
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
}

std::string json_number(double v) {
    // JSON has no NaN or infinity: those travel as text.
    return std::isfinite(v) ? format_double(v) : "\"" + format_double(v) + "\"";
}

}  // namespace

std::string pack_report_records(const ReportRecords &input, const ReportRecords &kept,
                                const ReportRecords &result) {
    for (const std::size_t n : {input.count, kept.count, result.count}) {
        if (n > std::numeric_limits<std::uint32_t>::max() / 2) {
            throw std::runtime_error("too many segments for a report");
        }
    }
    check_sources(kept, input.count, "visibility pass");
    check_sources(result, input.count, "result");
    Points points(2 * input.count + 2 * result.count / 4);
    std::string codes;
    std::vector<std::uint32_t> input_ids(2 * input.count);
    for (std::size_t i = 0; i < input.count; ++i) {
        const Line2d &l = input.lines[i];
        for (int end = 0; end < 2; ++end) {
            const auto [id, fresh] = end == 0 ? points.add(l.x1, l.y1) : points.add(l.x2, l.y2);
            input_ids[2 * i + static_cast<std::size_t>(end)] = id;
            put_varint(codes, fresh ? 0 : 1 + static_cast<std::uint64_t>(id));
        }
    }
    put_sources(codes, kept);
    put_sources(codes, result);
    std::vector<std::int64_t> reference(input.count);
    for (std::size_t i = 0; i < input.count; ++i) {
        reference[i] = static_cast<std::int64_t>(i);
    }
    std::vector<std::uint32_t> kept_ids;
    put_referenced_ends(codes, points, kept, reference, input.lines, input_ids, kept_ids);
    std::fill(reference.begin(), reference.end(), -1);
    for (std::size_t k = 0; k < kept.count; ++k) {
        reference[static_cast<std::size_t>(kept.sources[k])] = static_cast<std::int64_t>(k);
    }
    std::vector<std::uint32_t> result_ids;
    put_referenced_ends(codes, points, result, reference, kept.lines, kept_ids, result_ids);

    std::string raw = "LRR1";
    for (const std::size_t n : {input.count, kept.count, result.count, points.size(), points.written()}) {
        put_u32(raw, static_cast<std::uint32_t>(n));
    }
    put_planes(raw, points.xs());
    put_planes(raw, points.ys());
    raw += codes;
    return raw;
}

void write_report(ByteSink &out, const ReportRecords &input, const ReportRecords &result,
                  const ReportSummary &summary) {
    OwnedResult visibility;
    const linerepair_result &visible = visibility.result;
    ReportRecords kept;
    std::vector<std::int32_t> every_record;
    if (summary.topology_only) {
        every_record.resize(input.count);
        for (std::size_t i = 0; i < input.count; ++i) {
            every_record[i] = static_cast<std::int32_t>(i);
        }
        kept = {input.lines, input.count, every_record.data()};
    } else {
        if (repair_visibility_only(input.lines, input.count, visibility) != LINEREPAIR_OK) {
            throw std::runtime_error(std::string("the visibility pass for the report failed: ") +
                                     visible.message);
        }
        kept = {visible.lines, static_cast<std::size_t>(visible.count), visible.sources};
    }
    const std::string packed = compress(pack_report_records(input, kept, result));
    const std::string data = base64(reinterpret_cast<const unsigned char *>(packed.data()), packed.size());

    std::string meta = "{\"name\":\"" + escaped(summary.name, true) + "\"";
    meta += ",\"threshold\":" + json_number(summary.threshold);
    meta += ",\"milliseconds\":" + (summary.milliseconds >= 0.0 ? json_number(summary.milliseconds) : "null");
    meta += ",\"passes\":" + std::to_string(summary.passes);
    meta += std::string(",\"converged\":") + (summary.converged ? "true" : "false");
    meta += ",\"hidden\":" + std::to_string(summary.hidden);
    meta += ",\"added\":" + std::to_string(summary.added);
    meta += std::string(",\"drop_points\":") + (summary.drop_points ? "true" : "false");
    meta += ",\"version\":\"" + escaped(linerepair_version(), true) + "\"}";

    const std::string page = report_template;
    const std::pair<std::string_view, const std::string *> fills[] = {
        {"@@TITLE@@", nullptr}, {"@@DATA@@", &data}, {"@@META@@", &meta}};
    const std::string title = escaped(summary.name, false);
    std::size_t at = 0;
    for (const auto &[mark, text] : fills) {
        const std::size_t found = page.find(mark, at);
        if (found == std::string::npos) {
            throw std::runtime_error("the report template lacks " + std::string(mark));
        }
        out.put(std::string_view(page).substr(at, found - at));
        out.put(text ? *text : title);
        at = found + mark.size();
    }
    out.put(std::string_view(page).substr(at));
}

}  // namespace linerepair_cli
