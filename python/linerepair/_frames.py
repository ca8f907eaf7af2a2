"""GeoPandas frames for repair_frame() and repair_many(): a frame of line
geometries becomes the records the library takes, split as the tool splits
GeoJSON (a LineString of n points gives n - 1 records, a MultiLineString
each of its lines), and the repaired records come back as a frame of
two-point LineStrings with their source rows' columns and the frame's CRS.
GeoPandas is imported only when a frame is asked for."""
import numpy as np


def is_frame(value):
    """Whether value is a GeoDataFrame, without importing GeoPandas."""
    return any(c.__name__ == "GeoDataFrame" and c.__module__.split(".")[0] == "geopandas"
               for c in type(value).__mro__)


def require_geopandas(caller):
    try:
        import geopandas  # type: ignore[import]  # noqa: F401  (only its presence is checked)
        import shapely.geometry  # type: ignore[import]  # noqa: F401
    except ImportError as error:
        raise ImportError(f"{caller} needs GeoPandas, which is not installed "
                          "(Debian: apt install python3-geopandas; pip: pip install geopandas)") from error


def _describe(kind):
    return "an " + kind if kind[0] in "AEIOU" else "a " + kind


def segments_of(frame):
    """(records as an (N, 4) float64 array, the frame's row position of each
    record). Rows without geometry give none; other geometry types than
    LineString and MultiLineString are refused by row label and type.
    Z values are ignored: the repair is planar."""
    require_geopandas("repair_frame()")
    segments, rows = [], []
    for position, (label, geometry) in enumerate(zip(frame.index, frame.geometry)):
        if geometry is None or geometry.is_empty:
            continue
        if geometry.geom_type == "LineString":
            parts = [geometry]
        elif geometry.geom_type == "MultiLineString":
            parts = list(geometry.geoms)
        else:
            raise TypeError(f"row {label!r}: {_describe(geometry.geom_type)}, "
                            "not a LineString or MultiLineString")
        for part in parts:
            coords = np.asarray(part.coords, dtype=np.float64)[:, :2]
            if len(coords) < 2:
                raise ValueError(f"row {label!r}: a line needs at least 2 points, this one has {len(coords)}")
            segments.append(np.hstack([coords[:-1], coords[1:]]))
            rows.append(np.full(len(coords) - 1, position, dtype=np.intp))
    if not segments:
        return np.empty((0, 4), dtype=np.float64), np.empty(0, dtype=np.intp)
    return np.ascontiguousarray(np.vstack(segments)), np.concatenate(rows)


def frame_of(frame, lines, sources, rows):
    """The repaired records as a frame: row j has the columns (and index
    label) of the source row of record sources[j], a two-point LineString
    and the frame's CRS."""
    import geopandas  # type: ignore[import]
    from shapely.geometry import LineString  # type: ignore[import]

    taken = frame.iloc[rows[sources]] if len(lines) else frame.iloc[[]]
    columns = taken.drop(columns=frame.geometry.name)
    geometry = [LineString([(l[0], l[1]), (l[2], l[3])]) for l in np.asarray(lines, dtype=np.float64)]
    result = geopandas.GeoDataFrame(columns, geometry=geopandas.GeoSeries(geometry, index=columns.index),
                                    crs=frame.crs)
    if frame.geometry.name != result.geometry.name:
        result = result.rename_geometry(frame.geometry.name)
    return result
