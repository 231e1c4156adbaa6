#!/usr/bin/env bash
# Builds and checks the R package, or installs it: stages bindings/r and the
# engine's sources (the libraries the search needs) into a build folder, then
# runs R CMD build there, and then R CMD check or R CMD INSTALL.
#
#   scripts/r-package.sh [BUILD_DIR]              check (default BUILD_DIR: build/r)
#   scripts/r-package.sh --install [BUILD_DIR]    install into R's library
#
# Checking fails on any WARNING or ERROR of R CMD check. The tests of the
# package compare against the command line: set QORVEX_BINARY to the built
# qorvex program (QORVEX_CONVERT_BINARY to qorvex-convert, and
# QORVEX_SOURCE_DIR to this checkout, for the bundled data) to run them;
# otherwise the committed fixtures are used and the rest is skipped. Exits 77
# (skip) when R, Rcpp or testthat is missing.
#
# Installing needs R and Rcpp (scripts/setup.sh installs both) and puts the
# package into the first library of .libPaths() that can be written, or
# else into the user's library (R_LIBS_USER, created when missing); after
# it, library(qorvex) works in any R session.
set -euo pipefail
mode=check
if [ "${1:-}" = "--install" ]; then
  mode=install
  shift
fi
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build/r}

# A missing tool skips the check (77) and fails the install (1).
missing_status=77
[ "$mode" = install ] && missing_status=1
if ! command -v R >/dev/null 2>&1; then
  echo "r-package: R is not installed (scripts/setup.sh installs r-base-core)" >&2
  exit $missing_status
fi
needed="Rcpp testthat"
[ "$mode" = install ] && needed=Rcpp
for package in $needed; do
  if ! Rscript -e "quit(status = !requireNamespace('$package', quietly = TRUE))" >/dev/null 2>&1; then
    echo "r-package: the R package $package is not installed (scripts/setup.sh installs it)" >&2
    exit $missing_status
  fi
done

# The package folder: the R sources, and the engine under src/engine/ with
# the same layout as src/ here, so that its includes resolve unchanged.
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
stage=$build_dir/qorvex
rm -rf "$stage" "$build_dir"/qorvex_*.tar.gz "$build_dir"/qorvex.Rcheck
cp -R "$source_dir/bindings/r" "$stage"
# The package's version is the project's (project() in CMakeLists.txt).
version=$(sed -n 's/^project(qorvex VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")
sed -i "s/^Version: .*/Version: $version/" "$stage/DESCRIPTION"
for library in core random kmeans interface search api; do
  mkdir -p "$stage/src/engine/$library"
  cp -R "$source_dir/src/$library"/. "$stage/src/engine/$library"
  rm -f "$stage/src/engine/$library/CMakeLists.txt"
done
# Of the converter, the preparation steps alone (standardizeGenes runs
# them); the rest of it reads files and needs zlib. Its header names the
# error types of the files library, whose header alone comes along.
mkdir -p "$stage/src/engine/convert" "$stage/src/engine/files"
cp "$source_dir/src/convert/convert.h" "$source_dir/src/convert/prepare.cpp" "$stage/src/engine/convert"
cp "$source_dir/src/files/files.h" "$stage/src/engine/files"

cd "$build_dir"
export MAKEFLAGS="${MAKEFLAGS:--j2}"
export _R_CHECK_FORCE_SUGGESTS_=false
R CMD build --no-build-vignettes --no-manual qorvex
tarball=$(ls qorvex_*.tar.gz)
if [ "$mode" = install ]; then
  library=$(Rscript -e 'writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
    if (length(writable) == 0L) {
      writable <- Sys.getenv("R_LIBS_USER")
      dir.create(writable, recursive = TRUE, showWarnings = FALSE)
    }
    cat(path.expand(writable[[1L]]))')
  R CMD INSTALL --library="$library" "$tarball"
  echo "r-package: installed into $library; in R: library(qorvex)"
  exit 0
fi
status=0
R CMD check --no-manual --no-build-vignettes "$tarball" || status=$?
log=qorvex.Rcheck/00check.log
if [ -f "$log" ]; then
  # Everything the check did not find OK, with its details.
  grep -nE '\.\.\. (NOTE|WARNING|ERROR)' "$log" >&2 || true
  unexpected=$(grep -E '\.\.\. (WARNING|ERROR)$' "$log" || true)
  if [ -n "$unexpected" ]; then
    echo "$unexpected" >&2
    echo "r-package: R CMD check found a WARNING or an ERROR; see $build_dir/$log" >&2
    exit 1
  fi
fi
if [ "$status" -ne 0 ]; then
  echo "r-package: R CMD check failed (status $status); see $build_dir/$log" >&2
  exit 1
fi
echo "r-package: R CMD check passed; see $build_dir/$log"
