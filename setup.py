"""Builds the linerepair Python package with CMake: the library and the
extension module, which ships with its own copy of liblinerepair, found
through $ORIGIN. `pip install .` and `python3 -m build` both come here;
the package's metadata is in pyproject.toml."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    # One version for the library and the package: CMake's project().
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(linerepair\s+VERSION\s+([0-9.]+)", text).group(1)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run([
            "cmake", "-S", str(ROOT), "-B", str(build_dir), "--no-warn-unused-cli",
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython_EXECUTABLE={sys.executable}",
            "-DLINEREPAIR_PYTHON=ON", "-DLINEREPAIR_PYTHON_BUNDLE_LIBRARY=ON",
            "-DLINEREPAIR_BUILD_TESTS=OFF", "-DLINEREPAIR_BUILD_CLI=OFF",
            "-DLINEREPAIR_BUILD_BENCHMARKS=OFF",
        ], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "linerepair_python",
                        "--parallel", jobs], check=True)
        # The build tree's package directory holds the extension and the
        # library beside it; the Python files come through setuptools.
        built = build_dir / "python" / "linerepair"
        target = Path(self.get_ext_fullpath(ext.name)).parent
        target.mkdir(parents=True, exist_ok=True)
        for path in built.iterdir():
            if path.name.endswith(".so") or ".so." in path.name:
                shutil.copy2(path, target / path.name)


setup(
    version=project_version(),
    ext_modules=[CMakeExtension("linerepair._linerepair")],
    cmdclass={"build_ext": CMakeBuild},
    # CMake's own build tree is ./build; keep setuptools' work beside it.
    options={"build": {"build_base": "build-python"}},
)
