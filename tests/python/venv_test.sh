#!/usr/bin/env bash
# The Python package as a user installs it, offline: a copy of the source
# tree, a fresh virtual environment with the system's site packages (numpy,
# setuptools, wheel from Debian), `pip install --no-build-isolation .` in
# it, then `python3 -m build --no-isolation --wheel` and that wheel in a
# second fresh environment. Each install is imported and run from outside
# the source tree, and pip must know it (`pip show qorvex`) with the
# project's version. Skips (77) with the reason when a tool is missing.
# Arguments: the Python interpreter, the source directory.
set -euo pipefail
python=$1
source=$2
skip() {
  echo "skipped: $*"
  exit 77
}
command -v cmake >/dev/null 2>&1 || skip "cmake is not installed"
for module in venv ensurepip numpy setuptools wheel build; do
  "$python" -c "import $module" 2>/dev/null ||
    skip "the Python module $module is missing for $python (scripts/setup.sh installs it)"
done
version=$(sed -n 's/^project(qorvex VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
[ -n "$version" ] || { echo "no project version in $source/CMakeLists.txt" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The tree without its build folders and git data: what a fresh clone holds.
mkdir "$scratch/source"
tar -C "$source" --exclude=./build --exclude=./.git --exclude='./dist' --exclude='*.egg-info' -cf - . |
  tar -C "$scratch/source" -xf -

# Imports the package of the environment from outside the tree, checks its
# version and what pip knows of it, and runs a small search.
check() {
  local env=$1
  (cd "$scratch" && PYTHONPATH= "$env/bin/python" - "$env" "$version" <<'PY'
import os
import sys

import numpy as np

import qorvex

env, version = sys.argv[1], sys.argv[2]
assert os.path.realpath(qorvex.__file__).startswith(os.path.realpath(env)), qorvex.__file__
assert qorvex.__version__ == version, (qorvex.__version__, version)
here = os.path.dirname(qorvex.__file__)
for name in ("__init__.pyi", "py.typed", "_version.py"):
    assert os.path.exists(os.path.join(here, name)), name
values = np.array([[50.0 + g, -50.0, 50.0, -50.0] for g in range(6)] + [[g * 3.0, 1.0, -g, 2.0] for g in range(4)])
found = qorvex.TightClustering(1, 2, 4, stable_run_needed=2, resample_rounds=10).fit(values)
assert found.labels_.shape == (10,), found.labels_
print("qorvex", qorvex.__version__, "imports and runs from", here)
PY
  )
  local shown
  shown=$(cd "$scratch" && "$env/bin/python" -m pip show qorvex)
  grep -qx "Version: $version" <<<"$shown" || { echo "pip show qorvex: $shown" >&2; exit 1; }
}

export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1
"$python" -m venv --system-site-packages "$scratch/env"
(cd "$scratch/source" && "$scratch/env/bin/python" -m pip install -q --no-build-isolation .)
check "$scratch/env"

# The wheel, built again from the same tree (CMake's build folder is reused),
# into a second environment.
(cd "$scratch/source" && "$scratch/env/bin/python" -m build --no-isolation --wheel --outdir "$scratch/dist" >/dev/null)
wheel=$(ls "$scratch"/dist/qorvex-"$version"-*.whl)
"$python" -m venv --system-site-packages "$scratch/wheel-env"
"$scratch/wheel-env/bin/python" -m pip install -q "$wheel"
check "$scratch/wheel-env"
echo "python venv test: pip install and the wheel both passed"
