#!/usr/bin/env bash
# One-k figures of this tree's search benchmark beside those of another
# revision, in one run: the other revision's tree is exported (git
# archive) into a scratch directory and its benchmark built there; then
# the two binaries run one after the other, REPEATS times (5 unless
# QORVEX_BENCH_REPEATS says otherwise), one thread, on each configuration,
# and the median of the ratios of their times is printed with the fastest
# time of each (a shared machine slows single runs at random; alternating
# runs share its drift).
# Usage: bash bench/against.sh [REVISION]   (default: main)
set -euo pipefail
cd "$(dirname "$0")/.."
revision=${1:-main}
reps=${QORVEX_BENCH_REPEATS:-5}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
git archive "$revision" | tar -x -C "$scratch"
(cd "$scratch" && cmake --preset bench >/dev/null && cmake --build --preset bench -j8 >/dev/null)
cmake --preset bench >/dev/null
cmake --build --preset bench -j8 >/dev/null
theirs=$scratch/build/bench/bench/search_bench
ours=build/bench/bench/search_bench
cp examples/golub.txt "$scratch/golub.txt"

total() { sed -n 's/^parts: total=\([0-9.]*\)s.*/\1/p'; }
compare() {
  local label=$1
  shift
  local a b ratios=() fastA=999 fastB=999
  for ((r = 0; r < reps; r++)); do
    a=$("$theirs" "$@" 2>&1 | total)
    b=$("$ours" "$@" 2>&1 | total)
    ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
    fastA=$(awk -v x="$a" -v y="$fastA" 'BEGIN { print (x < y ? x : y) }')
    fastB=$(awk -v x="$b" -v y="$fastB" 'BEGIN { print (x < y ? x : y) }')
  done
  local median
  median=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n "$(((reps + 1) / 2))p")
  printf '%-36s %s %8.3f s   this tree %8.3f s   %s / this tree: %.2fx (median of %d ratios)\n' "$label" \
    "$revision" "$fastA" "$fastB" "$revision" "$median" "$reps"
  "$ours" "$@" 2>&1 | sed -n 's/^\(k-means distances\|assignment distances\)/    \1/p'
}
compare "golub, one k = 10, 1 thread" onefile "$scratch/golub.txt" 1 10
compare "10000 x 128, one k = 10, 1 thread" onek 10000 1 fast 10 128
compare "10000 x 60, one k = 12, 1 thread" onek 10000 1 fast
