#!/usr/bin/env bash
# Builds and runs the whole test suite twice: an optimised build, and a build
# under AddressSanitizer and UndefinedBehaviorSanitizer that fails on any
# report. The tests that run threads (the pool, the threaded engines) run a
# third time under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
for preset in release sanitize; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" --parallel "$jobs"
done
echo "== threads build"
cmake --preset threads >/dev/null
cmake --build --preset threads --parallel "$jobs"
ctest --preset threads --parallel "$jobs"

# The fuzzers, a bounded time each; a finding fails the run.
echo "== fuzz"
bash scripts/fuzz.sh
