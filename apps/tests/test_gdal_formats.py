"""Tests of the tool's GDAL formats (GeoPackage, Shapefile, FlatGeobuf, DXF),
run through the built binary with files made by ogr2ogr and read back with
OGR's API: the same segments from every format, the fields and the
coordinate system kept, atomic replacement, and damaged files."""
import json
import os
import shutil
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest
from osgeo import ogr, osr  # Debian's python3-gdal, which scripts/install-deps.sh installs

ogr.UseExceptions()

CLI = os.path.abspath(os.environ["LINEREPAIR_CLI"])
DATA = Path(os.environ["LINEREPAIR_DATA_DIR"])
PLAN = DATA / "raster_floorplan_house_lsd.lines"
EPSG = 25832

# ogr2ogr's driver and options per extension. FlatGeobuf's spatial index
# would sort the features, and the order of the segments is the drawing's.
DRIVERS = {".gpkg": ("GPKG", []), ".shp": ("ESRI Shapefile", []),
           ".fgb": ("FlatGeobuf", ["-lco", "SPATIAL_INDEX=NO"]), ".dxf": ("DXF", [])}


def run(*args, cwd=None):
    return subprocess.run([CLI, *map(str, args)], capture_output=True, cwd=cwd, timeout=120)


def ogr2ogr(source, target):
    driver, options = DRIVERS[target.suffix]
    done = subprocess.run(["ogr2ogr", "-f", driver, *options, str(target), str(source)],
                          capture_output=True, timeout=120)
    # DXF takes no fields of its own choosing and says so; that is expected.
    assert done.returncode == 0, done.stderr


def records(raw):
    return [struct.unpack_from("<4d", raw, i) for i in range(0, len(raw), 32)]


def read_layer(path):
    """(segments, fields of each feature, the layer's SRS or None) through OGR."""
    ds = ogr.Open(str(path))
    layer = ds.GetLayer(0)
    segments, fields = [], []
    for feature in layer:
        g = feature.GetGeometryRef()
        assert g.GetGeometryName() == "LINESTRING" and g.GetPointCount() == 2
        segments.append((g.GetX(0), g.GetY(0), g.GetX(1), g.GetY(1)))
        fields.append({k: v for k, v in feature.items().items()})
    srs = layer.GetSpatialRef()
    return segments, fields, (srs.Clone() if srs is not None else None)


def field_types(path):
    ds = ogr.Open(str(path))  # the layer lives only as long as its dataset
    defn = ds.GetLayer(0).GetLayerDefn()
    return {defn.GetFieldDefn(i).GetName(): defn.GetFieldDefn(i).GetTypeName()
            for i in range(defn.GetFieldCount())}


@pytest.fixture(scope="module")
def roads(tmp_path_factory):
    """A GeoJSON of the floor plan's first strokes with fields and a CRS, on
    a grid of 1/8 so that DXF's decimal text holds the same doubles; a few
    polylines and a MultiLineString among them."""
    base = tmp_path_factory.mktemp("roads")
    strokes = [tuple(round(v * 8) / 8 for v in r) for r in records(PLAN.read_bytes())[:400]]
    features = []
    for i, s in enumerate(strokes):
        if i % 50 == 7:
            geometry = {"type": "LineString", "coordinates": [s[:2], s[2:], [s[2] + 4.5, s[3]]]}
        elif i % 50 == 13:
            geometry = {"type": "MultiLineString", "coordinates": [[s[:2], s[2:]], [[s[0], s[1] + 2], [s[2], s[3] + 2]]]}
        else:
            geometry = {"type": "LineString", "coordinates": [s[:2], s[2:]]}
        features.append({"type": "Feature", "geometry": geometry,
                         "properties": {"name": f"wall {i}", "kind": i % 5, "width": 0.25 * (i % 7)}})
    source = base / "roads.geojson"
    source.write_text(json.dumps({"type": "FeatureCollection", "features": features,
                                  "crs": {"type": "name", "properties": {"name": f"urn:ogc:def:crs:EPSG::{EPSG}"}}}))
    # The tool's own GeoJSON reading and property carrying is the reference.
    reference = base / "reference.geojson"
    done = run(source, "-o", reference)
    assert done.returncode == 0, done.stderr
    doc = json.loads(reference.read_text())
    expected = [tuple(f["geometry"]["coordinates"][0] + f["geometry"]["coordinates"][1]) for f in doc["features"]]
    assert len(expected) > 400
    return source, expected, [f["properties"] for f in doc["features"]]


# The tool's own GeoJSON reader is a source too: its properties become
# fields, its "crs" member the layer's coordinate system.
@pytest.mark.parametrize("source_ext", list(DRIVERS) + [".geojson"])
@pytest.mark.parametrize("target_ext", list(DRIVERS) + [".lines"])
def test_every_gdal_format_gives_the_same_segments_fields_and_crs(tmp_path, roads, source_ext, target_ext):
    geojson, expected, properties = roads
    source = tmp_path / ("plan" + source_ext)
    if source_ext == ".geojson":
        shutil.copyfile(geojson, source)
    else:
        ogr2ogr(geojson, source)
    target = tmp_path / ("plan_repaired" + target_ext)
    done = run(source, "-o", target)
    assert done.returncode == 0, done.stderr
    if target_ext == ".lines":
        assert records(target.read_bytes()) == expected
        return
    segments, fields, srs = read_layer(target)
    if target_ext == ".dxf":
        # DXF is text of 15 significant digits; the tool reads the file
        # back and warns when that rounded a coordinate.
        rounded = [tuple(float("%.15g" % v) for v in s) for s in expected]
        assert segments == rounded
        changed = sum(a != b for s, r in zip(expected, rounded) for a, b in zip(s, r))
        assert f"AutoCAD DXF does not hold every double exactly: {changed} coordinates read back".encode() \
            in done.stderr
    else:
        assert segments == expected
        assert b"exactly" not in done.stderr
    if ".dxf" in (source_ext, target_ext):
        # DXF has no coordinate system (GeoPackage then says "undefined")
        # and only its own fields.
        assert srs is None or srs.GetAuthorityCode(None) is None
        if source_ext == ".dxf" and target_ext != ".dxf":
            assert all(f["Layer"] == "0" for f in fields)
        return
    assert srs is not None and srs.GetAuthorityCode(None) == str(EPSG)
    assert fields == properties
    assert {k: v for k, v in field_types(target).items() if k in ("name", "kind", "width")} == \
        {"name": "String", "kind": "Integer", "width": "Real"}


def test_geojson_properties_become_typed_fields_and_come_back(tmp_path):
    properties = [{"flag": True, "big": 5000000000, "nested": [1, 2], "maybe": None, "text": "x"},
                  {"flag": False, "big": 1, "nested": {"k": 1}, "maybe": 2.5, "count": 1}]
    (tmp_path / "in.geojson").write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": p,
         "geometry": {"type": "LineString", "coordinates": [[0, 10 * i], [40, 10 * i]]}}
        for i, p in enumerate(properties)]}))
    done = run("in.geojson", "-o", "out.gpkg", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    ds = ogr.Open(str(tmp_path / "out.gpkg"))
    defn = ds.GetLayer(0).GetLayerDefn()
    types = {defn.GetFieldDefn(i).GetName(): (ogr.GetFieldTypeName(defn.GetFieldDefn(i).GetType()),
                                              ogr.GetFieldSubTypeName(defn.GetFieldDefn(i).GetSubType()))
             for i in range(defn.GetFieldCount())}
    assert types == {"flag": ("Integer", "Boolean"), "big": ("Integer64", "None"), "nested": ("String", "JSON"),
                     "maybe": ("Real", "None"), "text": ("String", "None"), "count": ("Integer", "None")}
    done = run("out.gpkg", "-o", "back.geojson", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    back = [f["properties"] for f in json.loads((tmp_path / "back.geojson").read_text())["features"]]
    for p in properties:  # a key a feature lacks comes back as null
        for key in types:
            p.setdefault(key, None)
    assert back == properties


def test_csv_columns_become_typed_fields_and_fields_come_back_as_columns(tmp_path):
    # A column of numbers and text is text; an empty field is null. A
    # column of integers past 64 bits is text too: as a Real it turned
    # 9223372036854775807 into ...808 and 12345678901234567890 into ...168.
    text = ("x1,y1,x2,y2,name,kind,width,flag,tags,note,mixed,id\n"
            '0,0,40,0,wall a,1,0.25,true,"[1, 2]",,7,9223372036854775807\n'
            '0,10,40,10,"wall, b",5000000000,0.001,false,"{""k"": 1}",x,seven,12345678901234567890\n')
    (tmp_path / "in.csv").write_text(text)
    # Coordinates as given, so that the round trip gives the same text.
    done = run("in.csv", "-o", "out.gpkg", "--topology-only", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    ds = ogr.Open(str(tmp_path / "out.gpkg"))
    defn = ds.GetLayer(0).GetLayerDefn()
    types = {defn.GetFieldDefn(i).GetName(): (ogr.GetFieldTypeName(defn.GetFieldDefn(i).GetType()),
                                              ogr.GetFieldSubTypeName(defn.GetFieldDefn(i).GetSubType()))
             for i in range(defn.GetFieldCount())}
    assert types == {"name": ("String", "None"), "kind": ("Integer64", "None"), "width": ("Real", "None"),
                     "flag": ("Integer", "Boolean"), "tags": ("String", "JSON"), "note": ("String", "None"),
                     "mixed": ("String", "None"), "id": ("String", "None")}
    segments, fields, _ = read_layer(tmp_path / "out.gpkg")
    assert segments == [(0, 0, 40, 0), (0, 10, 40, 10)]
    assert fields == [
        {"name": "wall a", "kind": 1, "width": 0.25, "flag": True, "tags": "[1, 2]", "note": None, "mixed": "7",
         "id": "9223372036854775807"},
        {"name": "wall, b", "kind": 5000000000, "width": 0.001, "flag": False, "tags": '{"k": 1}', "note": "x",
         "mixed": "seven", "id": "12345678901234567890"}]
    done = run("out.gpkg", "-o", "back.csv", "--topology-only", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    # The text fields' numbers are quoted, to read back as text.
    assert (tmp_path / "back.csv").read_text() == (
        text.replace(",7,9223372036854775807\n", ',"7","9223372036854775807"\n')
            .replace(",12345678901234567890\n", ',"12345678901234567890"\n'))



@pytest.mark.parametrize("fid", ["1", "abc"])
def test_a_column_named_fid_is_carried_into_a_geopackage_through_splits(tmp_path, fid):
    # GeoPackage took a field "fid" as its id column: the two pieces of the
    # split segment shared one id and the write failed ("UNIQUE constraint
    # failed"), and a text one was left out.
    (tmp_path / "in.csv").write_text(f"x1,y1,x2,y2,fid\n0,0,20,0,{fid}\n10,1,10,10,2\n")
    done = run("in.csv", "-o", "out.gpkg", "--topology-only", cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    segments, fields, _ = read_layer(tmp_path / "out.gpkg")
    assert segments == [(0, 0, 10, 0), (10, 0, 10, 10), (10, 0, 20, 0)]
    value = 1 if fid == "1" else fid
    assert [f["fid"] for f in fields] == [value, "2" if fid == "abc" else 2, value]

def test_what_a_shapefile_cannot_hold_is_warned_about_by_field_and_feature(tmp_path):
    (tmp_path / "in.geojson").write_text(json.dumps({"type": "FeatureCollection", "features": [
        {"type": "Feature", "properties": {"a_very_long_field_name": "x" * (300 if i == 2 else 3)},
         "geometry": {"type": "LineString", "coordinates": [[0, 10 * i], [40, 10 * i]]}} for i in range(4)]}))
    done = run("in.geojson", "-o", "out.shp", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.decode().splitlines()
    assert lines[0] == ("linerepair: warning: out.shp: field a_very_long_field_name: Normalized/laundered "
                        "field name: 'a_very_long_field_name' to 'a_very_lon'")
    assert lines[1].startswith("linerepair: warning: out.shp: feature 2: Value 'xxx")
    assert "...xx' of field a_very_lon has been truncated to 254 characters." in lines[1]
    assert len(lines) == 2
    assert [len(f["a_very_lon"]) for f in read_layer(tmp_path / "out.shp")[1]] == [3, 3, 254, 3]



def test_every_value_a_shapefile_cannot_hold_in_one_feature_is_warned_about(tmp_path):
    # Both values are too wide for the DBF's fields: only the first was
    # said, and the 1e308 that became 1e23 was lost silently.
    (tmp_path / "in.csv").write_text("x1,y1,x2,y2,big,f\n0,0,10,0,1e300,1e308\n0,5,10,5,1,2.5\n")
    done = run("in.csv", "-o", "out.shp", "--topology-only", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 2, lines
    assert lines[0].startswith("linerepair: warning: out.shp: feature 0: Value 1") and "field big" in lines[0]
    assert lines[1].startswith("linerepair: warning: out.shp: feature 0: Value 1") and "field f " in lines[1]

def test_ogrinfo_shows_the_fields_and_the_crs(tmp_path, roads):
    source = tmp_path / "roads.shp"
    ogr2ogr(roads[0], source)
    assert run(source, "-o", tmp_path / "roads_repaired.fgb").returncode == 0
    info = subprocess.run(["ogrinfo", "-al", "-so", str(tmp_path / "roads_repaired.fgb")],
                          capture_output=True, text=True, timeout=60).stdout
    assert "Geometry: Line String" in info
    assert 'ID["EPSG",25832]' in info
    assert "name: String" in info and "kind: Integer" in info and "width: Real" in info


def make_layer(path, geometries, layer="drawing", fields=None, srs_epsg=None):
    """Writes a file of WKT geometries with OGR; fields: {name: [values]}."""
    driver = ogr.GetDriverByName(DRIVERS.get(path.suffix, ("GPKG",))[0])
    ds = driver.CreateDataSource(str(path)) if not path.exists() else ogr.Open(str(path), 1)
    srs = None
    if srs_epsg:
        srs = osr.SpatialReference()
        srs.ImportFromEPSG(srs_epsg)
    lyr = ds.CreateLayer(layer, srs, ogr.wkbUnknown)
    for name in fields or {}:
        lyr.CreateField(ogr.FieldDefn(name, ogr.OFTString))
    for i, wkt in enumerate(geometries):
        f = ogr.Feature(lyr.GetLayerDefn())
        for name, values in (fields or {}).items():
            f.SetField(name, values[i])
        if callable(wkt):  # what WKT cannot say
            f.SetGeometry(wkt())
        elif wkt is not None:
            f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        lyr.CreateFeature(f)
    ds = None


# A DXF as CAD programs write it: a LINE, a LWPOLYLINE of three vertices
# and an old-style POLYLINE with VERTEX entities, on two layers, and a
# POINT that is no line.
HAND_DXF = """0 SECTION 2 ENTITIES
0 LINE 8 walls 10 0 20 0 11 40 21 0
0 LWPOLYLINE 8 walls 90 3 70 0 10 40 20 0 10 40 20 30 10 10 20 30
0 POLYLINE 8 doors 66 1 70 0 0 VERTEX 8 doors 10 0 20 2 0 VERTEX 8 doors 10 0 20 28 0 SEQEND
0 POINT 8 marks 10 5 20 5
0 ENDSEC 0 EOF"""


def test_dxf_lines_polylines_and_old_polylines_are_read_with_their_layer(tmp_path):
    (tmp_path / "plan.dxf").write_text("\n".join(HAND_DXF.split()) + "\n")
    done = run("plan.dxf", "-o", "plan.gpkg", cwd=tmp_path)
    assert done.returncode == 1
    assert b"plan.dxf: layer entities, feature 3 is a Point" in done.stderr
    done = run("plan.dxf", "-o", "plan.gpkg", "--skip-invalid", "-t", "nan", "--stats", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert b"1 feature that is not a line skipped (a Point)" in done.stderr
    assert b": 4 in, " in done.stderr
    segments, fields, _ = read_layer(tmp_path / "plan.gpkg")
    assert [f["Layer"] for f in fields] == ["walls", "walls", "walls", "doors"]


def test_layers_are_picked_by_name_or_listed(tmp_path):
    path = tmp_path / "city.gpkg"
    make_layer(path, ["LINESTRING (0 0, 30 0)"], layer="roads")
    make_layer(path, ["LINESTRING (0 5, 30 5)", "LINESTRING (0 9, 30 9)"], layer="rivers")
    done = run(path, "-o", tmp_path / "out.lines")
    assert done.returncode == 2
    assert b"city.gpkg has 2 layers (roads, rivers): pick one with --layer" in done.stderr
    done = run(path, "--layer", "canals", "-o", tmp_path / "out.lines")
    assert done.returncode == 2
    assert b"city.gpkg: no layer canals (its layers: roads, rivers)" in done.stderr
    done = run(path, "--layer", "rivers", "-o", tmp_path / "out.gpkg")
    assert done.returncode == 0, done.stderr
    ds = ogr.Open(str(tmp_path / "out.gpkg"))
    assert ds.GetLayer(0).GetName() == "rivers"
    assert len(read_layer(tmp_path / "out.gpkg")[0]) == 2


def nan_multiline():
    multi = ogr.CreateGeometryFromWkt("MULTILINESTRING ((0 0, 1 1), (2 2, 3 3, 5 4))")
    part = multi.GetGeometryRef(1)
    part.SetPoint_2D(2, float("nan"), 4)
    return multi


# (name, geometries, extra arguments, exit status, what stderr holds).
NOT_LINES = [
    ("points", ["LINESTRING (0 0, 30 0)", "POINT (4 4)"], [], 1,
     "linerepair: points.gpkg: layer drawing, feature 2 is a Point, not a LineString or MultiLineString (--skip-invalid"),
    ("polygons", ["POLYGON ((0 0, 9 0, 9 9, 0 0))"], [], 1, "feature 1 is a Polygon, not a LineString"),
    ("curves", ["CIRCULARSTRING (0 0, 5 5, 10 0)"], [], 1, "feature 1 is a CircularString"),
    ("one_point", ["LINESTRING (0 0, 30 0)", "LINESTRING (3 3)"], [], 1,
     "one_point.gpkg: layer drawing, feature 2: a line needs at least 2 points, this one has 1"),
    ("skipped", ["LINESTRING (0 0, 30 0)", "POINT (4 4)", "POLYGON ((0 0, 9 0, 9 9, 0 0))", None],
     ["--skip-invalid", "-v"], 0,
     "skipped.gpkg: layer drawing: 2 features that are not lines skipped (a Point, a Polygon)"),
    ("empty_geometry", ["LINESTRING (0 0, 30 0)", None], ["-v"], 0,
     "empty_geometry.gpkg: layer drawing: 1 feature without geometry skipped"),
    ("nan", ["LINESTRING (0 0, 30 0)", nan_multiline], [], 1,
     "nan.gpkg: layer drawing, feature 2, part 1, point 2 (x) is NaN"),
    ("z_values", ["LINESTRING Z (0 0 5, 30 0 5)"], [], 0,
     "warning: z_values.gpkg: layer drawing: Z values ignored: the repair is planar"),
    ("measures", ["LINESTRING M (0 0 1, 30 0 2)"], [], 0, "M values ignored"),
]


@pytest.mark.parametrize("name,geometries,args,code,message", NOT_LINES, ids=[c[0] for c in NOT_LINES])
def test_what_is_not_a_line_is_refused_by_name_or_skipped_and_counted(tmp_path, name, geometries, args, code, message):
    make_layer(tmp_path / (name + ".gpkg"), geometries)
    done = run(name + ".gpkg", "-o", "out.lines", *args, cwd=tmp_path)
    assert done.returncode == code, done.stderr
    assert message in done.stderr.decode(), done.stderr
    assert (tmp_path / "out.lines").exists() == (code == 0)


def damaged(path, how):
    data = path.read_bytes()
    if how == "truncated":
        path.write_bytes(data[: len(data) // 2])
    elif how == "garbage":
        path.write_bytes(bytes((i * 73 + 19) % 256 for i in range(len(data))))
    else:  # the format's magic kept, the rest overwritten
        path.write_bytes(data[:16] + b"\xff" * (len(data) - 16))


@pytest.mark.parametrize("ext", list(DRIVERS))
@pytest.mark.parametrize("how", ["truncated", "garbage", "header_only"])
def test_damaged_files_give_a_clear_error_not_a_crash(tmp_path, roads, ext, how):
    source = tmp_path / ("plan" + ext)
    ogr2ogr(roads[0], source)
    damaged(source, how)
    done = run(source, "-o", tmp_path / "out.gpkg")
    stderr = done.stderr.decode()
    # A clean end with one message naming the file, and no output. A
    # damaged .shp read as features without geometry must not pass for an
    # empty drawing.
    assert done.returncode == 1, stderr
    assert stderr.startswith(f"linerepair: {source}: ") and stderr.count("\n") == 1, stderr
    assert not (tmp_path / "out.gpkg").exists()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


def test_a_corrupt_geopackage_names_the_file_and_sqlites_reason(tmp_path):
    path = tmp_path / "corrupt.gpkg"
    make_layer(path, [f"LINESTRING ({i} 0, {i} 30)" for i in range(2000)])
    data = bytearray(path.read_bytes())
    data[len(data) // 2:] = b"\0" * (len(data) - len(data) // 2)
    path.write_bytes(bytes(data))
    done = run(path, "-o", tmp_path / "out.lines")
    assert done.returncode == 1
    assert done.stderr.decode().startswith("linerepair: " + str(path) + ": "), done.stderr
    assert b"malformed" in done.stderr or b"not a database" in done.stderr, done.stderr


def test_other_gdal_formats_a_directory_in_and_several_files_out(tmp_path, roads):
    # A File Geodatabase is a directory; MapInfo writes .tab, .dat, .map, .id.
    subprocess.run(["ogr2ogr", "-f", "OpenFileGDB", "-nlt", "MULTILINESTRING", str(tmp_path / "roads.gdb"),
                    str(roads[0])], check=True, capture_output=True, timeout=120)
    done = run("roads.gdb", "-o", "roads.tab", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert {p.suffix for p in tmp_path.glob("roads.*")} == {".gdb", ".tab", ".dat", ".map", ".id"}
    # MapInfo keeps coordinates on a grid of integers: the tool says so.
    assert b"roads.tab: MapInfo File does not hold every double exactly: " in done.stderr
    segments, fields, srs = read_layer(tmp_path / "roads.tab")
    assert len(segments) == len(roads[1]) and fields[0]["name"] == roads[2][0]["name"] and srs is not None
    done = run("roads.tab", "-o", "again.gdb", cwd=tmp_path)
    assert done.returncode == 1
    assert b"again.gdb: ESRI FileGDB is a directory, which the tool does not write" in done.stderr
    assert not (tmp_path / "again.gdb").exists()


def test_a_shapefile_replaces_all_its_files_and_drops_stale_companions(tmp_path, roads):
    source = tmp_path / "roads.gpkg"
    ogr2ogr(roads[0], source)
    target = tmp_path / "out.shp"
    for ext in (".shp", ".shx", ".dbf", ".qix", ".sbn"):
        target.with_suffix(ext).write_bytes(b"old")
    done = run(source, "-o", target)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.dbf", "out.prj", "out.shp", "out.shx", "roads.gpkg"]
    assert read_layer(target)[0] == roads[1]


def test_a_geopackage_goes_through_standard_input_and_output_and_shapefile_does_not(tmp_path, roads):
    source = tmp_path / "roads.gpkg"
    ogr2ogr(roads[0], source)
    done = subprocess.run([CLI, "-", "--format", "gpkg"], stdin=source.open("rb"), capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr
    (tmp_path / "piped.gpkg").write_bytes(done.stdout)
    assert read_layer(tmp_path / "piped.gpkg")[0] == roads[1]
    done = run(source, "--output-format", "ESRI Shapefile")
    assert done.returncode == 1 and done.stderr == b"linerepair: standard output: a Shapefile is several files: use -o\n"
    damaged(source, "truncated")
    done = subprocess.run([CLI, "-", "--input-format", "gpkg", "-o", tmp_path / "out.lines"],
                          stdin=source.open("rb"), capture_output=True, timeout=120)
    assert done.returncode == 1
    assert done.stderr.startswith(b"linerepair: standard input: cannot read as GeoPackage: "), done.stderr
    assert b"vsimem" not in done.stderr



GDAL_FROM_A_PIPE = [
    (".gpkg", "looks like a GeoPackage (an SQLite database): GDAL's formats are not recognised by their "
              "content: use --input-format gpkg"),
    (".fgb", "looks like a FlatGeobuf: GDAL's formats are not recognised by their content: use --input-format fgb"),
    (".dxf", "looks like a DXF: GDAL's formats are not recognised by their content: use --input-format dxf"),
    (".shp", "looks like a Shapefile's .shp, which is read by its file name, beside its .shx and .dbf"),
]


@pytest.mark.parametrize("ext,message", GDAL_FROM_A_PIPE, ids=[c[0] for c in GDAL_FROM_A_PIPE])
@pytest.mark.parametrize("how", ["file", "pipe"])
def test_a_gdal_file_on_standard_input_without_its_format_says_what_it_looks_like(tmp_path, roads, ext, message, how):
    # Read as raw records, its bytes gave "record 0, x1 = 8.7e+183 does not
    # fit a 32-bit integer", of numbers that no file held.
    source = tmp_path / ("roads" + ext)
    ogr2ogr(roads[0], source)
    if how == "file":
        done = subprocess.run([CLI, "-o", tmp_path / "out.csv"], stdin=source.open("rb"), capture_output=True,
                              timeout=120)
    else:
        done = subprocess.run([CLI, "-o", tmp_path / "out.csv"], input=source.read_bytes(), capture_output=True,
                              timeout=120)
    assert done.returncode == 1
    assert done.stderr.decode() == "linerepair: standard input: " + message + "\n"
    assert not (tmp_path / "out.csv").exists()

def test_batch_keeps_each_inputs_gdal_format(tmp_path, roads):
    for name in ("plan.gpkg", "roads.fgb"):
        ogr2ogr(roads[0], tmp_path / name)
    done = run("plan.gpkg", "roads.fgb", "--out-dir", "out", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["plan.gpkg", "roads.fgb"]
    done = run("plan.gpkg", "roads.fgb", "--out-dir", "shp", "--output-format", "shp", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert read_layer(tmp_path / "shp" / "roads.shp")[0] == roads[1]


@pytest.mark.parametrize("sig", [signal.SIGKILL, signal.SIGTERM])
def test_an_interrupted_geopackage_write_leaves_the_old_file_or_the_new_one(tmp_path, sig):
    source = tmp_path / "big.gpkg"
    make_layer(source, [f"LINESTRING ({x} {y}, {x + 1} {y})" for y in range(0, 600, 3) for x in range(0, 600, 3)])
    out = tmp_path / "out.gpkg"
    argv = [CLI, source, "-t", "nan", "-o", out]
    began = time.monotonic()
    assert subprocess.run(argv).returncode == 0
    whole = time.monotonic() - began
    count = len(read_layer(out)[0])
    old = tmp_path / "old.gpkg"
    make_layer(old, ["LINESTRING (0 0, 1 1)"])
    # Whenever the signal lands, the target is the old GeoPackage or the
    # whole new one, and nothing else is left: GDAL writes into memory and
    # the file appears by one rename.
    for share in [0.1, 0.3, 0.5, 0.7, 0.8, 0.9, 0.95, 1.0]:
        shutil.copyfile(old, out)
        process = subprocess.Popen(argv, stderr=subprocess.DEVNULL)
        time.sleep(whole * share)
        process.send_signal(sig)
        code = process.wait(timeout=120)
        names = sorted(p.name for p in tmp_path.iterdir())
        if sig == signal.SIGKILL:
            # Replacing links the finished file under a temporary name two
            # system calls before the rename.
            for p in tmp_path.glob(".out.gpkg.*.tmp"):
                p.unlink()
                names.remove(p.name)
        assert names == ["big.gpkg", "old.gpkg", "out.gpkg"], (share, names)
        assert out.read_bytes() == old.read_bytes() or len(read_layer(out)[0]) == count, share
        assert code in (0, -sig)
