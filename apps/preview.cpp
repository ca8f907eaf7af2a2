// Draws the preview: one layout (bounding box, scale, margin, legend band)
// shared by the PNG painter (OpenCV, anti-aliased, sub-pixel) and the SVG
// writer, so both pictures show the same thing at the same place.
#include "preview.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "segment_io.h"

namespace linerepair_cli {

namespace {

constexpr double margin = 12.0;
static_assert(preview_min_width == 2 * static_cast<int>(margin) + 1, "the narrowest preview draws one pixel");
constexpr double legend_height = 28.0;
constexpr double input_width = 3.0;
constexpr double result_width = 1.2;
constexpr double marker_radius = 4.0;

struct Rgb {
    int r, g, b;
};
constexpr Rgb input_colour{205, 205, 205};
constexpr Rgb result_colour{25, 55, 110};
constexpr Rgb junction_colour{20, 150, 60};
constexpr Rgb dangling_colour{235, 70, 0};
constexpr Rgb text_colour{60, 60, 60};

struct Layout {
    double min_x = 0.0;
    double min_y = 0.0;
    double scale = 1.0;
    int width = 0;
    int height = 0;

    Point map(double x, double y) const {
        return {(x - min_x) * scale + margin, (y - min_y) * scale + margin};
    }
};

Layout make_layout(const std::vector<Line2d> &input, const Line2d *repaired, std::size_t count,
                   int width) {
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
    const double span_x = std::max(hi_x - lo_x, 1.0);
    const double span_y = std::max(hi_y - lo_y, 1.0);
    double scale = 1.0;
    if (width > 0) {
        scale = (width - 2.0 * margin) / span_x;
    } else {
        // A drawing in huge coordinates would otherwise ask for a picture
        // of gigapixels.
        scale = std::min(scale, (preview_default_side - 2.0 * margin) / std::max(span_x, span_y));
    }
    if (!(scale > 0.0)) {
        throw PreviewError("a preview needs a width of at least " + std::to_string(preview_min_width) +
                                 " pixels, its margins and one of drawing");
    }
    Layout layout;
    layout.min_x = lo_x;
    layout.min_y = lo_y;
    layout.scale = scale;
    layout.width = width > 0 ? width : static_cast<int>(std::ceil(span_x * scale + 2.0 * margin));
    const auto height_at = [&](double s) { return std::ceil(span_y * s + 2.0 * margin + legend_height); };
    const double height = height_at(scale);
    if (!(height <= preview_max_side)) {
        // Only an asked-for width gets here: the default fits any drawing.
        const std::string too_tall = "the preview would be " + std::to_string(layout.width) + " by " +
                                     format_double(height) + " pixels, taller than " +
                                     std::to_string(preview_max_side);
        const std::string fit = "leave out --preview-width to scale it to fit " +
                                std::to_string(preview_default_side) + " pixels";
        const auto scale_at = [&](double w) { return (w - 2.0 * margin) / span_x; };
        double widest = std::floor(2.0 * margin +
                                   (preview_max_side - 2.0 * margin - legend_height) * span_x / span_y);
        while (widest >= preview_min_width && height_at(scale_at(widest)) > preview_max_side) {
            --widest;
        }
        if (widest < preview_min_width) {
            throw PreviewError(too_tall + ", and no width fits: even the narrowest, " +
                               std::to_string(preview_min_width) + ", would give " +
                               format_double(height_at(scale_at(preview_min_width))) + " (the drawing is " +
                               format_double(span_x) + " wide and " + format_double(span_y) + " tall): " + fit);
        }
        throw PreviewError(too_tall + ": ask for a width of at most " + format_double(widest) + ", or " + fit);
    }
    layout.height = static_cast<int>(height);
    return layout;
}

struct LegendEntry {
    Rgb colour;
    const char *text;
};
constexpr LegendEntry legend[] = {{input_colour, "input"},
                                  {result_colour, "repaired"},
                                  {junction_colour, "junction (3+ ends)"},
                                  {dangling_colour, "dangling end"}};

cv::Scalar bgr(Rgb c) {
    return cv::Scalar(c.b, c.g, c.r);
}

// OpenCV draws at sub-pixel positions in fixed point with this many
// fractional bits.
constexpr int shift_bits = 4;

cv::Point fixed_point(Point p) {
    const double unit = 1 << shift_bits;
    return {static_cast<int>(std::lround(p.x * unit)), static_cast<int>(std::lround(p.y * unit))};
}

void write_png(ByteSink &sink, const Layout &layout, const std::vector<Line2d> &input,
               const Line2d *repaired, std::size_t count, const EndpointSummary &ends) {
    cv::Mat image(layout.height, layout.width, CV_8UC3, cv::Scalar(255, 255, 255));
    const auto draw = [&](const Line2d &l, Rgb colour, double thickness) {
        cv::line(image, fixed_point(layout.map(l.x1, l.y1)), fixed_point(layout.map(l.x2, l.y2)),
                 bgr(colour), static_cast<int>(std::lround(thickness)), cv::LINE_AA, shift_bits);
    };
    for (const Line2d &l : input) {
        draw(l, input_colour, input_width);
    }
    for (std::size_t i = 0; i < count; ++i) {
        draw(repaired[i], result_colour, 1.0);
    }
    const int radius = static_cast<int>(marker_radius) << shift_bits;
    for (const Point &p : ends.junctions) {
        cv::circle(image, fixed_point(layout.map(p.x, p.y)), radius, bgr(junction_colour),
                   cv::FILLED, cv::LINE_AA, shift_bits);
    }
    for (const Point &p : ends.dangling) {
        cv::circle(image, fixed_point(layout.map(p.x, p.y)), radius, bgr(dangling_colour), 2,
                   cv::LINE_AA, shift_bits);
    }
    int x = static_cast<int>(margin);
    const int y = layout.height - static_cast<int>(legend_height / 2.0);
    for (const LegendEntry &entry : legend) {
        cv::rectangle(image, cv::Rect(x, y - 5, 14, 10), bgr(entry.colour), cv::FILLED);
        x += 20;
        int baseline = 0;
        const cv::Size size = cv::getTextSize(entry.text, cv::FONT_HERSHEY_SIMPLEX, 0.45, 1, &baseline);
        cv::putText(image, entry.text, cv::Point(x, y + size.height / 2), cv::FONT_HERSHEY_SIMPLEX,
                    0.45, bgr(text_colour), 1, cv::LINE_AA);
        x += size.width + 18;
    }
    std::vector<unsigned char> png;
    if (!cv::imencode(".png", image, png)) {
        throw PreviewError("the PNG encoder failed");
    }
    sink.put(std::string_view(reinterpret_cast<const char *>(png.data()), png.size()));
}

std::string css(Rgb c) {
    return "rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

void write_svg(ByteSink &sink, const Layout &layout, const std::vector<Line2d> &input,
               const Line2d *repaired, std::size_t count, const EndpointSummary &ends) {
    std::ostringstream out;
    const auto line = [&](const Line2d &l) {
        const Point a = layout.map(l.x1, l.y1);
        const Point b = layout.map(l.x2, l.y2);
        out << "<line x1=\"" << format_double(a.x) << "\" y1=\"" << format_double(a.y) << "\" x2=\""
            << format_double(b.x) << "\" y2=\"" << format_double(b.y) << "\"/>\n";
    };
    const auto circle = [&](const Point &p) {
        const Point c = layout.map(p.x, p.y);
        out << "<circle cx=\"" << format_double(c.x) << "\" cy=\"" << format_double(c.y)
            << "\" r=\"" << marker_radius << "\"/>\n";
    };
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << layout.width << "\" height=\""
        << layout.height << "\" viewBox=\"0 0 " << layout.width << ' ' << layout.height << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out << "<g stroke=\"" << css(input_colour) << "\" stroke-width=\"" << input_width
        << "\" stroke-linecap=\"round\">\n";
    for (const Line2d &l : input) {
        line(l);
    }
    out << "</g>\n<g stroke=\"" << css(result_colour) << "\" stroke-width=\"" << result_width
        << "\" stroke-linecap=\"round\">\n";
    for (std::size_t i = 0; i < count; ++i) {
        line(repaired[i]);
    }
    out << "</g>\n<g fill=\"" << css(junction_colour) << "\">\n";
    for (const Point &p : ends.junctions) {
        circle(p);
    }
    out << "</g>\n<g fill=\"none\" stroke=\"" << css(dangling_colour) << "\" stroke-width=\"2\">\n";
    for (const Point &p : ends.dangling) {
        circle(p);
    }
    out << "</g>\n<g font-family=\"sans-serif\" font-size=\"13\" fill=\"" << css(text_colour)
        << "\">\n";
    double x = margin;
    const double y = layout.height - legend_height / 2.0;
    for (const LegendEntry &entry : legend) {
        out << "<rect x=\"" << x << "\" y=\"" << y - 5 << "\" width=\"14\" height=\"10\" fill=\""
            << css(entry.colour) << "\"/><text x=\"" << x + 20 << "\" y=\"" << y + 5 << "\">"
            << entry.text << "</text>\n";
        x += 20.0 + 8.0 * static_cast<double>(std::char_traits<char>::length(entry.text)) + 18.0;
    }
    out << "</g>\n</svg>\n";
    sink.put(out.str());
}

}  // namespace

EndpointSummary summarise_endpoints(const Line2d *lines, std::size_t count) {
    std::map<std::pair<double, double>, int> degree;
    for (std::size_t i = 0; i < count; ++i) {
        ++degree[{lines[i].x1, lines[i].y1}];
        ++degree[{lines[i].x2, lines[i].y2}];
    }
    EndpointSummary summary;
    for (const auto &[point, ends] : degree) {
        if (ends >= 3) {
            summary.junctions.push_back({point.first, point.second});
        } else if (ends == 1) {
            summary.dangling.push_back({point.first, point.second});
        }
    }
    return summary;
}

void write_preview(ByteSink &out, PreviewKind kind, const std::vector<Line2d> &input,
                   const Line2d *repaired, std::size_t repaired_count, int width) {
    const Layout layout = make_layout(input, repaired, repaired_count, width);
    const EndpointSummary ends = summarise_endpoints(repaired, repaired_count);
    if (kind == PreviewKind::png) {
        write_png(out, layout, input, repaired, repaired_count, ends);
    } else {
        write_svg(out, layout, input, repaired, repaired_count, ends);
    }
}

}  // namespace linerepair_cli
