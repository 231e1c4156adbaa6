#!/usr/bin/env bash
# Builds and runs the whole test suite twice: an optimised build, and a build
# under AddressSanitizer and UndefinedBehaviorSanitizer that fails on any
# report. The tests that run threads (the pool, the threaded engines) run a
# third time under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tools of the page test (xmllint, a headless browser) are installed here,
# never by the tests themselves.
bash scripts/setup.sh libxml2-utils chromium
jobs=$(nproc)
# Tests are switched on explicitly: a build directory configured before (by
# scripts/run-example.sh or by hand) may hold QORVEX_TESTS=OFF in its cache.
# A build that runs no test at all fails (--no-tests=error).
for preset in release sanitize; do
  echo "== $preset build"
  cmake --preset "$preset" -DQORVEX_TESTS=ON >/dev/null
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" --parallel "$jobs" --no-tests=error
done
echo "== threads build"
cmake --preset threads -DQORVEX_TESTS=ON >/dev/null
cmake --build --preset threads --parallel "$jobs"
ctest --preset threads --parallel "$jobs" --no-tests=error

# The fuzzers, a bounded time each; a finding fails the run.
echo "== fuzz"
bash scripts/fuzz.sh
