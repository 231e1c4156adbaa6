#!/usr/bin/env bash
# Builds and checks the R package: stages bindings/r and the engine's sources
# (the libraries the search needs) into a build folder, then runs R CMD build
# and R CMD check there. Fails on any WARNING or ERROR in the check.
#
#   scripts/r-package.sh [BUILD_DIR]     (default: build/r)
#
# The tests of the package compare against the command line: set
# QORVEX_BINARY to the built qorvex program (and QORVEX_SOURCE_DIR to this
# checkout, for the bundled data) to run it; otherwise the committed
# fixtures are used and the rest is skipped. Exits 77 (skip) when R, Rcpp or
# testthat is missing.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$source_dir/build/r}

if ! command -v R >/dev/null 2>&1; then
  echo "r-package: skipped, R is not installed (scripts/setup.sh installs r-base-core)" >&2
  exit 77
fi
for package in Rcpp testthat; do
  if ! Rscript -e "quit(status = !requireNamespace('$package', quietly = TRUE))" >/dev/null 2>&1; then
    echo "r-package: skipped, the R package $package is not installed (scripts/setup.sh installs it)" >&2
    exit 77
  fi
done

# The package folder: the R sources, and the engine under src/engine/ with
# the same layout as src/ here, so that its includes resolve unchanged.
mkdir -p "$build_dir"
build_dir=$(cd "$build_dir" && pwd)
stage=$build_dir/qorvex
rm -rf "$stage" "$build_dir"/qorvex_*.tar.gz "$build_dir"/qorvex.Rcheck
cp -R "$source_dir/bindings/r" "$stage"
for library in random kmeans search api; do
  mkdir -p "$stage/src/engine/$library"
  cp -R "$source_dir/src/$library"/. "$stage/src/engine/$library"
  rm -f "$stage/src/engine/$library/CMakeLists.txt"
done

cd "$build_dir"
export MAKEFLAGS="${MAKEFLAGS:--j2}"
export _R_CHECK_FORCE_SUGGESTS_=false
R CMD build --no-build-vignettes --no-manual qorvex
tarball=$(ls qorvex_*.tar.gz)
status=0
R CMD check --no-manual --no-build-vignettes "$tarball" || status=$?
log=qorvex.Rcheck/00check.log
if [ -f "$log" ]; then
  # Everything the check did not find OK, with its details.
  grep -nE '\.\.\. (NOTE|WARNING|ERROR)' "$log" >&2 || true
  # One warning is known and left to the engine: the random library's
  # handlers of impossible states (a generator used before it was seeded)
  # print to stderr and exit. Tolerated only while every object it names is
  # engine/random's; any other warning fails.
  unexpected=$(awk '
    /^\* / { inside = ($0 ~ /checking compiled code \.\.\. WARNING$/) }
    /\.\.\. (WARNING|ERROR)$/ && !inside { print }
    inside && /Objects:/ { n = split($0, o, /[‘’'"'"' ,]+/)
      for (i = 1; i <= n; i++) if (o[i] ~ /\.o$/ && o[i] !~ /^engine\/random\//) print "compiled code: " o[i] }
    inside && /Found / && $0 !~ /Found [^ ]*(exit|stderr)[^ ]*, possibly from [^ ]*(exit|stderr)[^ ]* \(C\)$/ {
      print "compiled code: " $0 }' "$log")
  if [ -n "$unexpected" ] || grep -qE '\.\.\. ERROR' "$log"; then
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
