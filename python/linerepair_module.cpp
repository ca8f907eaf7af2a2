// The Python module linerepair: repair() takes segments as NumPy arrays
// (N x 4, or OpenCV's N x 1 x 4 detector output) or sequences of 4-tuples,
// calls process_lines with the GIL released and returns an (M, 4) float64
// array. Library exceptions become ValueError, OverflowError, MemoryError.
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "linerepair.h"

namespace py = pybind11;

namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::string shape_text(const DoubleArray &a) {
    std::string text = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) {
        text += (d == 0 ? "" : ", ") + std::to_string(a.shape(d));
    }
    return text + (a.ndim() == 1 ? ",)" : ")");
}

std::string path_text(const py::object &path) {
    const py::object fspath = py::module_::import("os").attr("fspath")(path);
    if (py::isinstance<py::bytes>(fspath)) {
        return fspath.cast<std::string>();
    }
    return fspath.cast<py::str>().cast<std::string>();
}

py::array_t<double> repair(const py::object &lines, double threshold, const py::object &debug_image) {
    const DoubleArray array = DoubleArray(lines);
    const bool empty = array.ndim() == 1 && array.size() == 0;  // [] or ()
    const bool plain = array.ndim() == 2 && array.shape(1) == 4;
    const bool detector = array.ndim() == 3 && array.shape(1) == 1 && array.shape(2) == 4;
    if (!empty && !plain && !detector) {
        throw py::value_error("lines must have shape (N, 4) or (N, 1, 4), not " + shape_text(array));
    }
    const auto n = static_cast<std::size_t>(array.size() / 4);
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        PyErr_SetString(PyExc_OverflowError, "more segments than one call can take");
        throw py::error_already_set();
    }
    std::string path;
    const bool has_path = !debug_image.is_none();
    if (has_path) {
        path = path_text(debug_image);
    }

    // A private copy: other Python threads may change the caller's array
    // while the GIL is released.
    std::vector<Line2d> input(n);
    if (n > 0) {
        std::memcpy(input.data(), array.data(), n * sizeof(Line2d));
    }
    std::int32_t count = 0;
    std::unique_ptr<Line2d[], void (*)(Line2d *)> result(nullptr, free_lines);
    {
        py::gil_scoped_release unlocked;
        result.reset(process_lines(nullptr, input.data(), static_cast<std::int32_t>(n), threshold,
                                   &count, has_path ? path.c_str() : nullptr));
    }
    py::array_t<double> out({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(4)});
    if (count > 0) {
        std::memcpy(out.mutable_data(), result.get(), static_cast<std::size_t>(count) * sizeof(Line2d));
    }
    return out;
}

}  // namespace

PYBIND11_MODULE(linerepair, m) {
    static_assert(sizeof(Line2d) == 4 * sizeof(double), "Line2d is four packed doubles");
    m.doc() = "Repairs sets of 2D line segments (trim hidden parts, snap endpoints, attach ends).";
    m.attr("__version__") = LINEREPAIR_VERSION_STRING;

    // Both refusals mean "a number too large for the 32-bit drawing", which
    // Python spells OverflowError; invalid_argument (NaN, inf) is a bad value.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const std::invalid_argument &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const std::out_of_range &e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        } catch (const std::length_error &e) {
            PyErr_SetString(PyExc_OverflowError, e.what());
        }
    });

    m.def("repair", &repair, py::arg("lines"), py::arg("threshold"),
          py::arg("debug_image") = py::none(),
          R"doc(repair(lines, threshold, debug_image=None) -> numpy.ndarray

Repairs line segments and returns them as an (M, 4) float64 array of
x1, y1, x2, y2 rows.

lines: an (N, 4) array, OpenCV's (N, 1, 4) detector output, or a sequence of
    4-tuples; any numeric dtype (converted to float64).
threshold: snapping and attachment distance in pixels (NaN disables both).
debug_image: optional path; the index-colour drawing is written there, the
    format chosen by the extension.

Raises ValueError for a NaN or infinite coordinate or a wrong shape,
OverflowError for a coordinate or drawing beyond the 32-bit range, and
MemoryError when memory runs out; the message names the record and field.
The GIL is released while the library works.)doc");
}
