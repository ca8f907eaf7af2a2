"""Repairs sets of 2D line segments: repair() for one drawing, repair_many()
for many, on a thread pool or a dask cluster, repair_frame() for a
GeoPandas frame of lines. This layer turns what callers
pass into the float64 records of the library; the extension module
_linerepair makes the call with the GIL released."""
import concurrent.futures
import numbers
import operator
import os
from dataclasses import dataclass

import numpy as np

from . import _frames, _linerepair
from ._linerepair import __version__

__all__ = ["RepairResult", "repair", "repair_frame", "repair_many", "report", "__version__"]

_INT32_MIN = -(2**31)
_INT32_MAX = 2**31 - 1
_NUMERIC_KINDS = "biuf"
_OPTIONS = ("debug_image", "max_passes", "drop_points", "return_info", "dtype", "topology_only",
            "threads")


@dataclass(frozen=True)
class RepairResult:
    """What repair(..., return_info=True) returns."""

    lines: np.ndarray
    sources: np.ndarray
    passes: int
    converged: bool
    hidden: int
    added: int


def _segments(lines):
    """The records as a C-ordered (N, 4) float64 array, and the caller's row
    of each record when masked rows were left out (else None)."""
    if lines is None:
        raise TypeError("lines must be an array-like of segments, not None")
    mask = None
    if isinstance(lines, np.ma.MaskedArray):
        mask = np.ma.getmaskarray(lines)
        lines = np.ma.getdata(lines)
    try:
        array = np.asarray(lines)
    except ValueError as error:  # numpy's word for rows of different lengths
        raise ValueError(f"lines must have shape (N, 4) or (N, 1, 4): {error}") from None
    if array.ndim == 0:
        raise TypeError(f"lines must be an array-like of segments, not {type(lines).__name__}")
    if array.dtype.kind not in _NUMERIC_KINDS:
        raise TypeError(f"lines must hold real numbers, not {array.dtype} values")
    empty = array.ndim == 1 and array.size == 0  # [] or ()
    plain = array.ndim == 2 and array.shape[1] == 4
    detector = array.ndim == 3 and array.shape[1:] == (1, 4)
    if not (empty or plain or detector):
        raise ValueError(f"lines must have shape (N, 4) or (N, 1, 4), not {array.shape}")
    array = array.reshape(-1, 4)
    kept = None
    if mask is not None and mask.any():
        # A segment with one masked coordinate has no known place: the
        # whole row goes, as numpy.ma.compress_rows does.
        kept = np.flatnonzero(~mask.reshape(-1, 4).any(axis=1))
        array = array[kept]
    # Always a private copy: other threads may change the caller's array
    # while the library reads it without the GIL.
    return np.array(array, dtype=np.float64, order="C", copy=True), kept


def _debug_path(debug_image):
    if debug_image is None:
        return None
    path = os.fsencode(debug_image)
    if b"\0" in path:
        raise ValueError("debug_image contains an embedded null byte")
    return path


def _thread_count(threads):
    count = operator.index(threads)
    if count < 0:
        raise ValueError(f"threads must be 1 (the calling thread), 0 (one per core) or more, not {count}")
    # Beyond 32 bits a count means as much as the largest one.
    return min(count, _INT32_MAX)


def _pass_bound(max_passes):
    if max_passes is None:
        return _linerepair.LIBRARY_MAX_PASSES
    # Beyond 32 bits a bound means the same as the largest one; below 1 the
    # library runs one pass.
    return min(max(operator.index(max_passes), _INT32_MIN), _INT32_MAX)


class _Job:
    """One drawing's checked arguments: native_args goes to _run (here or on
    a dask worker), finish() turns its raw result into what the caller asked for."""

    def __init__(self, lines, threshold, debug_image, max_passes, drop_points, return_info, dtype,
                 topology_only=False, threads=1):
        if not isinstance(threshold, numbers.Real):
            raise TypeError(f"threshold must be a real number, not {type(threshold).__name__}")
        self.dtype = np.dtype(dtype)
        if self.dtype not in (np.float64, np.float32):
            raise ValueError(f"dtype must be float64 or float32, not {self.dtype}")
        array, self.kept = _segments(lines)
        self.return_info = bool(return_info)
        self.native_args = (array, float(threshold), _debug_path(debug_image),
                            _pass_bound(max_passes), bool(drop_points), self.return_info,
                            bool(topology_only), _thread_count(threads))

    def finish(self, raw):
        lines, sources, passes, converged, hidden, added = raw
        if self.dtype != np.float64:
            # topology_only takes coordinates beyond float32's range, which
            # the cast would quietly turn into infinities.
            with np.errstate(over="ignore"):
                narrow = lines.astype(self.dtype)
            overflow = np.argwhere(np.isinf(narrow.reshape(-1, 4)) & np.isfinite(lines.reshape(-1, 4)))
            if len(overflow):
                row, field = overflow[0]
                raise OverflowError(f"result row {row} {('x1', 'y1', 'x2', 'y2')[field]} = "
                                    f"{lines.reshape(-1, 4)[row, field]!r} does not fit float32; "
                                    "ask for dtype=np.float64")
            lines = narrow
        if not self.return_info:
            return lines
        sources = sources.astype(np.intp)
        if self.kept is not None:
            sources = self.kept[sources]
        return RepairResult(lines, sources, passes, bool(converged), hidden, added)


def _run(native_args, cancel=None):
    return _linerepair.repair(*native_args, cancel)


def repair(lines, threshold=3.0, *, debug_image=None, max_passes=None, drop_points=False,
           return_info=False, dtype=np.float64, topology_only=False, threads=1):
    """Repairs line segments and returns an (M, 4) array of x1, y1, x2, y2 rows.

    lines: an (N, 4) array, OpenCV's (N, 1, 4) detector output, or a sequence
        of 4-tuples, of any real dtype. In a masked array, rows with a
        masked coordinate are left out; sources still count the caller's rows.
    threshold: snapping and attachment distance in pixels; NaN disables both.
    debug_image: a path (str, bytes or os.PathLike); the index-colour drawing
        is written there, the format chosen by the extension.
    max_passes: bound on the repair passes; None is the library's bound.
    drop_points: leave out records whose two ends are equal.
    return_info: return a RepairResult (lines, sources, passes, converged,
        hidden, added) instead of the array.
    dtype: float64 (the library's exact doubles) or float32, which OpenCV's
        drawing functions take (OverflowError when a topology_only result
        lies beyond float32's range).
    topology_only: skip the drawing and trimming and run the endpoint
        passes on the records as given, for clean vector input; 0 and
        magnitudes from 2^-450 to 2^510 are taken. No debug_image then.
    threads: threads the drawing, the trimming and the passes' endpoint
        sorts may use, the calling one among them: 1 the calling thread
        only, 0 one per core. Any count
        gives the same result, bit for bit.

    Raises TypeError for input that is not an array of real numbers,
    ValueError for a wrong shape, a NaN or infinite coordinate or a NUL in the
    path, OverflowError for numbers beyond the library's 32-bit drawing (with
    topology_only, for nonzero magnitudes outside 2^-450 to 2^510),
    MemoryError, OSError when the debug image could not be written, and
    KeyboardInterrupt on Ctrl-C. Library messages name the record and field.
    The GIL is released while the library works.
    """
    job = _Job(lines, threshold, debug_image, max_passes, drop_points, return_info, dtype, topology_only,
               threads)
    return job.finish(_run(job.native_args))


def repair_frame(frame, threshold=3.0, *, debug_image=None, max_passes=None, drop_points=False,
                 topology_only=False, threads=1):
    """Repairs a GeoPandas GeoDataFrame of line geometries and returns a
    GeoDataFrame of two-point LineStrings, one per repaired segment, each
    with the columns and index label of the row it came from, in the frame's
    CRS.

    A LineString of n points is n - 1 segments, a MultiLineString each of
    its lines; rows without geometry give none; Z values are ignored. Other
    geometry types raise TypeError naming the row. The other arguments are
    those of repair(); clean vector layers want topology_only=True.
    GeoPandas is needed (ImportError naming it otherwise).
    """
    _frames.require_geopandas("repair_frame()")
    if not _frames.is_frame(frame):
        raise TypeError(f"repair_frame() takes a GeoDataFrame, not {type(frame).__name__}")
    lines, rows = _frames.segments_of(frame)
    result = repair(lines, threshold, debug_image=debug_image, max_passes=max_passes,
                    drop_points=drop_points, return_info=True, topology_only=topology_only,
                    threads=threads)
    return _frames.frame_of(frame, result.lines, result.sources, rows)


def _add_note(error, index):
    if hasattr(error, "add_note"):  # Python 3.11 and later
        error.add_note(f"while repairing inputs[{index}]")


def _on_threads(jobs, workers):
    if workers == 1 or len(jobs) <= 1:
        raw = []
        for index, job in enumerate(jobs):
            try:
                raw.append(_run(job.native_args))
            except Exception as error:
                _add_note(error, index)
                raise
        return raw
    # Set on the way out so that calls still running stop within about
    # 100 ms of work, whether a drawing failed or Ctrl-C reached this thread.
    cancel = _linerepair.CancelFlag()
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(_run, job.native_args, cancel) for job in jobs]
        try:
            concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_EXCEPTION)
            for index, future in enumerate(futures):
                if future.done() and future.exception() is not None:
                    error = future.exception()
                    _add_note(error, index)
                    raise error
            return [future.result() for future in futures]
        finally:
            cancel.set()
            for future in futures:
                future.cancel()


def _on_cluster(jobs, client):
    # pure=False: keys need not hash every drawing, and the same drawing
    # twice is simply repaired twice.
    futures = client.map(_run, [job.native_args for job in jobs], pure=False)
    try:
        return client.gather(futures)
    except Exception as error:
        failed = [index for index, future in enumerate(futures) if future.status == "error"]
        if failed:
            _add_note(error, failed[0])
        raise
    finally:
        client.cancel(futures)


def repair_many(inputs, threshold=3.0, *, workers=None, client=None, **options):
    """Repairs many drawings and returns their results in input order, each
    equal to what repair(drawing, threshold, **options) returns.

    workers: threads of the local pool; None is one per processor, 1 repairs
        in the calling thread.
    client: a dask.distributed.Client; the drawings are then repaired on its
        cluster, whose workers must be able to import linerepair.
    options: those of repair(); debug_image, if given, is a sequence with one
        path (or None) per input.

    A GeoDataFrame among the inputs is repaired as repair_frame() does and
    comes back as a GeoDataFrame, whatever return_info says.

    The first failure, in input order among those seen, is raised, noted
    with the input's index, and the remaining calls are cancelled.
    """
    unknown = sorted(set(options) - set(_OPTIONS))
    if unknown:
        raise TypeError(f"repair_many() got an unexpected keyword argument {unknown[0]!r}")
    inputs = list(inputs)
    debug_images = options.pop("debug_image", None)
    if debug_images is None:
        debug_images = [None] * len(inputs)
    elif isinstance(debug_images, (str, bytes, os.PathLike)):
        raise TypeError("repair_many() takes one debug_image per input, as a sequence")
    else:
        debug_images = list(debug_images)
        if len(debug_images) != len(inputs):
            raise ValueError(f"{len(debug_images)} debug images for {len(inputs)} inputs")
    if client is not None and workers is not None:
        raise ValueError("repair_many() takes workers or client, not both")
    if workers is None:
        workers = os.cpu_count() or 1
    elif operator.index(workers) < 1:
        raise ValueError(f"workers must be 1 or more, not {workers}")

    jobs = []
    frames = [None] * len(inputs)  # (frame, its row of each record) for the frames
    for index, (lines, path) in enumerate(zip(inputs, debug_images)):
        try:
            return_info, dtype = options.get("return_info", False), options.get("dtype", np.float64)
            if _frames.is_frame(lines):
                segments, rows = _frames.segments_of(lines)
                frames[index] = (lines, rows)
                lines, return_info, dtype = segments, True, np.float64
            jobs.append(_Job(lines, threshold, path,
                             options.get("max_passes"), options.get("drop_points", False),
                             return_info, dtype,
                             options.get("topology_only", False), options.get("threads", 1)))
        except Exception as error:
            _add_note(error, index)
            raise
    raw = _on_cluster(jobs, client) if client is not None else _on_threads(jobs, operator.index(workers))
    results = [job.finish(r) for job, r in zip(jobs, raw)]
    for index, frame in enumerate(frames):
        if frame is not None:
            results[index] = _frames.frame_of(frame[0], results[index].lines, results[index].sources, frame[1])
    return results


def report(lines, result_or_info, path, *, threshold=3.0, name=None, milliseconds=None, drop_points=False,
           topology_only=False):
    """Writes the HTML report of a repair to path: one self-contained page
    (nothing fetched) that shows the input and the result on a canvas to pan
    and zoom, marks hidden records, trimmed ends, ends moved by clustering or
    attached to a target, splits, junctions and dangling ends, and shows the
    source and exact coordinates of every segment under the pointer. The
    same page as the command-line tool's --report.

    lines: the input, as repair() takes it (masked rows are refused: the
        page draws every row).
    result_or_info: the RepairResult of repair(lines, threshold,
        return_info=True), or the plain float64 result array, in which case
        the repair runs again for the sources and must give the same bits.
    threshold, drop_points, topology_only: as given to repair(); the
        threshold is shown, and they are used when the repair runs again.
        With topology_only every record is shown kept as given, with no
        visibility pass (which would mark records hidden that were not, and
        refuse coordinates beyond its 32-bit drawing).
    name: the page's title (default: the file name of path).
    milliseconds: the time the repair took, shown when given.

    Raises ValueError when the result does not belong to these lines, and
    what repair() raises for the lines.
    """
    from . import _report  # pylint: disable=import-outside-toplevel

    array, kept = _segments(lines)
    if kept is not None:
        raise ValueError("report() draws every row: lines must not have masked rows")
    if not isinstance(threshold, numbers.Real):
        raise TypeError(f"threshold must be a real number, not {type(threshold).__name__}")
    if isinstance(result_or_info, RepairResult):
        info = result_or_info
        if info.lines.dtype != np.float64:
            raise ValueError("report() needs the exact float64 result; repair with dtype=np.float64")
    else:
        result = np.asarray(result_or_info)
        info = repair(array, threshold, return_info=True, drop_points=drop_points,
                      topology_only=topology_only)
        if result.shape != info.lines.shape or result.dtype != np.float64 or \
                result.tobytes() != info.lines.tobytes():
            raise ValueError("result_or_info is not the float64 repair of these lines at this threshold; "
                             "pass the RepairResult of repair(lines, threshold, return_info=True)")
    out = np.ascontiguousarray(info.lines, dtype=np.float64).reshape(-1, 4)
    sources = np.asarray(info.sources, dtype=np.int64)
    if sources.shape != (len(out),) or (len(sources) and (sources.min() < 0 or sources.max() >= len(array))):
        raise ValueError(f"the result's sources must be {len(out)} row numbers of the {len(array)} lines")
    if milliseconds is not None and not np.isfinite(float(milliseconds)):
        raise ValueError(f"milliseconds must be a finite time, not {float(milliseconds)!r}")
    if topology_only:
        kept_lines, kept_sources = array, np.arange(len(array), dtype=np.int64)
    else:
        visible = repair(array, float("nan"), return_info=True)
        kept_lines, kept_sources = visible.lines, np.asarray(visible.sources, dtype=np.int64)
    meta = {
        "name": os.fsdecode(os.path.basename(os.fspath(path))) if name is None else str(name),
        "threshold": float(threshold) if np.isfinite(threshold) else str(float(threshold)),
        "milliseconds": None if milliseconds is None else float(milliseconds),
        "passes": int(info.passes), "converged": bool(info.converged),
        "hidden": int(info.hidden), "added": int(info.added), "drop_points": bool(drop_points),
        "version": __version__,
    }
    _report.write(path, array, kept_lines, kept_sources, out, sources, meta)
