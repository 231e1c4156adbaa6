#!/usr/bin/env bash
# Builds qorvex and runs it on the bundled leukemia example, standardised per
# gene first (qorvex-convert writes examples/golub.qorvex.txt). The result
# file and the other files of the run are written beside it, in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only the programs are built; the test suite stays configured as it was,
# so scripts/test.sh afterwards builds and runs every test.
cmake --preset release >/dev/null
cmake --build --preset release --parallel "$(nproc)" --target qorvex qorvex-report qorvex-convert >/dev/null
./build/release/src/convert/qorvex-convert examples/golub.txt --standardize
./build/release/src/driver/qorvex --no-progress examples/ golub.qorvex.txt 3 10 15 0.1 0.7 5 3 100 0.7 1
echo
echo "Result file: examples/qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1.txt"
if [ -x build/release/src/report/qorvex-report ]; then
  ./build/release/src/report/qorvex-report examples/qorvex_3_10_15_0.1_0.7_5_3_100_0.7_1.txt \
    -o examples/report.html
  echo "Report:      examples/report.html"
fi
