#!/usr/bin/env bash
# How well the thread pool shares the machine. Every run is pinned to eight
# cores; each workload runs with 1 and 8 threads, alone and with one of
# the eight cores kept busy by another process (a busy loop pinned to it).
# Prints the median wall and CPU time (user + system) of each and the
# figures the pool is held to:
#   busy/alone  wall time at 8 threads with a core busy over its time alone
#   cpu8/cpu1   CPU time at 8 threads over the CPU time at one thread
# Workloads: one k of the search (100 rounds) on the synthetic 3,000-gene
# matrix, and the whole tool on the golub example with the README's
# parameters.
# Usage: bash bench/sharing.sh [CORES]   (CORES: the eight cores to pin to,
# as taskset takes them; default 0-7). QORVEX_BENCH_REPEATS sets the
# repetitions (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."
cores=${1:-0-7}
reps=${QORVEX_BENCH_REPEATS:-3}
command -v taskset >/dev/null || { echo "sharing.sh needs taskset (util-linux)"; exit 1; }

bash scripts/setup.sh >/dev/null
cmake --preset bench >/dev/null
cmake --build --preset bench --parallel 4 >/dev/null
bin=build/bench/bench
work=$(mktemp -d)
busy=
cleanup() {
  [ -n "$busy" ] && kill "$busy" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cp examples/golub.txt "$work/"
last=$(taskset -c "$cores" nproc)
[ "$last" = 8 ] || echo "note: $cores holds $last cores, not 8"
# The busy core: the last of the set.
busyCore=$(taskset -c "$cores" bash -c 'grep Cpus_allowed_list /proc/self/status' | awk '{print $2}' |
  tr ',' '\n' | tail -1 | awk -F- '{print $NF}')

declare -A walls cpus

# once LABEL COMMAND...: one pinned run; keeps its wall and CPU time.
once() {
  local label=$1 err
  shift
  err=$(taskset -c "$cores" "$bin/measure" "$@" 2>&1 >/dev/null) || { echo "$label failed:"; echo "$err"; exit 1; }
  walls[$label]+="$(sed -n 's/^measure: wall=\([0-9.]*\).*/\1/p' <<<"$err") "
  cpus[$label]+="$(sed -n 's/^measure: .*cpu=\([0-9.]*\).*/\1/p' <<<"$err") "
}

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

startBusy() {
  taskset -c "$busyCore" bash -c 'while :; do :; done' &
  busy=$!
}
stopBusy() {
  kill "$busy"
  wait "$busy" 2>/dev/null || true
  busy=
}

workloads=("onek3000" "golub")
run_workload() {
  local name=$1 threads=$2 label=$3
  case $name in
    onek3000) once "$label" "$bin/search_bench" onek 3000 "$threads" fast ;;
    golub) once "$label" "$bin/search_bench" tool --no-progress --threads "$threads" "$work/" golub.txt 3 10 15 0.1 0.7 5 3 100 0.7 1 ;;
  esac
}

for ((r = 0; r < reps; r++)); do
  for w in "${workloads[@]}"; do
    for t in 1 8; do run_workload "$w" "$t" "$w/$t/alone"; done
    startBusy
    for t in 1 8; do run_workload "$w" "$t" "$w/$t/busy"; done
    stopBusy
  done
done

echo "Pinned to cores $cores, core $busyCore kept busy in the 'busy' runs; medians of $reps runs"
printf "%-10s %-8s %-6s %9s %9s\n" workload threads load wall_s cpu_s
for w in "${workloads[@]}"; do
  for t in 1 8; do
    for m in alone busy; do
      l="$w/$t/$m"
      printf '%-10s %-8s %-6s %9s %9s\n' "$w" "$t" "$m" "$(median "${walls[$l]}")" "$(median "${cpus[$l]}")"
    done
  done
  a=$(median "${walls[$w/8/alone]}")
  b=$(median "${walls[$w/8/busy]}")
  c1=$(median "${cpus[$w/1/alone]}")
  c8=$(median "${cpus[$w/8/alone]}")
  awk -v w="$w" -v a="$a" -v b="$b" -v c1="$c1" -v c8="$c8" \
    'BEGIN {printf "%s: 8 threads busy/alone %.2fx (target <= 1.3), cpu8/cpu1 %.2fx (target <= 1.3)\n", w, b / a, c8 / c1}'
done
