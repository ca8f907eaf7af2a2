"""Tests of repair_frame() and of frames in repair_many(): the records a
frame of lines gives, the columns, index labels and CRS the repaired frame
keeps, the same bits as repair() and as the command-line tool through a
GeoPackage, refused geometry types, and the error without GeoPandas."""
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import geopandas as gpd  # optional for the package, installed for its tests by scripts/install-deps.sh
from shapely.geometry import LineString, MultiLineString, Point

import linerepair

DATA = Path(os.environ["LINEREPAIR_DATA_DIR"])
PLAN = DATA / "raster_floorplan_house_lsd.lines"


def strokes(n):
    return np.fromfile(PLAN, dtype="<f8").reshape(-1, 4)[:n]


@pytest.fixture
def roads():
    """Walls of the floor plan as a frame with columns and a CRS: mostly
    single strokes, a polyline of three points, a MultiLineString, a row
    without geometry, a 3D line and an index that is not 0..n-1."""
    geometries = [LineString([s[:2], s[2:]]) for s in strokes(300)]
    geometries[5] = LineString([(10, 10), (60, 10), (60, 70)])
    geometries[9] = MultiLineString([[(100, 0), (100, 50)], [(120, 0), (120, 50)]])
    geometries[11] = None
    geometries[12] = LineString([(200, 5, 7.5), (260, 5, 7.5)])
    n = len(geometries)
    return gpd.GeoDataFrame({"name": [f"wall {i}" for i in range(n)], "kind": np.arange(n) % 5,
                             "width": 0.25 * (np.arange(n) % 7)},
                            geometry=geometries, index=[f"w{i}" for i in range(n)], crs="EPSG:25832")


def segments_of(frame):
    """What the frame means as records, written out plainly."""
    out, rows = [], []
    for position, g in enumerate(frame.geometry):
        if g is None:
            continue
        for part in (g.geoms if g.geom_type == "MultiLineString" else [g]):
            c = [p[:2] for p in part.coords]
            out += [c[k] + c[k + 1] for k in range(len(c) - 1)]
            rows += [position] * (len(c) - 1)
    return np.array(out, dtype=np.float64), np.array(rows)


def coords(frame):
    return np.array([list(g.coords[0]) + list(g.coords[1]) for g in frame.geometry], dtype=np.float64).reshape(-1, 4)


def test_a_repaired_frame_has_the_records_of_repair_and_its_source_rows(roads):
    out = linerepair.repair_frame(roads, 3.0)
    lines, rows = segments_of(roads)
    expected = linerepair.repair(lines, 3.0, return_info=True)
    assert coords(out).tobytes() == expected.lines.tobytes()
    assert all(len(g.coords) == 2 and g.geom_type == "LineString" for g in out.geometry)
    source_rows = roads.iloc[rows[expected.sources]]
    assert list(out.index) == list(source_rows.index)
    assert out.drop(columns="geometry").equals(source_rows.drop(columns="geometry"))
    assert out.crs == roads.crs
    assert list(out.columns) == list(roads.columns)
    assert out["kind"].dtype == roads["kind"].dtype


def test_a_frame_gives_the_tools_result_through_a_geopackage(tmp_path, roads):
    cli = os.environ.get("LINEREPAIR_CLI")
    if cli is None:
        pytest.skip("built without the command-line tool")
    source, target = tmp_path / "roads.gpkg", tmp_path / "repaired.gpkg"
    roads.drop(index="w11").to_file(source, driver="GPKG")
    subprocess.run([cli, source, "-o", target], check=True, timeout=120, capture_output=True)
    tool = gpd.read_file(target)
    ours = linerepair.repair_frame(roads.drop(index="w11"), 3.0)
    assert coords(tool).tobytes() == coords(ours).tobytes()
    assert list(tool["name"]) == list(ours["name"])
    assert tool.crs == ours.crs


def test_repair_many_takes_frames_beside_arrays(roads):
    plain = strokes(200)
    results = linerepair.repair_many([roads, plain, roads.iloc[:40]], 3.0, workers=2, return_info=True)
    assert results[0].equals(linerepair.repair_frame(roads, 3.0))
    assert results[1].lines.tobytes() == linerepair.repair(plain, 3.0).tobytes()
    assert results[2].equals(linerepair.repair_frame(roads.iloc[:40], 3.0))


def test_an_empty_frame_keeps_its_columns_and_crs(roads):
    out = linerepair.repair_frame(roads.iloc[:0], 3.0)
    assert len(out) == 0 and list(out.columns) == list(roads.columns) and out.crs == roads.crs


@pytest.mark.parametrize("geometry,error,message", [
    (Point(3, 4), TypeError, "row 'w2': a Point, not a LineString or MultiLineString"),
    (LineString([(0, 0), (5, 5)]).buffer(1), TypeError, "row 'w2': a Polygon"),
], ids=["point", "polygon"])
def test_a_row_that_is_not_a_line_is_refused_by_label(roads, geometry, error, message):
    roads.loc["w2", "geometry"] = geometry
    with pytest.raises(error, match=message):
        linerepair.repair_frame(roads)
    with pytest.raises(error, match=message):
        linerepair.repair_many([strokes(10), roads])


def test_without_geopandas_the_error_names_it(tmp_path):
    script = ("import sys; sys.modules['geopandas'] = None\n"
              "import linerepair\n"
              "try:\n    linerepair.repair_frame(object())\n"
              "except ImportError as e:\n    print(e)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert "repair_frame() needs GeoPandas" in done.stdout and "python3-geopandas" in done.stdout, done


def test_a_frame_is_needed(roads):
    with pytest.raises(TypeError, match="repair_frame\\(\\) takes a GeoDataFrame, not DataFrame"):
        linerepair.repair_frame(roads.drop(columns="geometry"))
