#!/usr/bin/env bash
# The Python package in a fresh virtual environment (with the system's site
# packages, for numpy): installed by the CMake install of the component
# "python", or by pip through scikit-build-core when that is available
# offline; then imported and run from outside the source tree.
# Arguments: the Python interpreter, the build directory, the source directory.
set -euo pipefail
python=$1
build=$2
source=$3
if ! "$python" -c "import venv, numpy" 2>/dev/null; then
  echo "skipped: the venv module or numpy is missing for $python"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$python" -m venv --system-site-packages --without-pip "$scratch/env"
env_python="$scratch/env/bin/python"
site=$("$env_python" -c "import sysconfig; print(sysconfig.get_path('platlib'))")
if "$env_python" -c "import scikit_build_core" 2>/dev/null && "$env_python" -m pip --version >/dev/null 2>&1; then
  "$env_python" -m pip install --no-build-isolation --no-index -q "$source"
else
  # The install tree's layout is the environment's: prefix + lib/pythonX.Y/site-packages.
  cmake --install "$build" --component python --prefix "$scratch/env" >/dev/null
fi
test -f "$site/qorvex/__init__.pyi"
cd "$scratch"
PYTHONPATH= "$env_python" - "$site" <<'PY'
import os
import sys

import numpy as np

import qorvex

site = sys.argv[1]
assert os.path.realpath(qorvex.__file__).startswith(os.path.realpath(site)), qorvex.__file__
values = np.array([[50.0 + g, -50.0, 50.0, -50.0] for g in range(6)] + [[g * 3.0, 1.0, -g, 2.0] for g in range(4)])
found = qorvex.tight_clusters(values, wanted=1, start_k=2, max_k=4, stable_run_needed=2, resample_rounds=10)
assert found.labels.shape == (10,), found.labels
print("qorvex imports and runs from", os.path.dirname(qorvex.__file__))
PY
