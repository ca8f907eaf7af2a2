// Draws the preview: one layout (bounding box, scale, margin, marker size,
// legend rows) shared by the PNG painter (OpenCV, and a palette encoder of
// its own for large pictures) and the SVG writer, so both pictures show
// the same thing at the same place. Markers, margins and the legend grow
// with the picture's size, so that a picture fitted to a screen keeps them
// readable; markers stay smaller where they are so many that larger ones
// would cover the drawing.
#include "preview.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "segment_io.h"

namespace linerepair_cli {

namespace {

// Sizes at one unit: a picture up to reference_side pixels on its longer
// side, shown at full size. A larger picture gets side / reference_side
// units, so that fitted to such a screen it shows these sizes again.
constexpr double reference_side = 1280.0;
constexpr double margin_px = 12.0;
static_assert(preview_min_width == 2 * static_cast<int>(margin_px) + 1, "the narrowest preview draws one pixel");
constexpr double marker_px = 4.0;      // marker radius
constexpr double row_px = 20.0;        // one legend row
constexpr double band_padding_px = 8.0;
constexpr double swatch_px = 16.0;     // the swatch's box, before its text
constexpr double text_gap_px = 6.0;
constexpr double entry_gap_px = 18.0;
constexpr double font_scale = 0.45;    // OpenCV's Hershey simplex at one unit
constexpr double svg_font_px = 13.0;
// The share of the mean distance between marks that a marker's radius may
// take, so that dense marks do not merge into a blot.
constexpr double marker_share_of_spacing = 0.3;

struct Rgb {
    int r, g, b;
};
constexpr Rgb input_colour{205, 205, 205};
constexpr Rgb result_colour{25, 55, 110};
constexpr Rgb hidden_colour{215, 25, 30};
constexpr Rgb moved_colour{0, 160, 230};
constexpr Rgb split_colour{150, 50, 200};
constexpr Rgb junction_colour{20, 150, 60};
constexpr Rgb dangling_colour{235, 70, 0};
constexpr Rgb text_colour{60, 60, 60};

// Every mark is one of these, drawn around its point; the legend's swatch
// is the same shape at the legend's size.
enum class Shape { disc, ring, square, triangle, cross };

struct MarkStyle {
    Shape shape;
    double size;  // times the marker radius
    Rgb colour;
};
// A moved end's triangle fits inside a junction's disc, and a split point's
// square frames it, since all three often share a point.
constexpr MarkStyle junction_mark{Shape::disc, 1.0, junction_colour};
constexpr MarkStyle moved_mark{Shape::triangle, 0.8, moved_colour};
constexpr MarkStyle split_mark{Shape::square, 1.15, split_colour};
constexpr MarkStyle dangling_mark{Shape::ring, 1.0, dangling_colour};
constexpr MarkStyle hidden_mark{Shape::cross, 0.8, hidden_colour};

// Stroke of the outlined shapes, times the marker radius.
constexpr double stroke_share = 0.5;

struct LegendEntry {
    enum class Kind { line, mark, hidden } kind;
    Rgb colour;
    double line_width;  // lines: times the line unit
    MarkStyle mark;
    std::string text;
    double text_width = 0.0;  // at the legend's font size
    Point at{};               // the swatch's left end, on the row's middle
};

struct Layout {
    double min_x = 0.0;
    double min_y = 0.0;
    double scale = 1.0;
    int width = 0;
    int height = 0;
    double unit = 1.0;
    double margin = margin_px;
    double line_unit = 1.0;   // line widths: input 3, hidden 2, repaired 1 of it
    double marker = marker_px;  // marks' radius on the drawing
    double legend_top = 0.0;
    std::vector<LegendEntry> legend;

    Point map(double x, double y) const {
        return {(x - min_x) * scale + margin, (y - min_y) * scale + margin};
    }
};

struct Extent {
    double min_x, min_y, span_x, span_y;
};

Extent extent_of(const std::vector<Line2d> &input, const Line2d *repaired, std::size_t count) {
    double lo_x = std::numeric_limits<double>::infinity();
    double lo_y = lo_x;
    double hi_x = -lo_x;
    double hi_y = -lo_x;
    const auto take = [&](const Line2d &l) {
        for (const auto &[x, y] : {std::pair{l.x1, l.y1}, std::pair{l.x2, l.y2}}) {
            if (std::isfinite(x) && std::isfinite(y)) {
                lo_x = std::min(lo_x, x);
                lo_y = std::min(lo_y, y);
                hi_x = std::max(hi_x, x);
                hi_y = std::max(hi_y, y);
            }
        }
    };
    for (const Line2d &l : input) {
        take(l);
    }
    for (std::size_t i = 0; i < count; ++i) {
        take(repaired[i]);
    }
    if (!(lo_x <= hi_x)) {
        lo_x = lo_y = 0.0;
        hi_x = hi_y = 1.0;
    }
    return {lo_x, lo_y, std::max(hi_x - lo_x, 1.0), std::max(hi_y - lo_y, 1.0)};
}

int text_thickness(double unit) {
    return std::max(1, static_cast<int>(std::lround(unit)));
}

// The sizes of a picture width pixels wide (0: the default scale), with its
// legend laid out in rows. Throws when the margins leave no drawing.
Layout layout_at(const Extent &e, int width, std::vector<LegendEntry> legend) {
    Layout layout;
    layout.min_x = e.min_x;
    layout.min_y = e.min_y;
    // The unit comes from the picture's sides estimated with one-unit
    // margins, which keeps it from depending on itself: the longer side
    // sets it, and the margins may take at most a quarter of the shorter.
    double across = 0.0;
    double along = 0.0;
    if (width > 0) {
        across = width;
        along = (width - 2.0 * margin_px) * e.span_y / e.span_x + 2.0 * margin_px;
    } else {
        const double s = std::min(1.0, (preview_default_side - 2.0 * margin_px) / std::max(e.span_x, e.span_y));
        across = e.span_x * s + 2.0 * margin_px;
        along = e.span_y * s + 2.0 * margin_px;
    }
    const double unit = std::max(1.0, std::min(std::max(across, along) / reference_side,
                                               std::min(across, along) / (8.0 * margin_px)));
    layout.unit = unit;
    layout.margin = margin_px * unit;
    if (width > 0) {
        layout.scale = (width - 2.0 * layout.margin) / e.span_x;
    } else {
        // A drawing in huge coordinates would otherwise ask for a picture
        // of gigapixels.
        layout.scale = std::min(1.0, (preview_default_side - 2.0 * layout.margin) / std::max(e.span_x, e.span_y));
    }
    if (!(layout.scale > 0.0)) {
        throw PreviewError("a preview needs a width of at least " + std::to_string(preview_min_width) +
                           " pixels, its margins and one of drawing");
    }
    layout.width = width > 0 ? width : static_cast<int>(std::ceil(e.span_x * layout.scale + 2.0 * layout.margin));
    layout.line_unit = std::max(1.0, std::min(std::floor(unit / 2.0), std::floor(layout.scale)));

    const int thickness = text_thickness(unit);
    double x = layout.margin;
    int rows = 1;
    for (LegendEntry &entry : legend) {
        int baseline = 0;
        entry.text_width =
            cv::getTextSize(entry.text, cv::FONT_HERSHEY_SIMPLEX, font_scale * unit, thickness, &baseline).width;
        const double entry_width = (swatch_px + text_gap_px) * unit + entry.text_width;
        if (x > layout.margin && x + entry_width > layout.width - layout.margin) {
            x = layout.margin;
            ++rows;
        }
        entry.at = {x, static_cast<double>(rows - 1)};
        x += entry_width + entry_gap_px * unit;
    }
    const double band = rows * row_px * unit + band_padding_px * unit;
    const double height = std::ceil(e.span_y * layout.scale + 2.0 * layout.margin + band);
    layout.height = height <= preview_max_side ? static_cast<int>(height) : preview_max_side + 1;
    layout.legend_top = layout.height - band;
    for (LegendEntry &entry : legend) {
        entry.at.y = layout.legend_top + band_padding_px * unit / 2.0 + (entry.at.y + 0.5) * row_px * unit;
    }
    layout.legend = std::move(legend);
    return layout;
}

double unclamped_height(const Extent &e, int width, const std::vector<LegendEntry> &legend) {
    const Layout l = layout_at(e, width, legend);
    if (l.height <= preview_max_side) {
        return l.height;
    }
    return std::ceil(e.span_y * l.scale + 2.0 * l.margin + (l.height - l.legend_top));
}

Layout make_layout(const Extent &e, int width, const std::vector<LegendEntry> &legend, std::size_t marks) {
    Layout layout = layout_at(e, width, legend);
    if (layout.height > preview_max_side) {
        // Only an asked-for width gets here: the default fits any drawing.
        const double height = unclamped_height(e, width, legend);
        const std::string too_tall = "the preview would be " + std::to_string(layout.width) + " by " +
                                     format_double(height) + " pixels, taller than " +
                                     std::to_string(preview_max_side);
        const std::string fit = "leave out --preview-width to scale it to fit " +
                                std::to_string(preview_default_side) + " pixels";
        int widest = width - 1;
        while (widest >= preview_min_width && layout_at(e, widest, legend).height > preview_max_side) {
            --widest;
        }
        if (widest < preview_min_width) {
            throw PreviewError(too_tall + ", and no width fits: even the narrowest, " +
                               std::to_string(preview_min_width) + ", would give " +
                               format_double(unclamped_height(e, preview_min_width, legend)) +
                               " (the drawing is " + format_double(e.span_x) + " wide and " +
                               format_double(e.span_y) + " tall): " + fit);
        }
        throw PreviewError(too_tall + ": ask for a width of at most " + std::to_string(widest) + ", or " + fit);
    }
    const double area = (layout.width - 2.0 * layout.margin) * (layout.legend_top - 2.0 * layout.margin);
    const double spacing = std::sqrt(std::max(area, 1.0) / static_cast<double>(std::max<std::size_t>(marks, 1)));
    layout.marker = std::max(marker_px, std::min(marker_px * layout.unit, marker_share_of_spacing * spacing));
    return layout;
}

// A line's swatch is as wide as the line, or wider in a large picture,
// where the lines keep their width and the legend grows.
double swatch_line_width(const Layout &layout, const LegendEntry &entry) {
    return entry.line_width * std::max(layout.line_unit, layout.unit / 2.0);
}

std::vector<LegendEntry> legend_for(std::size_t input, std::size_t repaired, const PreviewMarks &marks) {
    const auto counted = [](const char *what, std::size_t n) { return std::string(what) + " (" + std::to_string(n) + ")"; };
    using Kind = LegendEntry::Kind;
    return {{Kind::line, input_colour, 3.0, {}, counted("input", input)},
            {Kind::line, result_colour, 1.0, {}, counted("repaired", repaired)},
            {Kind::hidden, hidden_colour, 2.0, hidden_mark, counted("hidden", marks.hidden.size())},
            {Kind::mark, moved_colour, 0.0, moved_mark, counted("moved end", marks.moved_ends.size())},
            {Kind::mark, split_colour, 0.0, split_mark, counted("split point", marks.splits.size())},
            {Kind::mark, junction_colour, 0.0, junction_mark, counted("junction, 3+ ends", marks.junctions.size())},
            {Kind::mark, dangling_colour, 0.0, dangling_mark, counted("dangling end", marks.dangling.size())}};
}

Point midpoint(const Line2d &l) {
    return {l.x1 + (l.x2 - l.x1) / 2.0, l.y1 + (l.y2 - l.y1) / 2.0};
}

// The vertices of the polygonal shapes around (0, 0), radius r.
std::vector<Point> triangle_of(double r) {
    const double h = r * std::sqrt(3.0) / 2.0;
    return {{0.0, -r}, {h, r / 2.0}, {-h, r / 2.0}};
}

// --- PNG -------------------------------------------------------------------

// OpenCV draws at sub-pixel positions in fixed point with this many
// fractional bits.
constexpr int shift_bits = 4;

cv::Point fixed_point(Point p) {
    const double unit = 1 << shift_bits;
    return {static_cast<int>(std::lround(p.x * unit)), static_cast<int>(std::lround(p.y * unit))};
}

// Pictures up to this many pixels are painted in full colour with
// anti-aliasing. Larger ones (a million segments fill 8192 by 8192) are
// painted in the palette's colours alone: their coverage noise made the
// full-colour PNG nearly incompressible, slower to encode than the repair
// took, and at that size the edges are not what anyone looks at.
constexpr double full_colour_max_pixels = 16.0 * 1024 * 1024;

std::uint32_t crc_of(const char *type, const unsigned char *data, std::size_t size) {
    uLong crc = crc32(0L, reinterpret_cast<const Bytef *>(type), 4);
    // crc32 of a null buffer is its initial value, not the CRC so far.
    if (size > 0) {
        crc = crc32_z(crc, data, size);
    }
    return static_cast<std::uint32_t>(crc);
}

void put_u32(std::string &out, std::uint32_t v) {
    for (const int shift : {24, 16, 8, 0}) {
        out += static_cast<char>((v >> shift) & 0xff);
    }
}

void put_chunk(ByteSink &sink, const char *type, const unsigned char *data, std::size_t size) {
    std::string head;
    put_u32(head, static_cast<std::uint32_t>(size));
    head.append(type, 4);
    sink.put(head);
    sink.put(std::string_view(reinterpret_cast<const char *>(data), size));
    std::string tail;
    put_u32(tail, crc_of(type, data, size));
    sink.put(tail);
}

// Where the painter puts coverage (0 to 255 of a colour): blended into a
// full-colour image, or, above full_colour_max_pixels, as palette indices
// where a pixel is covered at least half.
class Canvas {
public:
    Canvas(int width, int height) : indexed_(static_cast<double>(width) * height > full_colour_max_pixels) {
        if (indexed_) {
            index_ = cv::Mat(height, width, CV_8UC1, cv::Scalar(0));
            palette_.push_back({255, 255, 255});
        } else {
            rgb_ = cv::Mat(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
        }
    }

    bool indexed() const { return indexed_; }
    int rows() const { return indexed_ ? index_.rows : rgb_.rows; }
    int cols() const { return indexed_ ? index_.cols : rgb_.cols; }

    // alpha's (0, 0) lands on (left, top).
    void put(const cv::Mat &alpha, int left, int top, Rgb colour) {
        const int x0 = std::max(0, left);
        const int y0 = std::max(0, top);
        const int x1 = std::min(cols(), left + alpha.cols);
        const int y1 = std::min(rows(), top + alpha.rows);
        const unsigned c[3] = {static_cast<unsigned>(colour.b), static_cast<unsigned>(colour.g),
                               static_cast<unsigned>(colour.r)};
        const unsigned char slot = indexed_ ? index_of(colour) : 0;
        for (int y = y0; y < y1; ++y) {
            const unsigned char *a = alpha.ptr<unsigned char>(y - top) - left;
            unsigned char *p = indexed_ ? index_.ptr<unsigned char>(y) : rgb_.ptr<unsigned char>(y);
            int x = x0;
            while (x < x1) {
                // Most of a layer's mask is empty: skip it eight bytes at a time.
                if (x + 8 <= x1) {
                    std::uint64_t eight;
                    std::memcpy(&eight, a + x, sizeof eight);
                    if (eight == 0) {
                        x += 8;
                        continue;
                    }
                }
                const unsigned w = a[x];
                if (indexed_) {
                    if (w >= 128) {
                        p[x] = slot;
                    }
                } else if (w != 0) {
                    unsigned char *q = p + 3 * x;
                    for (int k = 0; k < 3; ++k) {
                        // (v + 128) / 255 rounded, without a division.
                        const unsigned v = q[k] * (255 - w) + c[k] * w + 128;
                        q[k] = static_cast<unsigned char>((v + (v >> 8)) >> 8);
                    }
                }
                ++x;
            }
        }
    }

    void encode(ByteSink &sink) const {
        if (!indexed_) {
            std::vector<unsigned char> png;
            if (!cv::imencode(".png", rgb_, png)) {
                throw PreviewError("the PNG encoder failed");
            }
            sink.put(std::string_view(reinterpret_cast<const char *>(png.data()), png.size()));
            return;
        }
        encode_indexed(sink);
    }

    // The palette canvas's indices, for painting a colour of index_of
    // straight into them.
    cv::Mat &indices() { return index_; }

    unsigned char index_of(Rgb colour) {
        for (std::size_t i = 0; i < palette_.size(); ++i) {
            if (palette_[i].r == colour.r && palette_[i].g == colour.g && palette_[i].b == colour.b) {
                return static_cast<unsigned char>(i);
            }
        }
        // The painter uses a dozen colours; a 256th would be a fault here.
        if (palette_.size() == 256) {
            throw PreviewError("the preview's palette is full");
        }
        palette_.push_back(colour);
        return static_cast<unsigned char>(palette_.size() - 1);
    }

private:
    // A palette PNG: rows unfiltered (filters do not help indices),
    // deflated at the fastest level, one IDAT chunk per megabyte.
    void encode_indexed(ByteSink &sink) const {
        sink.put(std::string_view("\x89PNG\r\n\x1a\n", 8));
        std::string header;
        put_u32(header, static_cast<std::uint32_t>(index_.cols));
        put_u32(header, static_cast<std::uint32_t>(index_.rows));
        // Four bits a pixel when the palette allows: half the bytes to deflate.
        const bool nibbles = palette_.size() <= 16;
        header += static_cast<char>(nibbles ? 4 : 8);
        header += std::string("\x03\x00\x00\x00", 4);  // palette, deflate, no filter, no interlace
        put_chunk(sink, "IHDR", reinterpret_cast<const unsigned char *>(header.data()), header.size());
        std::vector<unsigned char> plte;
        for (const Rgb &c : palette_) {
            plte.insert(plte.end(), {static_cast<unsigned char>(c.r), static_cast<unsigned char>(c.g),
                                     static_cast<unsigned char>(c.b)});
        }
        put_chunk(sink, "PLTE", plte.data(), plte.size());

        z_stream z{};
        if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) {
            throw PreviewError("the PNG encoder failed to start");
        }
        struct End {
            z_stream *z;
            ~End() { deflateEnd(z); }
        } end{&z};
        std::vector<unsigned char> out(1 << 20);
        const std::size_t cols = static_cast<std::size_t>(index_.cols);
        std::vector<unsigned char> row((nibbles ? (cols + 1) / 2 : cols) + 1, 0);
        const auto drain = [&](int flush) {
            int status = Z_OK;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                status = deflate(&z, flush);
                if (status == Z_STREAM_ERROR) {
                    throw PreviewError("the PNG encoder failed");
                }
                const std::size_t produced = out.size() - z.avail_out;
                if (produced > 0) {
                    put_chunk(sink, "IDAT", out.data(), produced);
                }
            } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        };
        for (int y = 0; y < index_.rows; ++y) {
            const unsigned char *indices = index_.ptr<unsigned char>(y);
            if (nibbles) {
                for (std::size_t x = 0; x < cols; x += 2) {
                    const unsigned low = x + 1 < cols ? indices[x + 1] : 0;
                    row[1 + x / 2] = static_cast<unsigned char>((indices[x] << 4) | low);
                }
            } else {
                std::memcpy(row.data() + 1, indices, cols);
            }
            z.next_in = row.data();
            z.avail_in = static_cast<uInt>(row.size());
            while (z.avail_in > 0) {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR) {
                    throw PreviewError("the PNG encoder failed");
                }
                const std::size_t produced = out.size() - z.avail_out;
                if (produced > 0) {
                    put_chunk(sink, "IDAT", out.data(), produced);
                }
            }
        }
        drain(Z_FINISH);
        put_chunk(sink, "IEND", nullptr, 0);
    }

    bool indexed_;
    cv::Mat rgb_;
    cv::Mat index_;
    std::vector<Rgb> palette_;
};

// Thick anti-aliased lines are polygons in OpenCV and cost a hundred times
// a thin one: a layer is drawn thin into a coverage mask, widened by
// dilation and then put on the canvas in one go. On a palette canvas,
// which keeps only pixels covered at least half, thin lines are drawn
// without anti-aliasing, which would split them into two faint halves.
class LinePainter {
public:
    explicit LinePainter(Canvas &canvas)
        : canvas_(canvas), mask_(canvas.rows(), canvas.cols(), CV_8UC1, cv::Scalar(0)) {}

    template <typename Each>
    void layer(double width, Rgb colour, Each each) {
        const int k = static_cast<int>(std::lround(width));
        if (canvas_.indexed() && k < 2) {
            cv::Mat &target = canvas_.indices();
            const cv::Scalar slot(canvas_.index_of(colour));
            each([&](Point a, Point b) { cv::line(target, fixed_point(a), fixed_point(b), slot, 1, cv::LINE_8, shift_bits); });
            return;
        }
        const int type = canvas_.indexed() ? cv::LINE_8 : cv::LINE_AA;
        each([&](Point a, Point b) {
            cv::line(mask_, fixed_point(a), fixed_point(b), cv::Scalar(255), 1, type, shift_bits);
        });
        if (k >= 2) {
            const int side = k % 2 == 1 ? k : k + 1;
            cv::dilate(mask_, mask_, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(side, side)));
        }
        canvas_.put(mask_, 0, 0, colour);
        mask_.setTo(cv::Scalar(0));
    }

private:
    Canvas &canvas_;
    cv::Mat mask_;
};

struct Sprite {
    cv::Mat alpha;
    int centre;  // the shape's centre is at (centre, centre)
    // The pixels covered at least half, which are all a palette canvas
    // keeps: stamping them alone skips the sprite's empty corners.
    std::vector<cv::Point> covered;
};

void fill_polygon(cv::Mat &m, const std::vector<Point> &shape, double offset) {
    std::vector<cv::Point> points;
    for (const Point &p : shape) {
        points.push_back(fixed_point({p.x + offset, p.y + offset}));
    }
    cv::fillConvexPoly(m, points, cv::Scalar(255), cv::LINE_AA, shift_bits);
}

// One mark, drawn once at its radius and stamped at every point: the marks
// then cost a copy each, however many there are.
Sprite make_sprite(const MarkStyle &style, double marker) {
    const double r = style.size * marker;
    const double stroke = stroke_share * marker;
    const int centre = static_cast<int>(std::ceil(r + stroke)) + 2;
    const double c = centre;
    cv::Mat alpha(2 * centre + 1, 2 * centre + 1, CV_8UC1, cv::Scalar(0));
    const auto disc = [&](cv::Mat &m, double radius) {
        cv::circle(m, fixed_point({c, c}), static_cast<int>(std::lround(radius * (1 << shift_bits))),
                   cv::Scalar(255), cv::FILLED, cv::LINE_AA, shift_bits);
    };
    const auto square = [&](cv::Mat &m, double h) {
        fill_polygon(m, {{-h, -h}, {h, -h}, {h, h}, {-h, h}}, c);
    };
    cv::Mat inner(alpha.size(), CV_8UC1, cv::Scalar(0));
    switch (style.shape) {
    case Shape::disc: disc(alpha, r); break;
    case Shape::ring:
        disc(alpha, r + stroke / 2.0);
        disc(inner, r - stroke / 2.0);
        alpha -= inner;
        break;
    case Shape::square:
        square(alpha, r + stroke / 2.0);
        square(inner, r - stroke / 2.0);
        alpha -= inner;
        break;
    case Shape::triangle: fill_polygon(alpha, triangle_of(r), c); break;
    case Shape::cross:
        for (const double s : {1.0, -1.0}) {
            cv::line(alpha, fixed_point({c - r, c - s * r}), fixed_point({c + r, c + s * r}), cv::Scalar(255),
                     std::max(1, static_cast<int>(std::lround(stroke))), cv::LINE_AA, shift_bits);
        }
        break;
    }
    Sprite sprite{alpha, centre, {}};
    for (int y = 0; y < alpha.rows; ++y) {
        for (int x = 0; x < alpha.cols; ++x) {
            if (alpha.at<unsigned char>(y, x) >= 128) {
                sprite.covered.push_back({x - centre, y - centre});
            }
        }
    }
    return sprite;
}

void stamp(Canvas &canvas, const Sprite &sprite, Point at, Rgb colour) {
    const int x = static_cast<int>(std::lround(at.x));
    const int y = static_cast<int>(std::lround(at.y));
    if (!canvas.indexed()) {
        canvas.put(sprite.alpha, x - sprite.centre, y - sprite.centre, colour);
        return;
    }
    cv::Mat &indices = canvas.indices();
    const unsigned char slot = canvas.index_of(colour);
    for (const cv::Point &d : sprite.covered) {
        const int px = x + d.x;
        const int py = y + d.y;
        if (px >= 0 && py >= 0 && px < indices.cols && py < indices.rows) {
            indices.ptr<unsigned char>(py)[px] = slot;
        }
    }
}

void write_png(ByteSink &sink, const Layout &layout, const std::vector<Line2d> &input, const Line2d *repaired,
               std::size_t count, const PreviewMarks &marks) {
    Canvas canvas(layout.width, layout.height);
    LinePainter lines(canvas);
    const auto map_line = [&](const Line2d &l, auto &&draw) { draw(layout.map(l.x1, l.y1), layout.map(l.x2, l.y2)); };
    lines.layer(3.0 * layout.line_unit, input_colour, [&](auto &&draw) {
        for (const Line2d &l : input) {
            map_line(l, draw);
        }
    });
    if (!marks.hidden.empty()) {
        lines.layer(2.0 * layout.line_unit, hidden_colour, [&](auto &&draw) {
            for (const std::size_t i : marks.hidden) {
                map_line(input[i], draw);
            }
        });
    }
    lines.layer(layout.line_unit, result_colour, [&](auto &&draw) {
        for (std::size_t i = 0; i < count; ++i) {
            map_line(repaired[i], draw);
        }
    });
    const auto stamp_all = [&](const MarkStyle &style, const std::vector<Point> &points) {
        const Sprite sprite = make_sprite(style, layout.marker);
        for (const Point &p : points) {
            stamp(canvas, sprite, layout.map(p.x, p.y), style.colour);
        }
    };
    stamp_all(junction_mark, marks.junctions);
    stamp_all(moved_mark, marks.moved_ends);
    stamp_all(split_mark, marks.splits);
    stamp_all(dangling_mark, marks.dangling);
    {
        std::vector<Point> middles;
        middles.reserve(marks.hidden.size());
        for (const std::size_t i : marks.hidden) {
            middles.push_back(midpoint(input[i]));
        }
        stamp_all(hidden_mark, middles);
    }

    // The legend is drawn into masks of its band, so that it goes onto the
    // canvas the way the marks do.
    const double u = layout.unit;
    const double legend_marker = marker_px * u;
    const int thickness = text_thickness(u);
    const int band_top = static_cast<int>(std::floor(layout.legend_top));
    const Point band_origin{0.0, static_cast<double>(band_top)};
    const auto in_band = [&](Point p) { return Point{p.x - band_origin.x, p.y - band_origin.y}; };
    const int band_height = layout.height - band_top;
    for (const LegendEntry &entry : layout.legend) {
        const Point a = entry.at;
        const Point b{a.x + swatch_px * u, a.y};
        const Point middle{a.x + swatch_px * u / 2.0, a.y};
        if (entry.kind != LegendEntry::Kind::mark) {
            cv::Mat mask(band_height, layout.width, CV_8UC1, cv::Scalar(0));
            const int w = std::max(1, static_cast<int>(std::lround(swatch_line_width(layout, entry))));
            cv::line(mask, fixed_point(in_band(a)), fixed_point(in_band(b)), cv::Scalar(255), w, cv::LINE_AA,
                     shift_bits);
            canvas.put(mask, 0, band_top, entry.colour);
        }
        if (entry.kind != LegendEntry::Kind::line) {
            stamp(canvas, make_sprite(entry.mark, legend_marker), middle, entry.colour);
        }
        int baseline = 0;
        const cv::Size size = cv::getTextSize(entry.text, cv::FONT_HERSHEY_SIMPLEX, font_scale * u, thickness, &baseline);
        cv::Mat mask(band_height, layout.width, CV_8UC1, cv::Scalar(0));
        cv::putText(mask, entry.text,
                    cv::Point(static_cast<int>(std::lround(b.x + text_gap_px * u)),
                              static_cast<int>(std::lround(a.y - band_top + size.height / 2.0))),
                    cv::FONT_HERSHEY_SIMPLEX, font_scale * u, cv::Scalar(255), thickness, cv::LINE_AA);
        canvas.put(mask, 0, band_top, text_colour);
    }
    canvas.encode(sink);
}

// --- SVG -------------------------------------------------------------------

// Picture coordinates to a hundredth of a pixel: finer than any screen
// shows, and a third of the bytes of a shortest round-trip decimal.
void put_number(std::string &out, double value) {
    long long q = std::llround(value * 100.0);
    if (q < 0) {
        out += '-';
        q = -q;
    }
    out += std::to_string(q / 100);
    const long long fraction = q % 100;
    if (fraction != 0) {
        out += '.';
        out += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) {
            out += static_cast<char>('0' + fraction % 10);
        }
    }
}

std::string number(double value) {
    std::string s;
    put_number(s, value);
    return s;
}

std::string css(Rgb c) {
    return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// The path of a mark after its "M x y", relative to its centre: the same
// text for every mark of a kind.
std::string shape_path(const MarkStyle &style, double marker) {
    const double r = style.size * marker;
    const std::string rs = number(r);
    const std::string d = number(2.0 * r);
    switch (style.shape) {
    case Shape::disc:
    case Shape::ring:
        return "m-" + rs + " 0a" + rs + " " + rs + " 0 1 0 " + d + " 0a" + rs + " " + rs + " 0 1 0-" + d + " 0z";
    case Shape::square: return "m-" + rs + "-" + rs + "h" + d + "v" + d + "h-" + d + "z";
    case Shape::triangle: {
        const std::vector<Point> t = triangle_of(r);
        return "m0-" + rs + "l" + number(t[1].x) + " " + number(1.5 * r) + "h-" + number(2.0 * t[1].x) + "z";
    }
    case Shape::cross: return "m-" + rs + "-" + rs + "l" + d + " " + d + "m0-" + d + "l-" + d + " " + d;
    }
    return {};
}

std::string mark_style(const MarkStyle &style, double marker) {
    const bool filled = style.shape == Shape::disc || style.shape == Shape::triangle;
    if (filled) {
        return "fill=\"" + css(style.colour) + "\"";
    }
    return "fill=\"none\" stroke=\"" + css(style.colour) + "\" stroke-width=\"" + number(stroke_share * marker) +
           "\" stroke-linecap=\"round\"";
}

std::string line_style(Rgb colour, double width) {
    return "fill=\"none\" stroke=\"" + css(colour) + "\" stroke-width=\"" + number(width) +
           "\" stroke-linecap=\"round\"";
}

class SvgWriter {
public:
    explicit SvgWriter(std::string summary) : summary_(std::move(summary)) {}

    std::string &text() { return out_; }

    void open_layer(const char *id, const char *label, const std::string &style) {
        out_ += "<g id=\"";
        out_ += id;
        out_ += "\" inkscape:groupmode=\"layer\" inkscape:label=\"";
        out_ += label;
        out_ += "\" ";
        out_ += style;
        out_ += ">\n";
    }
    void close_layer() {
        end_path();
        out_ += "</g>\n";
    }

    // Subpaths go into paths of a bounded length, which renderers and
    // editors handle better than one path of millions.
    void line(Point a, Point b) {
        move_to(a);
        // The relative step in hundredths, so the far end is exactly the
        // rounded far end.
        out_ += 'l';
        put_number(out_, static_cast<double>(std::llround(b.x * 100.0) - std::llround(a.x * 100.0)) / 100.0);
        const double dy = static_cast<double>(std::llround(b.y * 100.0) - std::llround(a.y * 100.0)) / 100.0;
        // A minus sign separates the numbers by itself.
        if (!(dy < 0.0)) {
            out_ += ' ';
        }
        put_number(out_, dy);
        end_subpath();
    }
    void mark(Point p, const std::string &shape) {
        move_to(p);
        out_ += shape;
        end_subpath();
    }
    void end_path() {
        if (in_path_ > 0) {
            out_ += "\"/>\n";
            in_path_ = 0;
        }
    }

private:
    // A subpath starts at p, in a new path when the last one is full.
    void move_to(Point p) {
        if (in_path_ == 0) {
            out_ += "<path d=\"";
        }
        out_ += 'M';
        put_number(out_, p.x);
        out_ += ' ';
        put_number(out_, p.y);
    }
    void end_subpath() {
        if (++in_path_ == subpaths_per_path) {
            end_path();
        }
        check();
    }

    static constexpr int subpaths_per_path = 10000;

    void check() const {
        if (out_.size() > preview_svg_max_bytes) {
            throw PreviewError("an SVG of " + summary_ + " would pass " +
                               std::to_string(preview_svg_max_bytes / 1'000'000) +
                               " MB, more than browsers and editors open quickly: ask for a .png preview");
        }
    }

    std::string summary_;
    std::string out_;
    int in_path_ = 0;
};

void write_svg(ByteSink &sink, const Layout &layout, const std::vector<Line2d> &input, const Line2d *repaired,
               std::size_t count, const PreviewMarks &marks) {
    const std::size_t mark_count = marks.moved_ends.size() + marks.splits.size() + marks.junctions.size() +
                                   marks.dangling.size() + marks.hidden.size();
    SvgWriter svg(std::to_string(input.size()) + " input and " + std::to_string(count) + " repaired segments and " +
                  std::to_string(mark_count) + " marks");
    std::string &out = svg.text();
    out += "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:inkscape=\"http://www.inkscape.org/namespaces/inkscape\""
           " width=\"" + std::to_string(layout.width) + "\" height=\"" + std::to_string(layout.height) +
           "\" viewBox=\"0 0 " + std::to_string(layout.width) + " " + std::to_string(layout.height) + "\">\n"
           "<title>linerepair preview</title>\n"
           "<rect id=\"background\" width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    const auto line_layer = [&](const char *id, const char *label, Rgb colour, double width, auto &&each) {
        svg.open_layer(id, label, line_style(colour, width));
        each([&](Point a, Point b) { svg.line(a, b); });
        svg.close_layer();
    };
    const auto map_line = [&](const Line2d &l, auto &&draw) { draw(layout.map(l.x1, l.y1), layout.map(l.x2, l.y2)); };
    line_layer("input", "input", input_colour, 3.0 * layout.line_unit, [&](auto &&draw) {
        for (const Line2d &l : input) {
            map_line(l, draw);
        }
    });
    line_layer("hidden-records", "hidden records", hidden_colour, 2.0 * layout.line_unit, [&](auto &&draw) {
        for (const std::size_t i : marks.hidden) {
            map_line(input[i], draw);
        }
    });
    line_layer("repaired", "repaired", result_colour, 1.2 * layout.line_unit, [&](auto &&draw) {
        for (std::size_t i = 0; i < count; ++i) {
            map_line(repaired[i], draw);
        }
    });
    const auto mark_layer = [&](const char *id, const char *label, const MarkStyle &style,
                                const std::vector<Point> &points) {
        svg.open_layer(id, label, mark_style(style, layout.marker));
        const std::string shape = shape_path(style, layout.marker);
        for (const Point &p : points) {
            svg.mark(layout.map(p.x, p.y), shape);
        }
        svg.close_layer();
    };
    mark_layer("junctions", "junctions", junction_mark, marks.junctions);
    mark_layer("moved-ends", "moved ends", moved_mark, marks.moved_ends);
    mark_layer("split-points", "split points", split_mark, marks.splits);
    mark_layer("dangling-ends", "dangling ends", dangling_mark, marks.dangling);
    {
        std::vector<Point> middles;
        middles.reserve(marks.hidden.size());
        for (const std::size_t i : marks.hidden) {
            middles.push_back(midpoint(input[i]));
        }
        mark_layer("hidden-marks", "hidden marks", hidden_mark, middles);
    }

    const double u = layout.unit;
    const double legend_marker = marker_px * u;
    svg.open_layer("legend", "legend", "font-family=\"sans-serif\" font-size=\"" + number(svg_font_px * u) +
                                           "\" fill=\"" + css(text_colour) + "\"");
    for (const LegendEntry &entry : layout.legend) {
        const Point a = entry.at;
        const Point b{a.x + swatch_px * u, a.y};
        const Point middle{a.x + swatch_px * u / 2.0, a.y};
        out += "<g>";
        if (entry.kind != LegendEntry::Kind::mark) {
            out += "<path " + line_style(entry.colour, std::max(1.0, swatch_line_width(layout, entry))) +
                   " d=\"M" + number(a.x) + " " + number(a.y) + "H" + number(b.x) + "\"/>";
        }
        if (entry.kind != LegendEntry::Kind::line) {
            out += "<path " + mark_style(entry.mark, legend_marker) + " d=\"M" + number(middle.x) + " " +
                   number(middle.y) + shape_path(entry.mark, legend_marker) + "\"/>";
        }
        // The text is given the width OpenCV measured for the PNG, so the
        // entries do not run into each other whatever font the viewer has.
        out += "<text x=\"" + number(b.x + text_gap_px * u) + "\" y=\"" + number(a.y + 4.5 * u) +
               "\" textLength=\"" + number(entry.text_width) + "\" lengthAdjust=\"spacingAndGlyphs\">" + entry.text +
               "</text></g>\n";
    }
    svg.close_layer();
    out += "</svg>\n";
    sink.put(out);
}

}  // namespace

void write_preview(ByteSink &out, PreviewKind kind, const std::vector<Line2d> &input, const Line2d *repaired,
                   const std::int32_t *sources, std::size_t repaired_count, int width) {
    const Extent extent = extent_of(input, repaired, repaired_count);
    const PreviewMarks marks = find_marks(input, repaired, sources, repaired_count);
    const std::size_t mark_count = marks.moved_ends.size() + marks.splits.size() + marks.junctions.size() +
                                   marks.dangling.size() + marks.hidden.size();
    const Layout layout = make_layout(extent, width, legend_for(input.size(), repaired_count, marks), mark_count);
    if (kind == PreviewKind::png) {
        write_png(out, layout, input, repaired, repaired_count, marks);
    } else {
        write_svg(out, layout, input, repaired, repaired_count, marks);
    }
}

}  // namespace linerepair_cli
