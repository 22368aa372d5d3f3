#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang 14 and runs each for a number of seconds:
#   ./fuzz.sh [seconds [harness...]]   default 60 s for each harness, and every harness
# Each harness first writes its seed inputs (built by the engine's own encoders) into
# <build>/corpus/<name>, then fuzzes that corpus together with the kept one in fuzz/corpus/<name>
# (read only); new inputs are kept in <build>/corpus/<name> between runs.
# Crash, leak and timeout inputs go to <build>/artifacts/<name>/. Exits non-zero when any harness
# fails. VYKE_FUZZ_BUILD (default build/fuzz) names the build directory, VYKE_FUZZ_JOBS the build
# parallelism (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")"
seconds=${1:-60}
build=${VYKE_FUZZ_BUILD:-build/fuzz}
jobs=${VYKE_FUZZ_JOBS:-$(nproc)}
harnesses=(row_image schema db_open btree_pages condition db_script csv_import)
if (($# > 1)); then
  harnesses=("${@:2}")
fi

source scripts/deps.sh
VYKE_PACKAGES+=(clang-14 libclang-rt-14-dev)
vyke_install_missing

# Libraries and harnesses carry the fuzzer's coverage hooks and ASan + UBSan (fuzz/CMakeLists.txt);
# -O1 keeps assertions on and the runs fast.
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DVYKE_FUZZ=ON -DVYKE_BUILD_TESTS=OFF \
  -DVYKE_BUILD_BENCH=OFF -DVYKE_SANITIZE= >/dev/null
cmake --build "$build" -j "$jobs" --target "${harnesses[@]/#/fuzz_}"

failed=()
for h in "${harnesses[@]}"; do
  corpus="$build/corpus/$h"
  artifacts="$build/artifacts/$h"
  mkdir -p "$corpus" "$artifacts"
  VYKE_FUZZ_SEEDS="$corpus" "$build/fuzz/fuzz_$h"
  echo "== fuzz_$h: $seconds s, $(ls "$corpus" | wc -l) inputs in the corpus"
  if ! "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" "fuzz/corpus/$h" \
      2>"$build/fuzz_$h.log"; then
    failed+=("$h")
    grep -E "ERROR|SUMMARY|Test unit written" "$build/fuzz_$h.log" || true
  fi
  grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::average_exec_per_sec|stat::peak_rss_mb)" \
    "$build/fuzz_$h.log" || true
done

if ((${#failed[@]})); then
  echo "fuzz.sh: failures in: ${failed[*]} (see $build/fuzz_<name>.log and $build/artifacts/)"
  exit 1
fi
echo "fuzz.sh: every harness ran $seconds s without a failure"
