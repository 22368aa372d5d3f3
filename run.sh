#!/usr/bin/env bash
# Builds vyke (Release) and runs the integrity program at full size in a scratch directory.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
vyke_install_missing

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

bin="$PWD/build/release/integrity_test"
if [ ! -x "$bin" ]; then
  echo "run.sh: the build succeeded, but the integrity program (integrity_test) does not exist yet"
  exit 0
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vyke-integrity.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
"$bin"
