#!/usr/bin/env bash
# Performance figures of qorvex, all from one run:
#  - the whole tool on the golub example with the README's parameters;
#  - one k of the search (100 rounds) on synthetic matrices of 3,000, 10,000
#    and 25,000 genes x 60 samples, with the dense reference beside the
#    genome-scale engine at 3,000 and 10,000 genes;
#  - wall time and peak resident memory with 1 thread and with all cores,
#    and the share of time in k-means, the assignment and candidate extraction;
#  - the distance kernel beside a plain unmasked squared-difference loop.
# Each configuration runs 3 times (QORVEX_BENCH_REPEATS to change) and the
# median is shown.
# Usage: bash bench/run.sh [--quick]   (--quick skips the 25,000-gene runs)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$(nproc)" >/dev/null
bin=build/bench/bench
cores=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp examples/golub.txt "$work/"

# run LABEL COMMAND...: the command $reps times; prints a row of the table
# with the median wall time (the machine may be shared, and single runs
# swing), the largest peak resident memory, and the parts of the median run.
reps=${QORVEX_BENCH_REPEATS:-3}
declare -A wall
run() {
  local label=$1
  shift
  local err rows=() i
  for ((i = 0; i < reps; i++)); do
    err=$("$bin/measure" "$@" 2>&1 >/dev/null) || { echo "$label failed:"; echo "$err"; exit 1; }
    local w rss parts moves
    w=$(sed -n 's/^measure: wall=\([0-9.]*\).*/\1/p' <<<"$err")
    rss=$(sed -n 's/.*maxrss_mb=\([0-9.]*\).*/\1/p' <<<"$err")
    parts=$(sed -n 's/^parts: total=[0-9.]*s //p' <<<"$err")
    moves=$(sed -n 's/^k-means iterations: \([0-9]*\) with the moves made at once, \([0-9]*\) one by one/; k-means moves made at once in \1 iterations, one by one in \2/p' <<<"$err")
    rows+=("$w|$rss|$parts$moves")
  done
  local median max
  median=$(printf '%s\n' "${rows[@]}" | sort -t'|' -k1,1g | sed -n "$(((reps + 1) / 2))p")
  max=$(printf '%s\n' "${rows[@]}" | cut -d'|' -f2 | sort -g | tail -1)
  wall[$label]=${median%%|*}
  printf '%-34s %9.2f s %9.1f MB   %s\n' "$label" "${median%%|*}" "$max" "${median##*|}"
}
ratio() { awk -v a="${wall[$1]}" -v b="${wall[$2]}" 'BEGIN { printf "%.2f", a / b }'; }

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "each row: median of $reps runs"
printf '%-34s %11s %12s   %s\n' "run" "wall" "peak RSS" "time in k-means / assignment / extraction"
params=(3 10 15 0.1 0.7 5 3 100 0.7 1)
run "golub tool, 1 thread" "$bin/search_bench" tool --threads 1 --no-progress "$work/" golub.txt "${params[@]}"
run "golub tool, $cores threads" "$bin/search_bench" tool --threads "$cores" --no-progress "$work/" golub.txt "${params[@]}"
sizes=(3000 10000 25000)
[ $quick -eq 1 ] && sizes=(3000 10000)
for n in "${sizes[@]}"; do
  if [ "$n" -le 10000 ]; then run "$n genes, one k, dense reference" "$bin/search_bench" onek "$n" 1 dense; fi
  run "$n genes, one k, 1 thread" "$bin/search_bench" onek "$n" 1 fast
  if [ "$cores" -gt 8 ]; then run "$n genes, one k, 8 threads" "$bin/search_bench" onek "$n" 8 fast; fi
  run "$n genes, one k, $cores threads" "$bin/search_bench" onek "$n" "$cores" fast
done
echo
for n in 3000 10000; do
  echo "$n genes: dense reference / new engine on 1 thread = $(ratio "$n genes, one k, dense reference" "$n genes, one k, 1 thread")x"
done
for n in "${sizes[@]}"; do
  if [ "$cores" -gt 8 ]; then
    echo "$n genes: speed-up of 8 threads over 1 = $(ratio "$n genes, one k, 1 thread" "$n genes, one k, 8 threads")x"
  fi
  echo "$n genes: speed-up of $cores threads over 1 = $(ratio "$n genes, one k, 1 thread" "$n genes, one k, $cores threads")x"
done
echo
if [ -x "$bin/kernel_bench" ]; then
  echo "distance kernel beside a plain unmasked squared-difference loop:"
  "$bin/kernel_bench" --benchmark_min_time=0.2
fi
