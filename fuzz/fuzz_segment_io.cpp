// Fuzz entry for the tool's four readers. The first byte picks the format,
// the rest is the file. Every input a reader accepts is written in all four
// formats and read back, and must give the same doubles bit for bit; in its
// own format it must also give back what each record carried.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// No properties and empty ones are both written as {}.
std::string carried_text(const SegmentList &list, std::size_t record) {
    const std::string text = list.carried.empty() ? std::string() : list.carried[list.carried_of[record]];
    return list.format == Format::geojson && text.empty() ? std::string("{}") : text;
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
        if (out == format && (format == Format::csv || format == Format::geojson)) {
            for (std::size_t i = 0; i < list.lines.size(); ++i) {
                require(carried_text(list, i) == carried_text(back, i));
            }
        }
    }
    return 0;
}
