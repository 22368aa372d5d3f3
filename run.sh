#!/usr/bin/env bash
# Builds the library and the integrity program (Release) and runs the program at full size in a
# scratch directory. ./test.sh builds everything else (tests, tool, benchmarks).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
vyke_install_missing

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target integrity_test

bin="$PWD/build/release/integrity_test"
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vyke-integrity.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$bin"
