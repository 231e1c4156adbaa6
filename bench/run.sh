#!/usr/bin/env bash
# Performance figures of qorvex, all from one run:
#  - the whole tool on the golub example with the README's parameters;
#  - one k of the search (100 rounds) on synthetic matrices of 3,000, 10,000
#    and 25,000 genes x 60 samples, with the dense reference beside the
#    genome-scale engine at 3,000 and 10,000 genes;
#  - wall time and peak resident memory with 1 thread, 8 threads and all
#    cores, and the share of time in k-means, the assignment and candidate
#    extraction;
#  - the speed-ups over one thread beside the machine's own limit: eight
#    single-thread runs at once, which share nothing, show how much slower
#    each core gets when eight are busy;
#  - one k at k = 10 on the golub example and on 10,000 genes x 128 samples,
#    one thread;
#  - beside every one-k figure the distances computed and those the
#    bounds of the k-means passes skipped (in the passes and in the
#    assignment of every gene), the distance pair-samples per second and
#    their share of one core's limit, the limit taken from an add-throughput
#    loop measured in the same run (each pair-sample needs one subtraction
#    and one addition on the add pipes);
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

# Each repetition runs every configuration of a table once, one after the
# other, so that a machine whose speed drifts over minutes (a shared one
# does) slows the runs that are compared alike; speed-ups are the median of
# the ratios within a repetition.
reps=${QORVEX_BENCH_REPEATS:-3}
declare -A rows walls

# once LABEL COMMAND...: one run of the command; keeps its wall time, peak
# resident memory and the parts of its time.
once() {
  local label=$1
  shift
  local err w rss parts moves distances pairs
  err=$("$bin/measure" "$@" 2>&1 >/dev/null) || { echo "$label failed:"; echo "$err"; exit 1; }
  pairs=$(sed -n 's/^pairs: .* \([0-9.]*\) G\/s$/\1/p' <<<"$err")
  if [ -n "$pairs" ]; then
    pairs="; $pairs G pair-samples/s = $(awk -v p="$pairs" -v l="$limit" 'BEGIN { printf "%.2f", p / l }') of the limit"
  fi
  w=$(sed -n 's/^measure: wall=\([0-9.]*\).*/\1/p' <<<"$err")
  rss=$(sed -n 's/.*maxrss_mb=\([0-9.]*\).*/\1/p' <<<"$err")
  parts=$(sed -n 's/^parts: total=[0-9.]*s //p' <<<"$err")
  moves=$(sed -n 's/^k-means iterations: \([0-9]*\) with the moves made at once, \([0-9]*\) one by one/; k-means moves made at once in \1 iterations, one by one in \2/p' <<<"$err")
  distances=$(sed -n 's/^k-means distances: \([0-9]*\) computed, \([0-9]*\) skipped (\([0-9.]*\)% computed, \([0-9.]*\)x fewer)/; k-means distances \1 computed, \2 skipped (\4x fewer)/p' <<<"$err")
  distances+=$(sed -n 's/^assignment distances: \([0-9]*\) computed, \([0-9]*\) skipped.*/; assignment distances \1 computed, \2 skipped/p' <<<"$err")
  rows[$label]+="$w|$rss|$parts$moves$distances$pairs"$'\n'
  walls[$label]+="$w "
}

# together LABEL COUNT GENES: COUNT single-thread runs of one k started at
# once; keeps their mean wall time. Nothing is shared between them, so
# they show how much this machine slows each busy core when COUNT are busy.
together() {
  local label=$1 count=$2 n=$3 i sum=0 w
  local pids=()
  for ((i = 0; i < count; i++)); do
    "$bin/measure" "$bin/search_bench" onek "$n" 1 fast >/dev/null 2>"$work/together$i" &
    pids+=($!)
  done
  for ((i = 0; i < count; i++)); do
    wait "${pids[$i]}" || { echo "$label failed:"; cat "$work/together$i"; exit 1; }
    w=$(sed -n 's/^measure: wall=\([0-9.]*\).*/\1/p' "$work/together$i")
    sum=$(awk -v a="$sum" -v b="$w" 'BEGIN { print a + b }')
  done
  walls[$label]+="$(awk -v a="$sum" -v c="$count" 'BEGIN { printf "%.3f", a / c }') "
}

# show LABEL: the row of the run with the median wall time, with the
# largest peak resident memory of all its runs.
show() {
  local label=$1 median max
  median=$(printf '%s' "${rows[$label]}" | sort -t'|' -k1,1g | sed -n "$(((reps + 1) / 2))p")
  max=$(printf '%s' "${rows[$label]}" | cut -d'|' -f2 | sort -g | tail -1)
  printf '%-34s %9.2f s %9.1f MB   %s\n' "$label" "${median%%|*}" "$max" "${median##*|}"
}

# paired A B [FACTOR]: the median over the repetitions of FACTOR x wall(A) / wall(B).
paired() {
  paste <(tr ' ' '\n' <<<"${walls[$1]}" | sed '/^$/d') <(tr ' ' '\n' <<<"${walls[$2]}" | sed '/^$/d') |
    awk -v f="${3:-1}" '{ printf "%.6f\n", f * $1 / $2 }' | sort -g |
    awk '{ r[NR] = $1 } END { printf "%.2f", r[int((NR + 1) / 2)] }'
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
"$bin/search_bench" addlimit
limit=$("$bin/search_bench" addlimit | sed -n 's/.*limit \([0-9.]*\) G pair-samples.*/\1/p')
echo "each row: median of $reps runs"
printf '%-34s %11s %12s   %s\n' "run" "wall" "peak RSS" "time in k-means / assignment / extraction"
params=(3 10 15 0.1 0.7 5 3 100 0.7 1)
for ((r = 0; r < reps; r++)); do
  once "golub tool, 1 thread" "$bin/search_bench" tool --threads 1 --no-progress "$work/" golub.txt "${params[@]}"
  once "golub tool, $cores threads" "$bin/search_bench" tool --threads "$cores" --no-progress "$work/" golub.txt "${params[@]}"
done
show "golub tool, 1 thread"
show "golub tool, $cores threads"

for ((r = 0; r < reps; r++)); do
  once "golub, one k = 10, 1 thread" "$bin/search_bench" onefile "$work/golub.txt" 1 10
  once "10000 x 128, one k = 10, 1 thread" "$bin/search_bench" onek 10000 1 fast 10 128
done
show "golub, one k = 10, 1 thread"
show "10000 x 128, one k = 10, 1 thread"

sizes=(3000 10000 25000)
[ $quick -eq 1 ] && sizes=(3000 10000)
eight=$((cores < 8 ? cores : 8))
for n in "${sizes[@]}"; do
  for ((r = 0; r < reps; r++)); do
    if [ "$n" -le 10000 ]; then once "$n genes, one k, dense reference" "$bin/search_bench" onek "$n" 1 dense; fi
    once "$n genes, one k, 1 thread" "$bin/search_bench" onek "$n" 1 fast
    if [ "$cores" -gt 8 ]; then once "$n genes, one k, 8 threads" "$bin/search_bench" onek "$n" 8 fast; fi
    once "$n genes, one k, $cores threads" "$bin/search_bench" onek "$n" "$cores" fast
    together "$n together" "$eight" "$n"
  done
  if [ "$n" -le 10000 ]; then show "$n genes, one k, dense reference"; fi
  show "$n genes, one k, 1 thread"
  if [ "$cores" -gt 8 ]; then show "$n genes, one k, 8 threads"; fi
  show "$n genes, one k, $cores threads"
done
echo
for n in 3000 10000; do
  echo "$n genes: dense reference / new engine on 1 thread = $(paired "$n genes, one k, dense reference" "$n genes, one k, 1 thread")x"
done
echo
echo "speed-up over 1 thread, median of the repetitions' ratios (target on 8 threads: 0.6 x 8 = 4.8x)."
echo "machine limit: $eight single-thread runs started at once; $eight threads sharing one run without any"
echo "loss could be at most $eight x (one run alone) / (the mean of those runs) faster than one."
for n in "${sizes[@]}"; do
  if [ "$cores" -gt 8 ]; then
    echo "$n genes: 8 threads $(paired "$n genes, one k, 1 thread" "$n genes, one k, 8 threads")x, $cores threads $(paired "$n genes, one k, 1 thread" "$n genes, one k, $cores threads")x; machine limit on $eight: $(paired "$n genes, one k, 1 thread" "$n together" "$eight")x"
  else
    echo "$n genes: $cores threads $(paired "$n genes, one k, 1 thread" "$n genes, one k, $cores threads")x; machine limit on $eight: $(paired "$n genes, one k, 1 thread" "$n together" "$eight")x"
  fi
done
echo
if [ -x "$bin/kernel_bench" ]; then
  echo "distance kernel beside a plain unmasked squared-difference loop:"
  "$bin/kernel_bench" --benchmark_min_time=0.2
fi
