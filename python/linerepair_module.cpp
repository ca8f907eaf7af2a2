// The extension module linerepair._linerepair: one call of the library on
// records that the package's Python layer has already checked and copied
// into a C-ordered (N, 4) float64 array, made with the GIL released.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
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

// What the progress callback needs. It runs on the calling thread while
// the GIL is released.
struct CallState {
    const CancelFlag *cancel = nullptr;
    bool main_thread = false;
    PyObject *error_type = nullptr;  // the exception a signal handler raised
    PyObject *error_value = nullptr;
    PyObject *error_traceback = nullptr;
};

// Python runs signal handlers only in the main thread, so only there is the
// GIL taken, briefly, about every 50 ms of work: Ctrl-C then ends the call
// within about 100 ms with the handler's exception, KeyboardInterrupt.
int on_progress(double, void *user) noexcept {
    auto *state = static_cast<CallState *>(user);
    if (state->cancel != nullptr && state->cancel->is_set()) {
        return 1;
    }
    if (!state->main_thread) {
        return 0;
    }
    const PyGILState_STATE gil = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised) {
        PyErr_Fetch(&state->error_type, &state->error_value, &state->error_traceback);
    }
    PyGILState_Release(gil);
    return raised ? 1 : 0;
}

bool on_main_thread() {
    const py::object main = py::module_::import("threading").attr("main_thread")();
    return main.attr("ident").cast<unsigned long>() == PyThread_get_thread_ident();
}

[[noreturn]] void raise_status(linerepair_status status, const char *message, CallState &state) {
    PyObject *type = PyExc_RuntimeError;  // LINEREPAIR_INTERNAL_ERROR
    switch (status) {
    case LINEREPAIR_INVALID_ARGUMENT:
        type = PyExc_ValueError;
        break;
    // Both mean "a number too large for the 32-bit drawing", which Python
    // spells OverflowError, whichever field or spread crossed the limit.
    case LINEREPAIR_OUT_OF_RANGE:
    case LINEREPAIR_TOO_LARGE:
        type = PyExc_OverflowError;
        break;
    case LINEREPAIR_OUT_OF_MEMORY:
        type = PyExc_MemoryError;
        break;
    case LINEREPAIR_IMAGE_ERROR:
        type = PyExc_OSError;
        break;
    case LINEREPAIR_CANCELLED:
        if (state.error_type != nullptr) {
            PyErr_Restore(state.error_type, state.error_value, state.error_traceback);
            throw py::error_already_set();
        }
        type = PyExc_KeyboardInterrupt;
        break;
    default:
        break;
    }
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

struct ResultGuard {
    linerepair_result result{};
    ~ResultGuard() { linerepair_result_free(&result); }
};

py::tuple repair(const Records &lines, double threshold, const std::optional<py::bytes> &debug_image,
                 std::int32_t max_passes, bool drop_points, bool want_sources, bool topology_only,
                 std::int32_t threads,
                 const CancelFlag *cancel) {
    if (lines.ndim() != 2 || lines.shape(1) != 4) {
        throw py::value_error("records must have shape (N, 4)");
    }
    if (lines.shape(0) > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "more segments than one call can take");
        throw py::error_already_set();
    }
    std::string path;
    if (debug_image) {
        path = *debug_image;
    }
    CallState state;
    state.cancel = cancel;
    state.main_thread = on_main_thread();
    linerepair_options options;
    linerepair_options_init(&options);
    options.distance_threshold = threshold;
    options.max_passes = max_passes;
    options.debug_image_path = debug_image ? path.c_str() : nullptr;
    options.want_sources = want_sources ? 1 : 0;
    options.drop_points = drop_points ? 1 : 0;
    options.topology_only = topology_only ? 1 : 0;
    options.threads = threads;
    options.progress = on_progress;
    options.progress_user = &state;

    ResultGuard guard;
    linerepair_status status = LINEREPAIR_OK;
    {
        py::gil_scoped_release unlocked;
        status = linerepair_repair(reinterpret_cast<const Line2d *>(lines.data()),
                                   static_cast<std::int32_t>(lines.shape(0)), &options, &guard.result);
    }
    if (status != LINEREPAIR_OK) {
        raise_status(status, guard.result.message, state);
    }
    const linerepair_result &r = guard.result;
    const auto count = static_cast<std::size_t>(r.count);
    py::array_t<double> out({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(4)});
    if (count > 0) {
        std::memcpy(out.mutable_data(), r.lines, count * sizeof(Line2d));
    }
    py::object sources = py::none();
    if (want_sources) {
        py::array_t<std::int32_t> s(static_cast<py::ssize_t>(count));
        if (count > 0) {
            std::memcpy(s.mutable_data(), r.sources, count * sizeof(std::int32_t));
        }
        sources = s;
    }
    return py::make_tuple(out, sources, r.passes, r.converged != 0, r.hidden, r.added);
}

}  // namespace

PYBIND11_MODULE(_linerepair, m) {
    static_assert(sizeof(Line2d) == 4 * sizeof(double), "Line2d is four packed doubles");
    m.doc() = "The library call behind linerepair.repair; use the linerepair package instead.";
    // The library loaded at run time, which may be another build than the
    // header this module was compiled with.
    m.attr("__version__") = linerepair_version();
    m.attr("LIBRARY_MAX_PASSES") = LINEREPAIR_MAX_PASSES;

    py::class_<CancelFlag>(m, "CancelFlag")
        .def(py::init<>())
        .def("set", &CancelFlag::set)
        .def("is_set", &CancelFlag::is_set);

    m.def("repair", &repair, py::arg("lines"), py::arg("threshold"), py::arg("debug_image"),
          py::arg("max_passes"), py::arg("drop_points"), py::arg("want_sources"),
          py::arg("topology_only"), py::arg("threads"), py::arg("cancel").none(true));
}
