#!/usr/bin/env bash
# Builds vyke three ways and runs every test:
#   build/release  Release          every test, with pages read through a mapping of the file and
#                                   again through copies; then the examples against an installed copy
#   build/asan     ASan + UBSan     every test except those labelled `large`
#   build/tsan     ThreadSanitizer  the tests labelled `threads`
# Exits non-zero on any failure. Each test has a time limit (300 s, 1200 s for `large`; set per test
# in CMakeLists.txt, and --timeout below covers any test registered without one), so a hang fails
# with its name.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
vyke_install_missing

jobs=$(nproc)
start=$(date +%s)

configure() {  # dir, extra cmake args...
  local dir=$1
  shift
  cmake -S . -B "build/$dir" -G Ninja "$@" >/dev/null
}

configure release -DCMAKE_BUILD_TYPE=Release
cmake --build build/release -j "$jobs"
(cd build/release && ctest --output-on-failure --timeout 300 -j "$jobs")
# Once more with every store reading through copies instead of a mapping of the file, the path
# of file systems that cannot map (and of DBOptions::map_pages = false).
(cd build/release && VYKE_NO_MMAP=1 ctest --output-on-failure --timeout 300 -j "$jobs")

# The examples are separate projects that take vyke in as an application does: from an installed
# copy (find_package(vyke), and the pkg-config line for the quick start). Each one checks its own
# results and exits non-zero on any error.
prefix=$PWD/build/example-prefix
rm -rf "$prefix" build/examples
cmake --install build/release --prefix "$prefix" >/dev/null
for dir in examples/*/; do
  name=$(basename "$dir")
  cmake -S "$dir" -B "build/examples/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "build/examples/$name"
  (cd "build/examples/$name" && "./$name")
done
# shellcheck disable=SC2046  # the flags are meant to split into words
g++ -std=c++20 -O1 examples/quickstart/main.cc -o build/examples/quickstart-pkg-config \
  $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs vyke)
(cd build/examples && ./quickstart-pkg-config)

# Sanitizer builds keep assertions on (no NDEBUG) and optimise lightly.
configure asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 \
  -DVYKE_SANITIZE=address -DVYKE_BUILD_BENCH=OFF
cmake --build build/asan -j "$jobs"
(cd build/asan && ctest --output-on-failure --timeout 300 -j "$jobs" -LE large)

# Only the thread tests run under ThreadSanitizer, so only their executables are built.
configure tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 \
  -DVYKE_SANITIZE=thread -DVYKE_BUILD_BENCH=OFF
mapfile -t tsan_targets < <(find tests -name '*_threads_test.cc' | sed -e 's|^tests/||' -e 's|\.cc$||' -e 's|/|_|g' | sort)
if ((${#tsan_targets[@]})); then
  cmake --build build/tsan -j "$jobs" --target "${tsan_targets[@]}"
  (cd build/tsan && ctest --output-on-failure --timeout 300 -j "$jobs" -L threads)
fi

echo "test.sh: all builds and tests passed in $(( $(date +%s) - start )) s"
