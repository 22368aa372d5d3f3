#!/usr/bin/env bash
# A kill soak (not part of CI): a worker process runs the mixed workload with the automatic commit
# on and journals every commit that returned; it is killed (SIGKILL) at a random moment, the file
# is reopened and verified (structural check, nothing journaled lost, the content one commit's,
# no page lost but the killed handle's log spares), and the next worker goes on from there.
#   scripts/kill_soak.sh [kills, default 200] [max ms before a kill, default 400]
# Environment: KILL_SOAK_DIR (scratch directory, default build/kill_soak), KILL_SOAK_DELAY_US
# (automatic commit delay, default 1000), KILL_SOAK_THRESHOLD (dirty pages, default 24).
set -euo pipefail
cd "$(dirname "$0")/.."
kills=${1:-200}
max_ms=${2:-400}
dir=${KILL_SOAK_DIR:-build/kill_soak}
delay_us=${KILL_SOAK_DELAY_US:-1000}
threshold=${KILL_SOAK_THRESHOLD:-24}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)" --target kill_soak >/dev/null
bin=$PWD/build/release/kill_soak

rm -rf "$dir"
mkdir -p "$dir"
db=$dir/soak.vyke
"$bin" init "$db"

commits=0
ahead=0
for ((i = 1; i <= kills; i++)); do
  cp "$db" "$dir/start.vyke"
  rm -f "$dir/journal"
  seed=$((i * 7919))
  "$bin" work "$db" "$dir/journal" "$seed" "$delay_us" "$threshold" 2>"$dir/work.err" &
  pid=$!
  sleep "$(printf '0.%03d' $((RANDOM % max_ms)))"
  if ! kill -KILL "$pid" 2>/dev/null; then
    echo "kill $i: the worker ended on its own:" >&2
    cat "$dir/work.err" >&2
    exit 1
  fi
  wait "$pid" 2>/dev/null || true
  if ! out=$("$bin" verify "$db" "$dir/start.vyke" "$dir/journal" "$seed"); then
    echo "kill $i: verification failed (seed $seed; files kept in $dir)" >&2
    exit 1
  fi
  read -r _ c s a u <<<"$out"
  commits=$((commits + ${c#commits=}))
  ahead=$((ahead + (${a#ahead=} > 0 ? 1 : 0)))
  unreferenced=${u#unreferenced=}
done
echo "kills: $kills, commits verified: $commits, reopened past the last journaled commit: $ahead," \
  "unreferenced pages now: $unreferenced (leftover log pages), file bytes: $(stat -c %s "$db"), failures: 0"
