"""Builds the Python package qorvex with the project's own CMake build.

    python3 -m venv --system-site-packages .venv     # numpy from Debian's python3-numpy
    .venv/bin/pip install --no-build-isolation .
    python3 -m build --no-isolation --wheel         # or a wheel, into dist/

Offline, from Debian's packages alone: setuptools and wheel drive the build,
CMake compiles the extension qorvex._core against pybind11-dev exactly as
the build tree does (the same flags as the command line, so the clusters are
the same), and the files CMake installs as its "python" component are the
package. The version is the one of project() in CMakeLists.txt.
"""

import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as file:
        found = re.search(r"project\(\s*qorvex\s+VERSION\s+([0-9][0-9.]*)", file.read())
    if not found:
        raise RuntimeError("CMakeLists.txt: no 'project(qorvex VERSION x.y.z' line to take the version from")
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures the project with the running interpreter, builds the
    extension's target and installs the "python" component over the
    package's folder in the build."""

    def build_extension(self, ext):
        if shutil.which("cmake") is None:
            raise RuntimeError("qorvex: building the package needs CMake 3.25 or later (Debian: apt-get install "
                               "cmake g++ pybind11-dev python3-dev zlib1g-dev, or run scripts/setup.sh)")
        build = os.path.join(os.path.abspath(self.build_temp), "cmake")
        stage = os.path.join(os.path.abspath(self.build_temp), "stage")
        os.makedirs(build, exist_ok=True)
        shutil.rmtree(stage, ignore_errors=True)
        configure = [
            "cmake", "-S", SOURCE, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DQORVEX_PYTHON=ON", "-DQORVEX_TESTS=OFF", "-DQORVEX_MPI=OFF",
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DQORVEX_PYTHON_INSTALL_DIR=.",
        ]
        self.announce("qorvex: " + " ".join(configure), level=2)
        subprocess.run(configure, check=True)
        # CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the jobs; else up to 8.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 8))
        subprocess.run(["cmake", "--build", build, "--target", "qorvex_python", "--parallel", jobs], check=True)
        subprocess.run(["cmake", "--install", build, "--component", "python", "--prefix", stage], check=True)
        # What the build makes (the extension, _version.py) goes where the
        # extension belongs: the package folder in build_lib, or the source
        # folder for an in-place build. The files of the source folder come
        # through `packages` and `package_data`.
        package = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(package, exist_ok=True)
        sources = set(os.listdir(os.path.join(SOURCE, "bindings", "python", "qorvex")))
        for name in os.listdir(os.path.join(stage, "qorvex")):
            if name not in sources:
                shutil.copy2(os.path.join(stage, "qorvex", name), os.path.join(package, name))


setup(
    version=project_version(),
    packages=["qorvex"],
    package_dir={"": "bindings/python"},
    package_data={"qorvex": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("qorvex._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
