#!/usr/bin/env bash
# Runs the README's three quick starts as written: the shell commands from a
# CSV to clusters and a page, the Python snippet and the R snippet, each in
# a scratch folder holding the repository's examples/, with the programs of
# this build on PATH, the Python package of this build on PYTHONPATH and the
# R package as R CMD check installed it. Checks that each gives the files
# and the clusters it says.
# Arguments: the source directory, the build directory.
set -euo pipefail
source_dir=$1
build_dir=$2
readme=$source_dir/README.md
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "readme_test: $*" >&2; exit 1; }

# The first fenced block of language $2 after the heading line $1.
block() {
  awk -v heading="$1" -v language="$2" '
    $0 == heading { inside = 1; next }
    inside && /^## / { exit }
    inside && !open && $0 == "```" language { open = 1; next }
    open && $0 == "```" { exit }
    open { print }' "$readme"
}

ln -s "$source_dir/examples" "$scratch/examples"
export PATH="$build_dir/src/driver:$build_dir/src/convert:$build_dir/src/report:$PATH"

# From a CSV to clusters and a page.
csv=$(block "## Quick start: from a CSV to clusters and a page" sh)
[ -n "$csv" ] || fail "no shell block in the CSV quick start"
(cd "$scratch" && bash -euo pipefail -c "$csv") >"$scratch/csv.out" 2>&1 || { cat "$scratch/csv.out" >&2; fail "the CSV quick start failed"; }
for file in run/page.html run/scores.tsv run/pairs.tsv run/lists/universe.txt run/qorvex_3_15_19_0.1_0.7_5_2_40_0.7_1.txt; do
  [ -s "$scratch/$file" ] || fail "the CSV quick start wrote no $file"
done
# Each planted group is one cluster, as the README says.
for group in planted1 planted2 planted3; do
  clusters=$(awk -F'\t' -v g="$group" 'index($1, g "_") == 1 { print $2 }' "$scratch/run/scores.tsv" | sort -u | wc -l)
  genes=$(awk -F'\t' -v g="$group" 'index($1, g "_") == 1' "$scratch/run/scores.tsv" | wc -l)
  [ "$clusters" = 1 ] && [ "$genes" = 40 ] || fail "$group: $genes genes in $clusters clusters, not 40 in one"
done
echo "readme_test: the CSV quick start ran as written"

# Python.
python=$(block "## Quick start: Python" python)
[ -n "$python" ] || fail "no Python block in the Python quick start"
interpreter=${PYTHON:-/usr/bin/python3}
if [ -d "$build_dir/python/qorvex" ] && "$interpreter" -c "import numpy, pandas" 2>/dev/null; then
  (cd "$scratch" && PYTHONPATH="$build_dir/python" "$interpreter" -c "$python") >"$scratch/python.out" 2>&1 ||
    { cat "$scratch/python.out" >&2; fail "the Python quick start failed"; }
  for expected in "-1 +2574" "0 +72" "1 +79" "2 +326"; do
    grep -Eq "^ *$expected\$" "$scratch/python.out" || { cat "$scratch/python.out" >&2; fail "Python: no line '$expected'"; }
  done
  echo "readme_test: the Python quick start ran as written"
else
  echo "readme_test: skipped the Python quick start: no Python package in this build or no numpy and pandas"
fi

# R, with the package R CMD check installed.
r=$(block "## Quick start: R" r)
[ -n "$r" ] || fail "no R block in the R quick start"
library=$build_dir/r/qorvex.Rcheck
if command -v Rscript >/dev/null 2>&1 && [ -d "$library/qorvex" ]; then
  (cd "$scratch" && R_LIBS="$library" Rscript -e "$r") >"$scratch/r.out" 2>&1 ||
    { cat "$scratch/r.out" >&2; fail "the R quick start failed"; }
  for size in 72 79 326; do
    grep -q "\b$size\b" "$scratch/r.out" || { cat "$scratch/r.out" >&2; fail "R: no cluster of $size genes"; }
  done
  echo "readme_test: the R quick start ran as written"
else
  echo "readme_test: skipped the R quick start: no Rscript or no R package checked in this build"
fi
