#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, builds a small program
# against it with find_package(qorvex) and runs it.
# Arguments: the build directory, the source directory, the expected output.
set -euo pipefail
build=$1
source=$2
expected=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
# The public headers and nothing else: the engine's own stay in the tree.
installed=$(cd "$scratch/prefix/include" && find . -type f -o -type l | sort | tr '\n' ' ')
if [ "$installed" != "./qorvex/qorvex.h ./qorvex/types.h " ]; then
  echo "installed headers: $installed; expected only ./qorvex/qorvex.h ./qorvex/types.h" >&2
  exit 1
fi
cmake -S "$source/tests/consumer" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$scratch/build" >/dev/null
got=$("$scratch/build/consumer")
if [ "$got" != "$expected" ]; then
  echo "consumer printed '$got', expected '$expected'" >&2
  exit 1
fi
