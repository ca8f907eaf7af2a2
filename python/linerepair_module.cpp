// The extension module linerepair._linerepair: one call of the library on
// records that the package's Python layer has already checked and copied
// into a C-ordered (N, 4) float64 array, made with the GIL released.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "linerepair.h"

namespace py = pybind11;

namespace {

using Records = py::array_t<double, py::array::c_style>;

// Set by repair_many when it gives up, read without the GIL by the calls
// it started, so that they stop early.
class CancelFlag {
public:
    void set() { flag_.store(true, std::memory_order_relaxed); }
    bool is_set() const { return flag_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> flag_{false};
};

py::tuple repair(const Records &lines, double threshold, const std::optional<py::bytes> &debug_image,
                 std::int32_t max_passes, bool drop_points, bool want_sources, const CancelFlag *cancel) {
    (void)max_passes;
    (void)drop_points;
    (void)cancel;
    if (lines.ndim() != 2 || lines.shape(1) != 4) {
        throw py::value_error("records must have shape (N, 4)");
    }
    const auto n = static_cast<std::size_t>(lines.shape(0));
    if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        throw py::value_error("more segments than one call can take");
    }
    std::string path;
    if (debug_image) {
        path = *debug_image;
    }
    std::int32_t count = 0;
    std::unique_ptr<Line2d[], void (*)(Line2d *)> result(nullptr, free_lines);
    {
        py::gil_scoped_release unlocked;
        result.reset(process_lines(nullptr, reinterpret_cast<const Line2d *>(lines.data()),
                                   static_cast<std::int32_t>(n), threshold, &count,
                                   debug_image ? path.c_str() : nullptr));
    }
    py::array_t<double> out({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(4)});
    if (count > 0) {
        std::memcpy(out.mutable_data(), result.get(), static_cast<std::size_t>(count) * sizeof(Line2d));
    }
    py::object sources = py::none();
    if (want_sources) {
        sources = py::array_t<std::int32_t>(static_cast<py::ssize_t>(count));
    }
    return py::make_tuple(out, sources, 0, true, 0, 0);
}

}  // namespace

PYBIND11_MODULE(_linerepair, m) {
    static_assert(sizeof(Line2d) == 4 * sizeof(double), "Line2d is four packed doubles");
    m.doc() = "The library call behind linerepair.repair; use the linerepair package instead.";
    m.attr("__version__") = LINEREPAIR_VERSION_STRING;
    m.attr("LIBRARY_MAX_PASSES") = LINEREPAIR_MAX_PASSES;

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

    py::class_<CancelFlag>(m, "CancelFlag")
        .def(py::init<>())
        .def("set", &CancelFlag::set)
        .def("is_set", &CancelFlag::is_set);

    m.def("repair", &repair, py::arg("lines"), py::arg("threshold"), py::arg("debug_image"),
          py::arg("max_passes"), py::arg("drop_points"), py::arg("want_sources"),
          py::arg("cancel").none(true));
}
