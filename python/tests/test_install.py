"""The package as users get it: pip install . into a fresh virtual
environment, and python3 -m build's wheel installed into another, all
offline on Debian's build tools, from a copy of the source tree that is
deleted before the installed module runs, so that nothing can lean on a
build directory."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE = Path(os.environ["LINEREPAIR_SOURCE_DIR"])
DATA = Path(os.environ["LINEREPAIR_DATA_DIR"])
PLAN = DATA / "raster_floorplan_house_lsd.lines"

PACKAGE_FILES = {"__init__.py", "__init__.pyi", "_linerepair.pyi", "py.typed", "liblinerepair.so.0",
                 "_report.py", "report_template.html"}

# Runs in the virtual environment, from a directory without the package,
# and with the build tree's package for the expected bits.
REPAIR_PLAN = """
import sys
import numpy as np
import linerepair

assert linerepair.__file__.startswith(sys.argv[2]), linerepair.__file__
plan = np.fromfile(sys.argv[1], dtype="<f8").reshape(-1, 4)
sys.stdout.buffer.write(linerepair.repair(plan, 3.0).tobytes())
"""


def copy_of_source(tmp: Path) -> Path:
    copy = tmp / "src"
    anywhere = shutil.ignore_patterns("__pycache__", "*.egg-info")

    def ignore(directory, names):
        skipped = set(anywhere(directory, names))
        if Path(directory) == SOURCE:  # build trees, outputs and what no build reads
            skipped |= {n for n in names if n.startswith(("build", "."))
                        or n in ("out", "dist", "data", "docs")}
        return skipped

    shutil.copytree(SOURCE, copy, symlinks=True, ignore=ignore)
    return copy


def offline_env():
    env = dict(os.environ, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    env.pop("PYTHONPATH", None)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    return env


def repair_plan(python, package_parent, env) -> bytes:
    return subprocess.run([python, "-c", REPAIR_PLAN, PLAN, package_parent], cwd=package_parent,
                          env=env, check=True, capture_output=True, timeout=120).stdout


def install_and_compare(venv, pip_arguments, cleanup):
    env = offline_env()
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", venv], check=True)
    subprocess.run([venv / "bin" / "python", "-m", "pip", "install", *pip_arguments],
                   check=True, env=env, timeout=600)
    shutil.rmtree(cleanup)
    installed = {p.name for p in next((venv / "lib").glob("python3*/site-packages/linerepair")).iterdir()}
    assert PACKAGE_FILES <= installed
    assert any(n.startswith("_linerepair.") and n.endswith(".so") for n in installed)
    built = Path(os.environ["LINEREPAIR_BUILT_PACKAGE_DIR"])
    expected = repair_plan(sys.executable, built, dict(env, PYTHONPATH=str(built)))
    assert len(expected) > 0
    assert repair_plan(venv / "bin" / "python", venv, env) == expected


def test_pip_install_into_a_venv_gives_a_working_module(tmp_path):
    source = copy_of_source(tmp_path)
    venv = tmp_path / "venv"
    install_and_compare(venv, ["--no-build-isolation", source], cleanup=source)


def test_python_build_makes_an_sdist_and_a_wheel_that_installs_with_the_library_inside(tmp_path):
    source = copy_of_source(tmp_path)
    dist = tmp_path / "dist"
    # Without --sdist or --wheel the wheel is built from the sdist, which so
    # must carry everything the CMake build needs.
    subprocess.run([sys.executable, "-m", "build", "--no-isolation", "--outdir", dist, source],
                   check=True, env=offline_env(), timeout=600)
    assert len(list(dist.glob("linerepair-*.tar.gz"))) == 1
    (wheel,) = dist.glob("linerepair-*.whl")
    install_and_compare(tmp_path / "venv", [wheel], cleanup=source)
