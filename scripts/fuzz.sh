#!/usr/bin/env bash
# Builds the libFuzzer programs (fuzz preset: clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed
# corpus in fuzz/corpus/<target>. Any finding (crash, sanitizer report,
# timeout, out-of-memory) fails the script; the input that found it is kept
# under build/fuzz/artifacts and belongs in fuzz/corpus/<target> as a
# regression case once the fault is fixed.
#
#   scripts/fuzz.sh [SECONDS]   seconds per target, 60 by default
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

bash scripts/setup.sh clang libclang-rt-14-dev

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --parallel "$(nproc)"

bin=build/fuzz/fuzz
status=0
for target in datafile arguments report convert; do
  # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
  work=build/fuzz/work/$target
  artifacts=build/fuzz/artifacts
  mkdir -p "$work" "$artifacts"
  echo "== fuzzing $target for ${seconds}s"
  if "$bin/${target}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -dict="fuzz/$target.dict" -artifact_prefix="$artifacts/$target-" -print_final_stats=1 \
      "$work" "fuzz/corpus/$target" </dev/null >"build/fuzz/$target.log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units)' "build/fuzz/$target.log" || true
  else
    echo "fuzz: $target found a fault; see build/fuzz/$target.log and $artifacts/$target-*" >&2
    tail -n 40 "build/fuzz/$target.log" >&2
    status=1
  fi
done
exit $status
