#!/usr/bin/env bash
# Makes sure the build tools and libraries are on this machine (Debian):
# installs what is missing when run as root, otherwise says what to install.
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd make || need+=(make)
# The Python package: pybind11, the interpreter's headers, numpy, pytest,
# pandas (DataFrames), setuptools, wheel, build and venv (pip install . and
# the wheel, and the fresh-environment test), scikit-learn and anndata (the
# tests of clone() and of AnnData input; the package needs neither).
# The R package: R with its headers, Rcpp, testthat and SummarizedExperiment
# (its tests pass one in). zlib for qorvex-convert, Open MPI for qorvex-mpi.
for pkg in libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev pybind11-dev python3-dev python3-numpy \
  python3-pytest python3-pandas python3-venv python3-setuptools python3-wheel python3-build python3-sklearn \
  python3-anndata r-base-core r-base-dev r-cran-rcpp r-cran-testthat \
  r-bioc-summarizedexperiment libopenmpi-dev openmpi-bin "$@"; do
  have_pkg "$pkg" || need+=("$pkg")
done

if [ ${#need[@]} -eq 0 ]; then exit 0; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "qorvex setup: please install these Debian packages: ${need[*]}" >&2
  exit 1
fi
echo "qorvex setup: installing ${need[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq </dev/null
apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null >/dev/null
