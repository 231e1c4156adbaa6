#!/usr/bin/env bash
# Builds qorvex and runs it on the bundled leukemia example (examples/golub.txt),
# standardised per gene first: qorvex-convert writes examples/golub.qorvex.txt,
# qorvex the result and the other files of the run beside it in examples/,
# with each clustered gene's membership score and the clusters' co-membership,
# and qorvex-report the page examples/report.html.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only the programs are built; the test suite stays configured as it was,
# so scripts/test.sh afterwards builds and runs every test.
cmake --preset release >/dev/null
cmake --build --preset release --parallel "$(nproc)" --target qorvex qorvex-report qorvex-convert >/dev/null
bin=build/release/src
$bin/convert/qorvex-convert examples/golub.txt --standardize
$bin/driver/qorvex --no-progress --scores examples/scores.tsv --comembership examples/comembership.tsv \
  examples/ golub.qorvex.txt 3 8 12 0.1 0.7 5 2 40 0.7 1
result=examples/qorvex_3_8_12_0.1_0.7_5_2_40_0.7_1.txt
$bin/report/qorvex-report "$result" --scores examples/scores.tsv --comembership examples/comembership.tsv \
  -o examples/report.html
echo
echo "Result file: $result"
echo "Scores:      examples/scores.tsv (co-membership: examples/comembership.tsv)"
echo "Report:      examples/report.html"
echo "Programs:    $bin/driver/qorvex, $bin/convert/qorvex-convert, $bin/report/qorvex-report"
