#!/usr/bin/env bash
# A long crash run (not part of CI): the log crash test with extra seeded rounds of every random
# crash policy, about a million crash states; prints the count the test covered (and its progress
# every 100,000 states, so a run stopped early still says how far it got).
#   scripts/crash_states.sh [extra rounds, default 230]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-230}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target core_storage_wal_crash_test
VYKE_CRASH_EXTRA_SEEDS=$rounds ./build/release/core_storage_wal_crash_test | grep --line-buffered -E 'crash states|PASSED|FAILED'
