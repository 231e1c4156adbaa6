#!/usr/bin/env bash
# Speed and memory of qorvex-convert on a matrix of typical size: 22,000
# genes x 60 samples with 1% missing values (NA), written as a gzip CSV, and
# the same as plain CSV; each converted plain and with --log2 --min-present
# 0.8 --top-variance 5000 --standardize. Prints wall time and peak resident
# memory, the median of 3 runs (QORVEX_BENCH_REPEATS to change).
# Usage: bash bench/convert.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$(nproc)" --target qorvex-convert measure >/dev/null
bin=build/bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Deterministic values from a fixed integer recurrence (exact in any awk).
awk -v genes=22000 -v samples=60 'BEGIN {
  x = 12345; m = 2147483647
  line = "gene"; for (s = 1; s <= samples; ++s) line = line ",S" s; print line
  for (g = 1; g <= genes; ++g) {
    line = "\"ID_" g "\""
    for (s = 1; s <= samples; ++s) {
      x = (x * 16807) % m
      if (x % 100 == 0) { line = line ",NA"; continue }
      line = line "," sprintf("%.5f", 2 + 12 * x / m)
    }
    print line
  }
}' >"$work/matrix.csv"
gzip -c "$work/matrix.csv" >"$work/matrix.csv.gz"
printf 'input: 22000 genes x 60 samples, %s bytes as CSV, %s bytes as gzip CSV\n' \
  "$(stat -c %s "$work/matrix.csv")" "$(stat -c %s "$work/matrix.csv.gz")"

reps=${QORVEX_BENCH_REPEATS:-3}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
row() {
  local label=$1
  shift
  local walls=() rss=()
  for ((i = 0; i < reps; ++i)); do
    err=$("$bin/bench/measure" "$bin/src/convert/qorvex-convert" "$@" -o "$work/out.txt" 2>&1) ||
      { echo "$label failed:"; echo "$err"; exit 1; }
    walls+=("$(sed -n 's/^measure: wall=\([0-9.]*\).*/\1/p' <<<"$err")")
    rss+=("$(sed -n 's/^measure: .*maxrss_mb=\([0-9.]*\).*/\1/p' <<<"$err")")
  done
  printf '%-44s %8.2f s %8.0f MB\n' "$label" "$(printf '%s\n' "${walls[@]}" | median)" \
    "$(printf '%s\n' "${rss[@]}" | median)"
}
printf '%-44s %10s %11s\n' "conversion" "wall" "peak RSS"
row "gzip CSV" "$work/matrix.csv.gz"
row "gzip CSV, all preparation steps" "$work/matrix.csv.gz" --log2 --min-present 0.8 --top-variance 5000 --standardize
row "plain CSV" "$work/matrix.csv"
row "plain CSV, all preparation steps" "$work/matrix.csv" --log2 --min-present 0.8 --top-variance 5000 --standardize
