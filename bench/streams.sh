#!/usr/bin/env bash
# Figures of the round streams, all from one run:
#  - one k of the search (100 rounds, k = 12, one pass, subsample 0.7) on the
#    synthetic matrices of 3,000, 10,000 and 25,000 genes x 60 samples and
#    5,000 genes x 1,000 samples, with the classic stream and with
#    --round-streams, at 1, 2, 4 and 8 threads: wall time, speed-up over the
#    classic stream on one thread, CPU time and peak resident memory;
#  - beside them the machine's own limit: eight single-thread runs started at
#    once share nothing, so eight threads could at best be 8 x (one run alone)
#    / (their mean) faster than one; each speed-up is also shown as a share
#    of that limit;
#  - two speed-ups: over the classic stream on one thread (the figure the
#    targets name), and over the same stream on one thread, against the
#    limit of eight runs of that stream at once (the fair figure: the two
#    streams draw other random numbers, so k-means takes another number of
#    iterations, shown in the last column);
#  - the fair figure again for the k alone, as each process times it inside
#    (the benchmark's "parts: total"): making the synthetic matrix and
#    starting and ending a process run on one thread in every run, so in
#    the whole-process figures they count against eight threads and not
#    against eight processes;
#  - the lengths of the round streams' rounds on one thread, and the share of
#    an even split that eight threads taking those rounds in round order
#    could reach at best (their unequal lengths alone, nothing else costing);
#  - qorvex-mpi at 1, 2 and 4 ranks x 2 threads against one process at 8
#    threads, on the whole tool with one k of 100 rounds,
#    with the CPU time of the whole job.
# Usage: bash bench/streams.sh [--quick]   (--quick: 3,000 and 10,000 genes only)
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
[ "${1:-}" = "--quick" ] && quick=1

bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel "$(nproc)" >/dev/null
bin=build/bench/bench
mpi=build/bench/src/mpi/qorvex-mpi
tool=build/bench/src/driver/qorvex
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# ktime FILE: the seconds of the k inside the process (the benchmark's
# "parts: total="), 0 when it reports none.
ktime() { sed -n 's/^parts: total=\([0-9.]*\)s.*/\1/p' "$1" | awk '{ t = $1 } END { print t + 0 }'; }

# timed COMMAND...: runs it under measure; prints "WALL CPU RSS ITERATIONS
# KTIME" (k-means iterations and the k's own seconds, when the command
# reports them). Its standard error stays in $work/last.err.
timed() {
  local err its
  err=$("$bin/measure" "$@" 2>&1 >/dev/null) || { echo "failed: $*" >&2; echo "$err" >&2; exit 1; }
  printf '%s\n' "$err" >"$work/last.err"
  its=$(sed -n 's/^k-means iterations: \([0-9]*\) with the moves made at once, \([0-9]*\) one by one/\1 \2/p' <<<"$err" |
    awk '{ print $1 + $2 }')
  echo "$(sed -n 's/^measure: wall=\([0-9.]*\) maxrss_mb=\([0-9.]*\) status=[0-9]* cpu=\([0-9.]*\).*/\1 \3 \2/p' <<<"$err") ${its:-0} $(ktime "$work/last.err")"
}

# limit GENES SAMPLES MODE: eight single-thread runs at once; prints their
# mean wall time and the mean seconds of their k inside the process.
limit() {
  local i pids=() sum=0 ksum=0 w
  for ((i = 0; i < 8; i++)); do
    "$bin/measure" "$bin/search_bench" onek "$1" 1 "$3" 12 "$2" >/dev/null 2>"$work/together$i" &
    pids+=($!)
  done
  for ((i = 0; i < 8; i++)); do
    wait "${pids[$i]}" || { echo "together run failed" >&2; cat "$work/together$i" >&2; exit 1; }
    w=$(sed -n 's/^measure: wall=\([0-9.]*\).*/\1/p' "$work/together$i")
    sum=$(awk -v a="$sum" -v b="$w" 'BEGIN { print a + b }')
    ksum=$(awk -v a="$ksum" -v b="$(ktime "$work/together$i")" 'BEGIN { print a + b }')
  done
  awk -v a="$sum" -v k="$ksum" 'BEGIN { printf "%.3f %.3f\n", a / 8, k / 8 }'
}

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
sizes=("3000 60" "10000 60" "25000 60" "5000 1000")
[ $quick -eq 1 ] && sizes=("3000 60" "10000 60")
echo "speed-up: over the classic stream on one thread; of limit: the speed-up on 8 threads over the machine's"
echo "limit (eight classic single-thread runs at once). own: over the same stream on one thread; of own limit:"
echo "that on 8 threads over the limit of eight single-thread runs of the same stream at once (the fair figure)."
printf '%-14s %-7s %7s %8s %8s %8s %7s %8s %8s %9s %10s\n' "matrix" "stream" "threads" "wall" "speed-up" "of limit" \
  "own" "of own" "CPU" "peak RSS" "iterations"
for size in "${sizes[@]}"; do
  read -r n m <<<"$size"
  declare -A wall=() cpu=() rss=() its=() limits=() ktimes=() klimits=()
  for mode in fast streams; do
    for t in 1 2 4 8; do
      read -r w c r i kt < <(timed "$bin/search_bench" onek "$n" "$t" "$mode" 12 "$m")
      wall[$mode$t]=$w cpu[$mode$t]=$c rss[$mode$t]=$r its[$mode$t]=$i ktimes[$mode$t]=$kt
      if [ "$mode$t" = streams1 ]; then
        schedule=$(sed -n 's/^rounds: //p' "$work/last.err")
      fi
    done
    read -r together ktogether < <(limit "$n" "$m" "$mode")
    limits[$mode]=$(awk -v b="${wall[${mode}1]}" -v t="$together" 'BEGIN { printf "%.2f", 8 * b / t }')
    klimits[$mode]=$(awk -v b="${ktimes[${mode}1]}" -v t="$ktogether" 'BEGIN { if (t > 0) printf "%.2f", 8 * b / t; else print 0 }')
    echo "$n x $m: $mode limit on 8 threads ${limits[$mode]}x (eight single-thread runs at once: ${together} s each, one alone ${wall[${mode}1]} s)" >>"$work/limits"
    echo "$n x $m: $mode, the k alone: one thread ${ktimes[${mode}1]} s, 8 threads ${ktimes[${mode}8]} s, eight single-thread runs at once ${ktogether} s each: limit ${klimits[$mode]}x, 8 threads at $(awk -v b="${ktimes[${mode}1]}" -v w="${ktimes[${mode}8]}" -v l="${klimits[$mode]}" 'BEGIN { if (w > 0 && l > 0) printf "%.2f", b / w / l; else print "-" }') of it" >>"$work/klimits"
  done
  base=${wall[fast1]}
  for mode in fast streams; do
    label=$([ "$mode" = fast ] && echo classic || echo rounds)
    for t in 1 2 4 8; do
      w=${wall[$mode$t]}
      printf '%-14s %-7s %7s %7.2fs %7.2fx %8s %6.2fx %8s %7.2fs %6.1f MB %10s\n' "$n x $m" "$label" "$t" "$w" \
        "$(awk -v b="$base" -v w="$w" 'BEGIN { print b / w }')" \
        "$([ "$t" = 8 ] && awk -v b="$base" -v w="$w" -v l="${limits[fast]}" 'BEGIN { printf "%.2f", b / w / l }' || echo -)" \
        "$(awk -v b="${wall[${mode}1]}" -v w="$w" 'BEGIN { print b / w }')" \
        "$([ "$t" = 8 ] && awk -v b="${wall[${mode}1]}" -v w="$w" -v l="${limits[$mode]}" 'BEGIN { printf "%.2f", b / w / l }' || echo -)" \
        "${cpu[$mode$t]}" "${rss[$mode$t]}" "${its[$mode$t]}"
    done
    echo "$n x $m, $label stream, 1 thread: $(awk -v w="${wall[${mode}1]}" -v i="${its[${mode}1]}" 'BEGIN { if (i > 0) printf "%.0f", 1e6 * w / i; else print "-" }') us per k-means iteration"
  done
  echo "$n x $m, rounds stream, 1 thread, its rounds: $schedule"
  cat "$work/limits" "$work/klimits"
  rm -f "$work/limits" "$work/klimits"
  unset wall cpu rss its limits ktimes klimits
done

echo
if [ ! -x "$mpi" ] || ! command -v mpirun >/dev/null 2>&1; then
  echo "qorvex-mpi: not built or mpirun missing; skipped"
  exit 0
fi
mpisizes=(3000 25000)
[ $quick -eq 1 ] && mpisizes=(3000)
params=(1 12 12 0.1 0.7 5 2 100 0.7 1)
printf '%-16s %-34s %9s %9s %9s\n' "matrix" "run" "wall" "vs 1 x 8" "CPU"
for n in "${mpisizes[@]}"; do
  mkdir -p "$work/m$n"
  "$bin/search_bench" write "$n" 60 "$work/m$n/data.txt"
  read -r single singlecpu _ < <(timed "$tool" --threads 8 --no-progress --round-streams "$work/m$n/" data.txt "${params[@]}")
  printf '%-16s %-34s %8.2fs %9s %8.2fs\n' "$n x 60" "one process, 8 threads" "$single" "1.00" "$singlecpu"
  reference=$(md5sum <"$work/m$n/qorvex_1_12_12_0.1_0.7_5_2_100_0.7_1.txt")
  # On one machine the ranks talk through shared memory; Open MPI's default
  # start also probes its network layers (UCX), about 0.2 s of MPI_Init
  # here, so the runs name the shared-memory transports, and the last line
  # shows the default start beside them.
  for ranks in 1 2 4 default; do
    local_mca=(--mca pml ob1 --mca btl self,vader)
    np=$ranks label="qorvex-mpi $ranks ranks x 2 threads"
    if [ "$ranks" = default ]; then
      local_mca=() np=4 label="qorvex-mpi 4 x 2, default transports"
    fi
    read -r w c _ < <(timed mpirun --oversubscribe --bind-to none "${local_mca[@]}" -np "$np" "$mpi" --threads 2 \
      --no-progress --round-streams "$work/m$n/" data.txt "${params[@]}")
    same=$([ "$(md5sum <"$work/m$n/qorvex_1_12_12_0.1_0.7_5_2_100_0.7_1.txt")" = "$reference" ] && echo "same file" || echo "FILE DIFFERS")
    printf '%-16s %-34s %8.2fs %8.2fx %8.2fs  %s\n' "$n x 60" "$label" "$w" \
      "$(awk -v s="$single" -v w="$w" 'BEGIN { printf "%.2f", w / s }')" "$c" "$same"
  done
done
