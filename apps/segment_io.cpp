// The four segment formats of the command-line tool. JSON and GeoJSON are
// parsed with nlohmann-json; CSV (RFC 4180 quoting) and the raw records are
// read by hand. Numbers are read with strtod in the C locale, which rounds
// correctly, and written as their shortest round-trip form.
#include "segment_io.h"

#include <locale.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace linerepair_cli {

namespace {

static_assert(sizeof(Line2d) == 32, "a raw record is four doubles without padding");

// Ordered, so that properties carried to the output keep the user's order.
using json = nlohmann::ordered_json;

constexpr std::size_t record_size = sizeof(Line2d);
constexpr std::size_t sink_chunk = 1 << 20;
constexpr const char *field_names[4] = {"x1", "y1", "x2", "y2"};
// GeoJSON needs 5 levels of nesting for its coordinates; max_json_nesting
// is far more than any drawing needs, and deeper values would overflow the
// stack when nlohmann-json copies or dumps them.
static_assert(max_json_nesting >= 5, "GeoJSON coordinates nest 5 deep");
// What GeoJSON puts around a property's value: the collection, its
// features, the feature and its properties.
constexpr std::size_t property_depth = 4;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The length of the UTF-8 sequence at s[i], or 0 when it is not one.
std::size_t utf8_length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) {
        return 1;
    }
    std::size_t n = 0;
    unsigned lowest = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        lowest = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        lowest = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) {
        return 0;
    }
    unsigned code = b & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (code < lowest || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
        return 0;
    }
    return n;
}

// Text formats must be UTF-8 (ASCII included). A UTF-16 or UTF-32 file is
// named as such, since its bytes would otherwise read as noise.
void check_text_encoding(std::string_view bytes, const std::string &name) {
    const auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    const char *encoding = nullptr;
    if (starts(std::string_view("\xFF\xFE\0\0", 4)) || starts(std::string_view("\0\0\xFE\xFF", 4))) {
        encoding = "UTF-32";
    } else if (starts("\xFF\xFE")) {
        encoding = "UTF-16 (little-endian)";
    } else if (starts("\xFE\xFF")) {
        encoding = "UTF-16 (big-endian)";
    } else if (bytes.size() >= 2 && (bytes[0] == '\0') != (bytes[1] == '\0')) {
        // ASCII text in UTF-16 without a byte order mark: every other byte is 0.
        encoding = "UTF-16 without a byte order mark";
    }
    if (encoding != nullptr) {
        throw InputError(name + ": the text is " + encoding + "; save it as UTF-8");
    }
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const char c = bytes[i];
        if (static_cast<unsigned char>(c) < 0x80) {
            if (c == '\n') {
                ++line;
                line_start = i + 1;
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(bytes, i);
        if (n == 0) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(bytes[i]));
            throw InputError(name + ":" + std::to_string(line) + ": not UTF-8 text (byte " + hex +
                             " at column " + std::to_string(i - line_start + 1) + ")");
        }
        i += n;
    }
}

// strtod of the C locale, whatever the user's locale says about commas.
class CNumbers {
public:
    CNumbers() : locale_(::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))) {}
    CNumbers(const CNumbers &) = delete;
    CNumbers &operator=(const CNumbers &) = delete;
    ~CNumbers() {
        if (locale_ != static_cast<locale_t>(nullptr)) {
            ::freelocale(locale_);
        }
    }

    enum class Outcome { ok, not_a_number, overflow };

    // Accepts what strtod accepts, a leading '+' included, when it uses the
    // whole field. Underflow reads as strtod's result (0 or a subnormal);
    // only overflow is refused.
    Outcome parse(std::string_view field, double &value) {
        if (field.empty() || field.find('\0') != std::string_view::npos ||
            std::isspace(static_cast<unsigned char>(field.front()))) {
            return Outcome::not_a_number;
        }
        // from_chars rounds correctly too, and is several times faster; it
        // knows no '+', hexadecimal or underflow, which go to strtod.
        const std::string_view unsigned_part =
            field.size() > 1 && field.front() == '+' && field[1] != '-' && field[1] != '+' ? field.substr(1) : field;
        const auto [ptr, ec] =
            std::from_chars(unsigned_part.data(), unsigned_part.data() + unsigned_part.size(), value);
        if (ec == std::errc() && ptr == unsigned_part.data() + unsigned_part.size()) {
            return Outcome::ok;
        }
        buffer_.assign(field.data(), field.size());
        char *end = nullptr;
        errno = 0;
        value = ::strtod_l(buffer_.c_str(), &end, locale_);
        if (end != buffer_.c_str() + buffer_.size()) {
            return Outcome::not_a_number;
        }
        if (errno == ERANGE && std::isinf(value)) {
            return Outcome::overflow;
        }
        return Outcome::ok;
    }

private:
    locale_t locale_;
    std::string buffer_;
};

// One CSV record: the fields after unquoting (the first count of fields,
// whose strings are reused from record to record), and which were quoted,
// which a carried field's type depends on.
struct CsvRecord {
    std::vector<std::string> fields;
    std::vector<char> quoted;  // per field: written in double quotes
    std::size_t count = 0;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Reads the record at text[pos], RFC 4180 style: a field in double quotes
// may hold commas, newlines and "" for a quote. Advances pos past the
// record's newline and line past the lines it spans.
void read_csv_record(std::string_view text, std::size_t &pos, std::size_t &line, const std::string &name,
                     CsvRecord &record) {
    record.count = 0;
    const std::size_t first_line = line;
    while (true) {
        while (pos < text.size() && is_blank(text[pos])) {
            ++pos;
        }
        if (record.fields.size() <= record.count) {
            record.fields.emplace_back();
            record.quoted.push_back(0);
        }
        std::string &field = record.fields[record.count];
        field.clear();
        record.quoted[record.count] = pos < text.size() && text[pos] == '"';
        if (pos < text.size() && text[pos] == '"') {
            ++pos;
            while (true) {
                if (pos >= text.size()) {
                    throw InputError(name + ":" + std::to_string(first_line) +
                                     ": a quoted field has no closing quote");
                }
                const char c = text[pos++];
                if (c == '"') {
                    if (pos < text.size() && text[pos] == '"') {
                        field.push_back('"');
                        ++pos;
                        continue;
                    }
                    break;
                }
                if (c == '\n') {
                    ++line;
                }
                field.push_back(c);
            }
            while (pos < text.size() && (is_blank(text[pos]) || text[pos] == '\r')) {
                ++pos;
            }
            if (pos < text.size() && text[pos] != ',' && text[pos] != '\n') {
                throw InputError(name + ":" + std::to_string(line) + ": field " +
                                 std::to_string(record.count + 1) +
                                 " has text after its closing quote");
            }
        } else {
            const std::size_t begin = pos;
            while (pos < text.size() && text[pos] != ',' && text[pos] != '\n') {
                ++pos;
            }
            std::size_t end = pos;
            while (end > begin && (is_blank(text[end - 1]) || text[end - 1] == '\r')) {
                --end;
            }
            field.assign(text.data() + begin, end - begin);
        }
        ++record.count;
        if (pos < text.size() && text[pos] == ',') {
            ++pos;
            continue;
        }
        if (pos < text.size()) {
            ++pos;  // the newline
            ++line;
        }
        return;
    }
}

bool is_header(const std::vector<std::string> &fields) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (!equals_ignoring_case(fields[i], field_names[i])) {
            return false;
        }
    }
    return true;
}

// Names the columns of carried fields, each name once.
class Columns {
public:
    explicit Columns(CarriedFields &carried) : carried_(carried) {}

    // The column of name, added when new.
    std::uint32_t of(const std::string &name) {
        const auto [at, fresh] = index_.emplace(name, static_cast<std::uint32_t>(carried_.names.size()));
        if (fresh) {
            carried_.names.push_back(name);
        }
        return at->second;
    }
    // The header's name of CSV field f (counted from 0): a repeated one
    // becomes field_N, N its column, as GDAL names unnamed ones, so that
    // every value has a name of its own.
    void header_name(const std::string &name, std::size_t f) {
        std::string unique = index_.count(name) != 0 ? "field_" + std::to_string(f + 1) : name;
        while (index_.count(unique) != 0) {
            unique += '_';
        }
        of(unique);
        header_columns_ = carried_.names.size();
    }
    std::size_t header_columns() const { return header_columns_; }
    // A CSV file without a header: field f is column field_N.
    std::uint32_t positional(std::size_t f) {
        while (carried_.names.size() <= f - 4) {
            of("field_" + std::to_string(carried_.names.size() + 5));
        }
        return static_cast<std::uint32_t>(f - 4);
    }

private:
    CarriedFields &carried_;
    std::unordered_map<std::string, std::uint32_t> index_;
    std::size_t header_columns_ = 0;
};

// Whether text is one JSON number as the grammar spells it (no '+', no
// leading zeros, no "nan"), which JSON and GeoJSON can carry as written.
bool is_json_number(std::string_view text) {
    std::size_t i = 0;
    const auto digits = [&]() {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            ++i;
        }
        return i - from;
    };
    if (i < text.size() && text[i] == '-') {
        ++i;
    }
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) {
            return false;
        }
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            ++i;
        }
        if (digits() == 0) {
            return false;
        }
    }
    return i == text.size();
}


// What a CSV field holds, as GeoJSON would carry it: an empty unquoted
// field is null; true, false and JSON numbers are themselves; an array or
// object in JSON text (quoted, as its commas need) is that value; anything
// else, and anything quoted but JSON, is a string.
FieldValue csv_value(const std::string &field, bool quoted, CNumbers &numbers) {
    using Kind = FieldValue::Kind;
    if (!quoted) {
        if (field.empty()) {
            return {Kind::null, std::string()};
        }
        if (field == "true" || field == "false") {
            return {Kind::boolean, field};
        }
        // One past the largest double is no number JSON readers take.
        double value = 0.0;
        if (is_json_number(field) && numbers.parse(field, value) == CNumbers::Outcome::ok) {
            return {Kind::number, field};
        }
    }
    // nlohmann-json stops at a NUL byte and would accept what comes before.
    if (!field.empty() && (field.front() == '[' || field.front() == '{') &&
        field.find('\0') == std::string::npos &&
        deepest_nesting(field) + property_depth <= max_json_nesting && json::accept(field)) {
        return {Kind::json, field};
    }
    return {Kind::string, field};
}

// A header whose x1,y1,x2,y2 come after other columns: most often the
// index that pandas writes first unless told not to.
void refuse_columns_before_coordinates(const CsvRecord &record, const std::string &where) {
    for (std::size_t first = 1; first + 4 <= record.count; ++first) {
        bool names = true;
        for (std::size_t i = 0; i < 4 && names; ++i) {
            names = equals_ignoring_case(record.fields[first + i], field_names[i]);
        }
        if (names) {
            throw InputError(where + "x1,y1,x2,y2 must be the first columns, and the header has " +
                             std::to_string(first) + (first == 1 ? " column" : " columns") +
                             " before them (pandas writes its index there: save with to_csv(index=False))");
        }
    }
}

SegmentList read_csv(std::string bytes, SegmentList list, bool skip_invalid) {
    check_text_encoding(bytes, list.source_name);
    list.text = std::move(bytes);
    const std::string_view text = list.text;
    CNumbers numbers;
    std::size_t pos = 0;
    std::size_t line = 1;
    // Spreadsheets often start their CSV files with a UTF-8 byte order mark.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark) {
        pos = byte_order_mark.size();
    }
    bool header_allowed = true;
    bool header = false;
    Columns columns(list.carried);
    CsvRecord record;
    while (pos < text.size()) {
        std::size_t probe = pos;
        while (probe < text.size() && (is_blank(text[probe]) || text[probe] == '\r')) {
            ++probe;
        }
        if (probe >= text.size() || text[probe] == '\n' || text[probe] == '#') {
            const std::size_t newline = text.find('\n', probe);
            pos = newline == std::string_view::npos ? text.size() : newline + 1;
            ++line;
            continue;
        }
        const std::size_t record_line = line;
        const std::size_t record_offset = pos;
        read_csv_record(text, pos, line, list.source_name, record);
        const auto where = [&]() { return list.source_name + ":" + std::to_string(record_line) + ": "; };
        if (record.count < 4) {
            const std::string why = where() + "expected x1,y1,x2,y2, found " + std::to_string(record.count) +
                                    " field" + (record.count == 1 ? "" : "s");
            if (!skip_invalid) {
                throw InputError(why);
            }
            header_allowed = false;
            list.skipped.push_back(why);
            continue;
        }
        if (header_allowed && is_header(record.fields)) {
            header_allowed = false;
            header = true;
            for (std::size_t f = 4; f < record.count; ++f) {
                columns.header_name(record.fields[f], f);
            }
            continue;
        }
        if (header_allowed && !skip_invalid) {
            refuse_columns_before_coordinates(record, where());
        }
        header_allowed = false;
        std::array<double, 4> v{};
        std::string why;
        for (std::size_t i = 0; i < 4 && why.empty(); ++i) {
            const CNumbers::Outcome outcome = numbers.parse(record.fields[i], v[i]);
            if (outcome != CNumbers::Outcome::ok) {
                why = where() + "field " + std::to_string(i + 1) + " ('" + printable(record.fields[i], 40) +
                      "') " +
                      (outcome == CNumbers::Outcome::overflow ? "is beyond the largest double" : "is not a number");
            }
        }
        if (!why.empty()) {
            if (!skip_invalid) {
                throw InputError(why);
            }
            list.skipped.push_back(why);
            continue;
        }
        // Most files carry nothing: the entries start with the first
        // record that has some.
        if (record.count > 4) {
            CarriedFields::Entry entry;
            for (std::size_t f = 4; f < record.count; ++f) {
                std::uint32_t column = 0;
                if (header && f - 4 >= columns.header_columns()) {
                    ++list.unnamed_values;
                    continue;
                }
                column = header ? static_cast<std::uint32_t>(f - 4) : columns.positional(f);
                entry.push_back({column, csv_value(record.fields[f], record.quoted[f] != 0, numbers)});
            }
            list.carried.entry_of.resize(list.lines.size(), CarriedFields::no_entry);
            list.carried.entry_of.push_back(static_cast<std::uint32_t>(list.carried.entries.size()));
            list.carried.entries.push_back(std::move(entry));
        }
        list.lines.push_back({v[0], v[1], v[2], v[3]});
        Origin origin;
        origin.item = record_line;
        origin.offset = record_offset;
        list.origin.push_back(origin);
    }
    if (!list.carried.empty()) {
        list.carried.entry_of.resize(list.lines.size(), CarriedFields::no_entry);
    }
    return list;
}

constexpr std::string_view records_layout = "`.lines` holds 32-byte records of four little-endian float64";

SegmentList read_records(std::string bytes, SegmentList list) {
    const std::size_t count = bytes.size() / record_size;
    // A CSV or JSON file given the records' extension would read as noise.
    if (!bytes.empty() && looks_like_text(std::string_view(bytes).substr(0, 4096))) {
        throw InputError(list.source_name + ": looks like text; " + std::string(records_layout));
    }
    if (bytes.size() % record_size != 0) {
        const bool float32 = bytes.size() % (record_size / 2) == 0;
        throw InputError(list.source_name + ": record " + std::to_string(count) + " (byte " +
                         std::to_string(count * record_size) + ") is truncated: the size, " +
                         std::to_string(bytes.size()) + " bytes, is not a multiple of " +
                         std::to_string(record_size) +
                         (float32 ? std::string("; 16-byte records are four float32, and ") + std::string(records_layout) +
                                        " (numpy dtype '<f8')"
                                  : std::string()));
    }
    list.lines.resize(count);
    if (count > 0) {
        std::memcpy(list.lines.data(), bytes.data(), bytes.size());
    }
    return list;
}

// Builds the document as nlohmann-json's own parser does, with two
// additions. "-0" is read as the integer 0 and so would lose its sign; the
// only integer token whose value is 0 with a minus is "-0", which this
// parser keeps as the double -0.0. And it follows where in the document it
// is, so that a refused number can be named by its place ("[3][2]").
class DocumentParser : public nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    // Errors are kept here rather than thrown, to be put in the file's terms.
    explicit DocumentParser(json &doc) : Base(doc, false) {}

    bool null() {
        started();
        return Base::null();
    }
    bool boolean(bool value) {
        started();
        return Base::boolean(value);
    }
    bool number_integer(json::number_integer_t value) {
        started();
        return value == 0 ? Base::number_float(-0.0, "-0") : Base::number_integer(value);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        started();
        return Base::number_unsigned(value);
    }
    bool number_float(json::number_float_t value, const json::string_t &text) {
        started();
        return Base::number_float(value, text);
    }
    bool string(json::string_t &value) {
        started();
        return Base::string(value);
    }
    bool binary(json::binary_t &value) {
        started();
        return Base::binary(value);
    }
    bool start_object(std::size_t size) {
        started();
        if (too_deep()) {
            return false;
        }
        frames_.push_back({false, 0, std::string()});
        return Base::start_object(size);
    }
    bool key(json::string_t &value) {
        frames_.back().key = value;
        return Base::key(value);
    }
    bool end_object() {
        frames_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t size) {
        started();
        if (too_deep()) {
            return false;
        }
        frames_.push_back({true, 0, std::string()});
        return Base::start_array(size);
    }
    bool end_array() {
        frames_.pop_back();
        return Base::end_array();
    }

    template <class Exception>
    bool parse_error(std::size_t position, const std::string &token, const Exception &error) {
        error_id_ = error.id;
        error_position_ = position;
        error_token_ = token;
        error_text_ = error.what();
        error_path_ = path();
        return Base::parse_error(position, token, error);
    }

    bool failed() const { return error_id_ != 0 || too_deep_; }
    // The document nests deeper than max_json_nesting; error_path() names
    // the container that would have gone past it.
    bool nested_too_deep() const { return too_deep_; }
    int error_id() const { return error_id_; }
    // Bytes read when the error was found: the end of the refused token.
    std::size_t error_position() const { return error_position_; }
    const std::string &error_token() const { return error_token_; }
    const std::string &error_text() const { return error_text_; }
    // The place of the value being read: "[3][2]", "features[0].geometry".
    const std::string &error_path() const { return error_path_; }
    // Where the error lies in an [x1, y1, x2, y2] of a root array: the
    // field's index, else past 3.
    std::size_t error_field() const { return error_field_; }

private:
    struct Frame {
        bool array;
        std::size_t next;  // arrays: the index of the next element
        std::string key;   // objects: the key of the value being read
    };

    void started() {
        if (!frames_.empty() && frames_.back().array) {
            ++frames_.back().next;
        }
    }

    // Refused as the container opens, before any of it is built: a value
    // nested too deeply would later be copied, compared and dumped by
    // recursion, and overflow the stack.
    bool too_deep() {
        if (frames_.size() < max_json_nesting) {
            return false;
        }
        too_deep_ = true;
        error_path_ = path(path_shown_frames);
        return true;
    }

    // The place of the value being read, its first frames only past
    // shown_frames, where "..." stands for the rest.
    std::string path(std::size_t shown_frames = std::numeric_limits<std::size_t>::max()) {
        std::string out;
        for (std::size_t i = 0; i < frames_.size(); ++i) {
            if (i == shown_frames) {
                out += "...";
                break;
            }
            const Frame &f = frames_[i];
            if (f.array) {
                // The innermost array has not yet counted the value it is reading.
                const std::size_t index = i + 1 == frames_.size() ? f.next : f.next - 1;
                out += "[" + std::to_string(index) + "]";
            } else {
                out += (out.empty() ? "" : ".") + printable(f.key, 40);
            }
        }
        if (frames_.size() == 2 && frames_[0].array && frames_[1].array) {
            error_field_ = frames_[1].next;
        }
        return out;
    }

    static constexpr std::size_t path_shown_frames = 8;

    std::vector<Frame> frames_;
    bool too_deep_ = false;
    int error_id_ = 0;
    std::size_t error_position_ = 0;
    std::string error_token_;
    std::string error_text_;
    std::string error_path_;
    std::size_t error_field_ = 4;
};

struct Nesting {
    std::size_t deepest = 0;
    // Where the first container deeper than the limit opens; the size of
    // the text when none does.
    std::size_t first_too_deep = 0;
};

// One scan of JSON text for how deeply its arrays and objects nest, with
// strings and their escapes skipped.
Nesting scan_nesting(std::string_view text, std::size_t limit) {
    Nesting found;
    found.first_too_deep = text.size();
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            found.deepest = std::max(found.deepest, ++depth);
            if (depth > limit && found.first_too_deep == text.size()) {
                found.first_too_deep = i;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return found;
}

// The offset of the bracket that opens the first container nested deeper
// than max_json_nesting, in a document whose prefix up to there is valid
// JSON; the parser, which found it, does not say where it was.
std::size_t nesting_offset(std::string_view text) {
    return scan_nesting(text, max_json_nesting).first_too_deep;
}

// "line 2, column 7" of the byte at offset, both counted from 1, the
// column in bytes as nlohmann-json counts it.
std::string line_and_column(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
    const std::size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    const std::size_t column = line_start == std::string_view::npos || offset == 0 ? offset + 1 : offset - line_start;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

json parse_json(std::string_view text, const std::string &source_name) {
    check_text_encoding(text, source_name);
    // nlohmann-json takes a NUL byte for the end of the input: the document
    // is parsed up to the first one, which is then refused by name.
    const std::size_t nul = text.find('\0');
    const std::string_view document = text.substr(0, nul);
    json doc;
    DocumentParser parser(doc);
    std::string reason;
    try {
        json::sax_parse(document.begin(), document.end(), &parser);
    } catch (const json::exception &e) {
        reason = e.what();
    }
    if (parser.nested_too_deep()) {
        const std::string place = parser.error_path();
        throw InputError(source_name + ": " + line_and_column(text, nesting_offset(document)) + ": " +
                         (place.empty() ? std::string("the document") : place) + " nests deeper than " +
                         std::to_string(max_json_nesting) + " arrays and objects");
    }
    constexpr int number_overflow = 406;
    if (parser.failed() && nul != std::string_view::npos && parser.error_position() > nul) {
        throw InputError(source_name + ": " + line_and_column(text, nul) + ": a NUL byte inside the document");
    }
    if (!parser.failed() && reason.empty()) {
        if (nul != std::string_view::npos) {
            throw InputError(source_name + ": " + line_and_column(text, nul) +
                             ": trailing content after the document: a NUL byte");
        }
        return doc;
    }
    if (parser.error_id() == number_overflow) {
        const std::string &token = parser.error_token();
        const std::size_t begin = parser.error_position() - std::min(token.size(), parser.error_position());
        std::string place = parser.error_path();
        if (parser.error_field() < 4) {
            place += std::string(" (") + field_names[parser.error_field()] + ")";
        }
        throw InputError(source_name + ": " + line_and_column(text, begin) + ": " +
                         (place.empty() ? "the number " : place + " = ") + printable(token, 40) +
                         " is beyond the largest double");
    }
    if (reason.empty()) {
        reason = parser.error_text();
    }
    // Keep the position and reason, drop the library's exception tag.
    const std::string marker = "parse error at ";
    const std::size_t at = reason.find(marker);
    if (at != std::string::npos) {
        reason = reason.substr(at + marker.size());
    } else if (!reason.empty() && reason.front() == '[') {
        reason.erase(0, std::min(reason.size(), reason.find("] ") + 2));
    }
    // The "last read" part quotes the input, which may be anything.
    throw InputError(source_name + ": " + printable(reason, 100));
}

double number_at(const json &value, const std::string &where) {
    if (!value.is_number()) {
        throw InputError(where + " is " + std::string(value.type_name()) + ", not a number");
    }
    return value.get<double>();
}

SegmentList read_json(std::string bytes, SegmentList list, bool skip_invalid) {
    const json doc = parse_json(bytes, list.source_name);
    if (!doc.is_array()) {
        throw InputError(list.source_name + ": expected an array of [x1, y1, x2, y2], found " +
                         std::string(doc.type_name()));
    }
    for (std::size_t i = 0; i < doc.size(); ++i) {
        const std::string where = list.source_name + ": [" + std::to_string(i) + "]";
        const json &item = doc[i];
        try {
            if (!item.is_array() || item.size() != 4) {
                throw InputError(where + ": expected [x1, y1, x2, y2], found " +
                                 (item.is_array() ? "an array of " + std::to_string(item.size())
                                                  : std::string(item.type_name())));
            }
            list.lines.push_back({number_at(item[0], where + "[0]"), number_at(item[1], where + "[1]"),
                                  number_at(item[2], where + "[2]"), number_at(item[3], where + "[3]")});
        } catch (const InputError &e) {
            if (!skip_invalid) {
                throw;
            }
            list.skipped.emplace_back(e.what());
            continue;
        }
        // Skipping shifts the records: each one's item is then its origin.
        if (skip_invalid) {
            Origin origin;
            origin.item = i;
            list.origin.push_back(origin);
        }
    }
    return list;
}

// The "type" member when it is a string, else "". json::value would throw
// a type_error for a number there, which is malformed input, not a fault.
std::string type_of(const json &object) {
    if (!object.is_object()) {
        return std::string();
    }
    const auto type = object.find("type");
    return type != object.end() && type->is_string() ? type->get<std::string>() : std::string();
}

class GeoJsonReader {
public:
    GeoJsonReader(SegmentList &list, bool skip_invalid) : list_(list), skip_invalid_(skip_invalid) {}

    void read(const json &doc) {
        const std::string &name = list_.source_name;
        const std::string type = type_of(doc);
        if (type == "FeatureCollection") {
            list_.root = SegmentList::Root::collection;
            const auto features = doc.find("features");
            if (features == doc.end() || !features->is_array()) {
                throw InputError(name + ": \"features\" is missing or not an array");
            }
            for (std::size_t f = 0; f < features->size(); ++f) {
                const std::size_t lines = list_.lines.size();
                const std::size_t carried = list_.carried.entries.size();
                try {
                    feature((*features)[f], f, name + ": features[" + std::to_string(f) + "]");
                } catch (const InputError &e) {
                    if (!skip_invalid_) {
                        throw;
                    }
                    // What the feature had added before the fault goes with it.
                    list_.lines.resize(lines);
                    list_.origin.resize(lines);
                    list_.carried.entry_of.resize(lines);
                    list_.carried.entries.resize(carried);
                    list_.skipped.emplace_back(e.what());
                }
            }
        } else if (type == "Feature") {
            list_.root = SegmentList::Root::feature;
            feature(doc, 0, name + ": the feature");
        } else if (type == "LineString" || type == "MultiLineString") {
            list_.root = SegmentList::Root::geometry;
            geometry(doc, 0, name + ": the geometry");
        } else {
            throw InputError(name + ": expected a GeoJSON FeatureCollection, Feature, LineString "
                                    "or MultiLineString");
        }
    }

private:
    void feature(const json &f, std::size_t index, const std::string &where) {
        if (type_of(f) != "Feature") {
            throw InputError(where + " is not a Feature");
        }
        const auto geometry_member = f.find("geometry");
        if (geometry_member == f.end()) {
            throw InputError(where + ": missing \"geometry\"");
        }
        // A feature without geometry is allowed by GeoJSON: it has nothing
        // to repair, so it is counted and left out.
        if (geometry_member->is_null()) {
            ++list_.skipped_features;
            return;
        }
        const auto properties = f.find("properties");
        entry_.clear();
        if (properties != f.end() && properties->is_object()) {
            for (auto member = properties->begin(); member != properties->end(); ++member) {
                FieldValue value = property_value(member.value());
                // Written into a collection, the value must still fit the
                // nesting a reader takes.
                if (value.kind == FieldValue::Kind::json &&
                    deepest_nesting(value.text) + property_depth > max_json_nesting) {
                    ++list_.unusable_properties;
                    continue;
                }
                entry_.push_back({columns_.of(member.key()), std::move(value)});
            }
        } else if (properties != f.end() && !properties->is_null()) {
            ++list_.unusable_properties;
        }
        entry_set_ = false;
        geometry(*geometry_member, index, where + ".geometry");
    }

    void geometry(const json &g, std::size_t index, const std::string &where) {
        const std::string type = type_of(g);
        const auto coordinates = g.is_object() ? g.find("coordinates") : g.end();
        if (type != "LineString" && type != "MultiLineString") {
            throw InputError(where + " is " + (type.empty() ? "not a geometry" : "a " + printable(type, 40)) +
                             ", not a LineString or MultiLineString");
        }
        if (coordinates == g.end() || !coordinates->is_array()) {
            throw InputError(where + ": \"coordinates\" is missing or not an array");
        }
        if (type == "LineString") {
            line_string(*coordinates, index, Origin::no_part, where + ".coordinates");
            return;
        }
        for (std::size_t part = 0; part < coordinates->size(); ++part) {
            const std::string at = where + ".coordinates[" + std::to_string(part) + "]";
            if (!(*coordinates)[part].is_array()) {
                throw InputError(at + " is not an array of positions");
            }
            line_string((*coordinates)[part], index, static_cast<std::uint32_t>(part), at);
        }
    }

    // A LineString of n positions is a polyline: n - 1 segments. Values
    // after x and y (z, a measure) are ignored: the repair is planar.
    void line_string(const json &positions, std::size_t index, std::uint32_t part,
                     const std::string &where) {
        if (positions.size() < 2) {
            throw InputError(where + ": a LineString needs at least 2 positions");
        }
        std::array<double, 2> previous{};
        for (std::size_t p = 0; p < positions.size(); ++p) {
            const std::string at = where + "[" + std::to_string(p) + "]";
            const json &position = positions[p];
            if (!position.is_array() || position.size() < 2) {
                throw InputError(at + ": a position needs x and y");
            }
            const std::array<double, 2> current{number_at(position[0], at + "[0]"),
                                                number_at(position[1], at + "[1]")};
            if (p > 0) {
                list_.lines.push_back({previous[0], previous[1], current[0], current[1]});
                Origin origin;
                origin.item = index;
                origin.part = part;
                origin.position = static_cast<std::uint32_t>(p - 1);
                list_.origin.push_back(origin);
                if (!entry_set_) {
                    list_.carried.entries.push_back(entry_);
                    entry_set_ = true;
                }
                list_.carried.entry_of.push_back(static_cast<std::uint32_t>(list_.carried.entries.size() - 1));
            }
            previous = current;
        }
    }

    static FieldValue property_value(const json &value) {
        using Kind = FieldValue::Kind;
        switch (value.type()) {
        case json::value_t::null: return {Kind::null, std::string()};
        case json::value_t::boolean: return {Kind::boolean, value.get<bool>() ? "true" : "false"};
        case json::value_t::string: return {Kind::string, value.get<std::string>()};
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return {Kind::number, value.dump()};
        default: return {Kind::json, value.dump()};
        }
    }

    SegmentList &list_;
    bool skip_invalid_;
    Columns columns_{list_.carried};
    CarriedFields::Entry entry_;
    bool entry_set_ = false;
};

SegmentList read_geojson(std::string bytes, SegmentList list, bool skip_invalid) {
    const json doc = parse_json(bytes, list.source_name);
    GeoJsonReader(list, skip_invalid).read(doc);
    // Features without properties carry nothing.
    if (list.carried.names.empty()) {
        list.carried = CarriedFields();
    }
    return list;
}

// Collects output in a buffer handed to the sink a megabyte at a time.
class ChunkedWriter {
public:
    explicit ChunkedWriter(ByteSink &sink) : sink_(sink) { buffer_.reserve(sink_chunk + 256); }
    ChunkedWriter(const ChunkedWriter &) = delete;
    ChunkedWriter &operator=(const ChunkedWriter &) = delete;

    ChunkedWriter &operator<<(std::string_view s) {
        buffer_.append(s.data(), s.size());
        if (buffer_.size() >= sink_chunk) {
            flush();
        }
        return *this;
    }
    ChunkedWriter &operator<<(char c) { return *this << std::string_view(&c, 1); }
    ChunkedWriter &operator<<(double v) {
        std::array<char, 32> text{};
        const auto result = std::to_chars(text.data(), text.data() + text.size(), v);
        return *this << std::string_view(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
    }

    void flush() {
        if (!buffer_.empty()) {
            sink_.put(buffer_);
            buffer_.clear();
        }
    }

private:
    ByteSink &sink_;
    std::string buffer_;
};

// What output row j carries, or nothing.
const CarriedFields::Entry *carried_for(const SegmentList *from, const std::int32_t *sources, std::size_t j) {
    if (from == nullptr || sources == nullptr || from->carried.empty() || sources[j] < 0) {
        return nullptr;
    }
    return from->carried.of(static_cast<std::size_t>(sources[j]));
}

// A CSV field that reads back as the same value: quoted when it must be
// (a comma, quote or line break, blanks at an end, nothing at all), and a
// string also when unquoted it would read as null, a boolean or a number.
void put_csv_field(ChunkedWriter &out, const std::string &text, bool keep_a_string) {
    bool quote = text.empty() || text.find_first_of(",\"\n\r") != std::string::npos ||
                 is_blank(text.front()) || is_blank(text.back());
    if (!quote && keep_a_string) {
        quote = text == "true" || text == "false" || is_json_number(text);
    }
    if (!quote) {
        out << std::string_view(text);
        return;
    }
    out << '"';
    for (const char c : text) {
        out << (c == '"' ? std::string_view("\"\"") : std::string_view(&c, 1));
    }
    out << '"';
}

void put_json_string(ChunkedWriter &out, std::string_view text) {
    out << '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            continue;
        }
        out << text.substr(plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '"': out << "\\\""; break;
        case '\\': out << "\\\\"; break;
        case '\n': out << "\\n"; break;
        case '\r': out << "\\r"; break;
        case '\t': out << "\\t"; break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out << std::string_view(escape);
        }
        }
    }
    out << text.substr(plain);
    out << '"';
}

void write_csv(ChunkedWriter &out, const Line2d *lines, std::size_t count, const SegmentList *from,
               const std::int32_t *sources) {
    const CarriedFields *carried = from != nullptr && sources != nullptr && !from->carried.empty()
                                       ? &from->carried
                                       : nullptr;
    out << "x1,y1,x2,y2";
    if (carried != nullptr) {
        for (const std::string &name : carried->names) {
            out << ',';
            put_csv_field(out, name, false);
        }
    }
    out << '\n';
    // One row's values by column; nullptr where the entry has none.
    std::vector<const FieldValue *> row(carried != nullptr ? carried->names.size() : 0);
    for (std::size_t i = 0; i < count; ++i) {
        const Line2d &l = lines[i];
        out << l.x1 << ',' << l.y1 << ',' << l.x2 << ',' << l.y2;
        if (carried != nullptr) {
            std::fill(row.begin(), row.end(), nullptr);
            if (const CarriedFields::Entry *entry = carried_for(from, sources, i)) {
                for (const CarriedFields::Field &field : *entry) {
                    row[field.column] = &field.value;
                }
            }
            for (const FieldValue *value : row) {
                out << ',';
                if (value == nullptr || value->kind == FieldValue::Kind::null) {
                    continue;
                }
                put_csv_field(out, value->text, value->kind == FieldValue::Kind::string);
            }
        }
        out << '\n';
    }
}

void put_properties(ChunkedWriter &out, const CarriedFields &carried, const CarriedFields::Entry *entry) {
    if (entry == nullptr || entry->empty()) {
        out << "{}";
        return;
    }
    out << '{';
    for (std::size_t k = 0; k < entry->size(); ++k) {
        const CarriedFields::Field &field = (*entry)[k];
        if (k > 0) {
            out << ", ";
        }
        put_json_string(out, carried.names[field.column]);
        out << ": ";
        switch (field.value.kind) {
        case FieldValue::Kind::null: out << "null"; break;
        case FieldValue::Kind::string: put_json_string(out, field.value.text); break;
        case FieldValue::Kind::boolean:
        case FieldValue::Kind::number:
        case FieldValue::Kind::json: out << std::string_view(field.value.text); break;
        }
    }
    out << '}';
}

void write_json(ChunkedWriter &out, const Line2d *lines, std::size_t count) {
    out << '[';
    for (std::size_t i = 0; i < count; ++i) {
        const Line2d &l = lines[i];
        out << (i == 0 ? "\n  [" : ",\n  [") << l.x1 << ", " << l.y1 << ", " << l.x2 << ", " << l.y2
            << ']';
    }
    out << (count == 0 ? "]\n" : "\n]\n");
}

void write_geojson(ChunkedWriter &out, const Line2d *lines, std::size_t count, const SegmentList *from,
                   const std::int32_t *sources) {
    out << "{\"type\": \"FeatureCollection\", \"features\": [";
    for (std::size_t i = 0; i < count; ++i) {
        const Line2d &l = lines[i];
        out << (i == 0 ? "\n" : ",\n") << "  {\"type\": \"Feature\", \"properties\": ";
        put_properties(out, from != nullptr ? from->carried : CarriedFields(), carried_for(from, sources, i));
        out << ", \"geometry\": {\"type\": \"LineString\", \"coordinates\": [[" << l.x1 << ", " << l.y1
            << "], [" << l.x2 << ", " << l.y2 << "]]}}";
    }
    out << (count == 0 ? "]}\n" : "\n]}\n");
}

}  // namespace

bool carries_fields(Format format) {
    return format == Format::csv || format == Format::geojson;
}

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

namespace {

// A UTF-8 sequence at s[i] that the end of s cuts short.
bool cut_utf8_sequence(std::string_view s, std::size_t i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const std::size_t n = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n <= s.size()) {
        return false;
    }
    for (std::size_t k = i + 1; k < s.size(); ++k) {
        if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) {
            return false;
        }
    }
    return true;
}

// ASCII text saved as UTF-16 without a byte order mark: in its first
// characters every other byte is 0, the rest printable.
bool utf16_without_mark(std::string_view head) {
    const std::size_t size = std::min<std::size_t>(head.size(), 64) & ~std::size_t(1);
    if (size == 0) {
        return false;
    }
    const auto ascii = [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\r' || c == '\t'; };
    bool little = true;
    bool big = true;
    for (std::size_t i = 0; i < size; i += 2) {
        little = little && ascii(head[i]) && head[i + 1] == '\0';
        big = big && head[i] == '\0' && ascii(head[i + 1]);
    }
    return little || big;
}

}  // namespace

namespace {

// Past what truncates into a 32-bit integer, or no number: what the
// drawing pass refuses.
bool refused_coordinate(double v) {
    return !(std::fabs(v) < 2147483648.0);
}

}  // namespace

std::size_t deepest_nesting(std::string_view text) {
    return scan_nesting(text, std::numeric_limits<std::size_t>::max()).deepest;
}

std::optional<CoordinateReference> find_coordinate_reference(std::string_view message, std::size_t from,
                                                             std::size_t count) {
    static constexpr std::string_view reference = "lines[";
    static constexpr std::string_view field_names[4] = {"x1", "y1", "x2", "y2"};
    for (std::size_t at = message.find(reference, from); at != std::string_view::npos;
         at = message.find(reference, at + reference.size())) {
        std::size_t p = at + reference.size();
        std::size_t index = 0;
        bool digits = false;
        // Stops once the number passes count, before it can overflow.
        while (p < message.size() && std::isdigit(static_cast<unsigned char>(message[p])) && index < count) {
            index = index * 10 + static_cast<std::size_t>(message[p] - '0');
            digits = true;
            ++p;
        }
        if (!digits || index >= count || message.compare(p, 2, "].") != 0) {
            continue;
        }
        for (int f = 0; f < 4; ++f) {
            if (message.compare(p + 2, 2, field_names[f]) == 0) {
                return CoordinateReference{at, p + 4, index, f};
            }
        }
    }
    return std::nullopt;
}

std::string float32_hint(const SegmentList &list) {
    if (list.format != Format::lines) {
        return std::string();
    }
    for (const Line2d &record : list.lines) {
        const double values[4] = {record.x1, record.y1, record.x2, record.y2};
        if (std::none_of(values, values + 4, refused_coordinate)) {
            continue;
        }
        float halves[8];
        static_assert(sizeof halves == sizeof(Line2d), "eight float32 fill one record");
        std::memcpy(halves, &record, sizeof halves);
        if (std::none_of(halves, halves + 8, [](float f) { return refused_coordinate(f); })) {
            return "; the bytes read as float32 give coordinates: " + std::string(records_layout) +
                   " (numpy dtype '<f8')";
        }
        return std::string();
    }
    return std::string();
}

bool looks_like_text(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) {
                return false;
            }
            ++i;
            continue;
        }
        const std::size_t n = utf8_length(bytes, i);
        if (n == 0) {
            // A sequence cut by the end of what was looked at still counts.
            return cut_utf8_sequence(bytes, i);
        }
        i += n;
    }
    return true;
}

Format sniff_format(std::string_view bytes) {
    const std::string_view head = bytes.substr(0, 4096);
    const auto starts = [&](std::string_view prefix) { return head.substr(0, prefix.size()) == prefix; };
    if (starts("\xFF\xFE") || starts("\xFE\xFF") || starts(std::string_view("\0\0\xFE\xFF", 4)) ||
        utf16_without_mark(head)) {
        return Format::csv;
    }
    if (!looks_like_text(head)) {
        return Format::lines;
    }
    std::size_t i = head.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
    while (i < head.size() && std::isspace(static_cast<unsigned char>(head[i]))) {
        ++i;
    }
    if (i < head.size() && head[i] == '{') {
        return Format::geojson;
    }
    if (i < head.size() && head[i] == '[') {
        return Format::json;
    }
    return Format::csv;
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
        return source_name + ":" + std::to_string(origin.at(index).item);
    case Format::lines:
        return source_name + ": record " + std::to_string(index);
    case Format::json:
        return source_name + ": [" + std::to_string(origin.empty() ? index : origin.at(index).item) + "]";
    case Format::geojson:
        switch (root) {
        case Root::collection: return source_name + ": features[" + std::to_string(origin.at(index).item) + "]";
        case Root::feature: return source_name + ": the feature";
        case Root::geometry: return source_name + ": the geometry";
        }
    }
    return source_name;
}

std::string SegmentList::describe_field(std::size_t index, int field) const {
    const std::string name = field_names[field];
    switch (format) {
    case Format::csv:
        return "line " + std::to_string(origin.at(index).item) + ", field " + std::to_string(field + 1) +
               " (" + name + ")";
    case Format::lines:
        return "record " + std::to_string(index) + ", " + name;
    case Format::json:
        return "[" + std::to_string(origin.empty() ? index : origin.at(index).item) + "][" +
               std::to_string(field) + "] (" + name + ")";
    case Format::geojson: {
        const Origin &o = origin.at(index);
        std::string path = root == Root::collection ? "features[" + std::to_string(o.item) + "].geometry"
                           : root == Root::feature  ? std::string("geometry")
                                                    : std::string();
        path += path.empty() ? "coordinates" : ".coordinates";
        if (o.part != Origin::no_part) {
            path += "[" + std::to_string(o.part) + "]";
        }
        return path + "[" + std::to_string(o.position + static_cast<std::uint32_t>(field / 2)) + "][" +
               std::to_string(field % 2) + "] (" + name + ")";
    }
    }
    return name;
}

std::string SegmentList::written_value(std::size_t index, int field) const {
    if (format == Format::csv && index < origin.size() && origin[index].offset < text.size()) {
        std::size_t pos = static_cast<std::size_t>(origin[index].offset);
        std::size_t line = static_cast<std::size_t>(origin[index].item);
        try {
            CsvRecord record;
            read_csv_record(text, pos, line, source_name, record);
            if (record.count >= 4) {
                return printable(record.fields[static_cast<std::size_t>(field)], 40);
            }
        } catch (const InputError &) {
            // It was read once; fall back to the value below all the same.
        }
    }
    const Line2d &l = lines.at(index);
    const double values[4] = {l.x1, l.y1, l.x2, l.y2};
    return format_double(values[field]);
}

SegmentList read_segments(std::string bytes, Format format, const std::string &source_name, bool skip_invalid) {
    SegmentList list;
    list.source_name = source_name;
    list.format = format;
    switch (format) {
    case Format::csv: return read_csv(std::move(bytes), std::move(list), skip_invalid);
    case Format::lines: return read_records(std::move(bytes), std::move(list));
    case Format::json: return read_json(std::move(bytes), std::move(list), skip_invalid);
    case Format::geojson: return read_geojson(std::move(bytes), std::move(list), skip_invalid);
    }
    return list;
}

void write_segments(ByteSink &sink, Format format, const Line2d *lines, std::size_t count,
                    const SegmentList *carried_from, const std::int32_t *sources) {
    ChunkedWriter out(sink);
    switch (format) {
    case Format::csv: write_csv(out, lines, count, carried_from, sources); break;
    case Format::lines: {
        const char *bytes = reinterpret_cast<const char *>(lines);
        for (std::size_t done = 0; done < count * record_size; done += sink_chunk) {
            out << std::string_view(bytes + done, std::min(sink_chunk, count * record_size - done));
        }
        break;
    }
    case Format::json: write_json(out, lines, count); break;
    case Format::geojson: write_geojson(out, lines, count, carried_from, sources); break;
    }
    out.flush();
}

std::string format_double(double value) {
    std::array<char, 32> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    (void)ec;  // 32 characters hold any double's shortest form.
    return std::string(buffer.data(), end);
}

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (characters == limit) {
            out += "...";
            break;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = utf8_length(text, i);
        if (n > 1) {
            out.append(text.data() + i, n);
            i += n;
        } else {
            switch (c) {
            case '\0': out += "\\0"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (n == 0 || c < 0x20 || c == 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out.push_back(static_cast<char>(c));
                }
            }
            ++i;
        }
        ++characters;
    }
    return out;
}

}  // namespace linerepair_cli
